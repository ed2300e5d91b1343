"""Other programs' nodes: holders named with their kind, the USB filter
(usb_ids=), the sized records, and a wait that says why, once per change."""

from __future__ import annotations

import ctypes
import os
import subprocess
import threading
from typing import Callable, Iterator, Optional

import pytest

import zelp
from conftest import EVENT_TIMEOUT
from vdevice import IDENTITY_REQUEST, VirtualDevice, held
from zelp import _native, ports, status

# One search pass over a silent node (at most 500 ms) fits.
SEARCH_TIMEOUT = 1.0


def lock_file(node: int) -> str:
    return f"/run/lock/LCK..ttyACM{node}"


@pytest.fixture(autouse=True)
def no_filter_and_no_lock_files() -> Iterator[None]:
    """Every test starts and ends without a USB filter; lock files written go
    (the private lock folder of zelp-ns only: the tests that write one need
    the private /dev)."""
    zelp.set_usb_filter(None)
    yield
    zelp.set_usb_filter(None)
    if os.environ.get("ZELP_PRIVATE_DEV") == "1":
        for node in range(4):
            try:
                os.unlink(lock_file(node))
            except FileNotFoundError:
                pass


@pytest.fixture
def sleeper() -> Iterator[subprocess.Popen]:
    """A live process whose pid a lock file can hold."""
    process = subprocess.Popen(["sleep", "600"])
    try:
        yield process
    finally:
        process.kill()
        process.wait()


# -- the records --------------------------------------------------------------


def test_sized_records_have_the_headers_sizes() -> None:
    # ZELP_SEARCH_DETAILS_SIZE_1 and _SIZE_2, ZELP_PORT_DETAILS_SIZE_1 of zelp.h.
    first = _native.ZELP_SEARCH_DETAILS.nClosing
    assert first.offset + first.size == 56
    assert ctypes.sizeof(_native.ZELP_SEARCH_DETAILS) == 204
    assert ctypes.sizeof(_native.ZELP_PORT_DETAILS) == 292


def test_only_the_fields_the_library_filled_are_read() -> None:
    # As from a library that knew the record without its holder fields.
    record = _native.ZELP_PORT_DETAILS(nHolderKind=3, nHolderPid=os.getpid())
    record.Info.nState = 5
    record.nSize = _native.ZELP_PORT_DETAILS.nHolderKind.offset
    assert ports._port_details(record).holder is None
    record.nSize = ctypes.sizeof(record)
    holder = ports._port_details(record).holder
    assert holder is not None and (holder.kind, holder.pid) == (zelp.HolderKind.LOCK_FILE,
                                                                os.getpid())

    details = _native.ZELP_SEARCH_DETAILS(nHolderKind=1, nHolderPid=7, nFiltered=3)
    details.nSize = _native.ZELP_SEARCH_DETAILS.nHolderKind.offset
    assert status._from_details(details).holder is None
    assert status._from_details(details).filtered == 0


@pytest.mark.parametrize(
    "code, state",
    [(7, zelp.PortState.CLOSING), (8, zelp.PortState.FILTERED), (9, zelp.PortState.NO_CARRIER)],
)
def test_port_states_of_the_library(code: int, state: zelp.PortState) -> None:
    info = ports._port_info(_native.ZELP_PORT_INFO(nPort=0, szPath=b"/dev/ttyACM0", nState=code))
    assert info.state is state


# -- the USB filter -----------------------------------------------------------


@pytest.mark.parametrize(
    "ids", ["1209:1", "1209:0001,", "1209:0001, 1209:0002", "12g9:0001", ",", "1209:0001\0"]
)
def test_malformed_usb_id_lists_are_refused(ids: str) -> None:
    with pytest.raises(ValueError, match="bad USB id list"):
        zelp.set_usb_filter(ids)
    with pytest.raises(ValueError, match="bad USB id list"):
        zelp.Device(usb_ids=ids).open()


@pytest.mark.parametrize(
    "ids, text",
    [("1209:0001,1209:0002", "1209:0001,1209:0002"),
     ([(0x1209, 1), "1209:ABCD"], "1209:0001,1209:ABCD"),
     ((), "")],
)
def test_usb_ids_as_text_or_pairs(ids: ports.UsbIds, text: str) -> None:
    assert zelp.Device(usb_ids=ids).usb_ids == text


def test_usb_ids_out_of_range_are_refused() -> None:
    with pytest.raises(ValueError, match="0 to 0xFFFF"):
        zelp.Device(usb_ids=[(0x10000, 1)])


def test_a_node_without_usb_ids_is_never_opened_under_a_filter(
        nodes: Callable[..., VirtualDevice]) -> None:
    device = nodes(0)
    with pytest.raises(zelp.NotConnected, match="the USB filter keeps every node off "
                                                r"\(1 node\(s\) with other USB ids") as info:
        zelp.Device(timeout=0, usb_ids="1209:0001").open()
    assert type(info.value) is zelp.NotConnected
    assert info.value.status is not None
    assert (info.value.status.result, info.value.status.filtered) == ("filtered", 1)
    listed = zelp.list_ports(usb_ids=[(0x1209, 1)])
    assert [(p.device, p.state) for p in listed] == [("/dev/ttyACM0", "filtered")]
    assert device.received == []
    # The filter stays the library's; "" clears it.
    assert zelp.list_ports(probe=False)[0].state is zelp.PortState.FILTERED
    with zelp.Device(timeout=EVENT_TIMEOUT, usb_ids="") as dev:
        assert dev.connected


# -- holders --------------------------------------------------------------------


def test_a_lock_file_holder_is_named_with_its_kind(
        nodes: Callable[..., VirtualDevice], sleeper: subprocess.Popen) -> None:
    device = nodes(0)
    with open(lock_file(0), "w") as out:
        out.write(f"{sleeper.pid:10d}\n")
    with pytest.raises(zelp.PortBusy) as info:
        zelp.Device(port=0, timeout=SEARCH_TIMEOUT).open()
    assert str(info.value).endswith(
        f": /dev/ttyACM0 is in use by process {sleeper.pid} (sleep), which holds it with a "
        "lock file LCK..ttyACM0")
    assert info.value.holder == zelp.Holder(zelp.HolderKind.LOCK_FILE, sleeper.pid, "sleep")
    assert info.value.holder_pid == sleeper.pid
    for probe in (False, True):
        (entry,) = zelp.list_ports(probe=probe)
        assert (entry.state, entry.holder, entry.holder_pid, entry.opener) == (
            zelp.PortState.BUSY, info.value.holder, sleeper.pid, None)
    assert device.received == []


# Exclusive mode stays on the pty after its holder has gone (the virtual
# device keeps its end open): each case has a node of its own.
@pytest.mark.parametrize(
    "how, kind, words",
    [("exclusive", zelp.HolderKind.EXCLUSIVE, "in exclusive mode (TIOCEXCL)"),
     ("flock", zelp.HolderKind.LOCK, "with an exclusive lock (flock)")],
)
def test_exclusive_mode_and_flock_holders_are_named(
        nodes: Callable[..., VirtualDevice], how: str, kind: zelp.HolderKind, words: str) -> None:
    device = nodes(0)
    with held(device.path, how) as holder:
        with pytest.raises(zelp.PortBusy) as info:
            zelp.Device(port=0, timeout=SEARCH_TIMEOUT).open()
        assert info.value.holder is not None
        assert (info.value.holder.kind, info.value.holder.pid) == (kind, holder.pid)
        assert str(info.value).endswith(
            f"/dev/ttyACM0 is in use by process {holder.pid} "
            f"({info.value.holder.command}), which holds it {words}")
        assert info.value.status is not None
        assert info.value.status.holder == info.value.holder
    assert device.received == []


def test_a_silent_node_names_the_process_that_has_it_open(
        nodes: Callable[..., VirtualDevice]) -> None:
    silent = nodes(0, identity=b"")
    with held(silent.path, "open") as opener:
        with pytest.raises(zelp.NotConnected) as info:
            zelp.Device(port=0, timeout=SEARCH_TIMEOUT).open()
        assert type(info.value) is zelp.NotConnected
        found = info.value.status
        assert found is not None and found.result == "no-answer"
        assert found.holder is not None
        assert (found.holder.kind, found.holder.pid) == (zelp.HolderKind.OPEN, opener.pid)
        assert (f"/dev/ttyACM0 gave no answer while process {opener.pid} "
                f"({found.holder.command}) has it open without a lock and may have read the "
                "answer") in str(info.value)
        (entry,) = zelp.list_ports()
        assert entry.state is zelp.PortState.OTHER and entry.opener == found.holder
        assert entry.holder_pid is None  # that field names holders of busy nodes only


# -- saying why while waiting -----------------------------------------------------


def test_on_waiting_hears_each_new_reason_once(nodes: Callable[..., VirtualDevice]) -> None:
    device = nodes(0)
    silent = nodes(1, identity=b"")  # asked once a pass: its requests count the passes
    heard: list[zelp.SearchStatus] = []
    first = threading.Event()
    replugged = threading.Event()

    def on_waiting(seen: zelp.SearchStatus) -> None:
        heard.append(seen)
        first.set()
        if seen.result == "no-answer" and not replugged.is_set():
            replugged.set()
            device.plug()  # on the waiting thread: ends the wait below

    dev = zelp.Device(timeout=EVENT_TIMEOUT, on_waiting=on_waiting)
    failure: list[BaseException] = []

    def open_device() -> None:
        try:
            dev.open()
        except BaseException as exc:  # noqa: BLE001 - reported by the test thread
            failure.append(exc)

    with held(device.path) as holder:
        opening = threading.Thread(target=open_device)
        opening.start()
        assert first.wait(EVENT_TIMEOUT)
        asked = b"".join(silent.received).count(IDENTITY_REQUEST)
        silent.wait_for_bytes(IDENTITY_REQUEST * (asked + 2), EVENT_TIMEOUT)
    opening.join(EVENT_TIMEOUT)
    assert not opening.is_alive() and not failure, failure
    try:
        assert [seen.result for seen in heard] == ["busy"], heard
        assert heard[0].holder is not None and heard[0].holder.pid == holder.pid
        assert heard[0].explain() == (
            f"/dev/ttyACM0 is in use by process {holder.pid} ({heard[0].holder.command}), "
            "which holds it with an exclusive lock (flock)")
        # Gone, and waited for again: the reason after the unplug is news.
        device.unplug()
        dev.wait_for(False, EVENT_TIMEOUT)
        dev.wait_for(True, EVENT_TIMEOUT)
        assert [seen.result for seen in heard] == ["busy", "no-answer"], heard
        assert heard[1].explain() == "1 node(s) opened but did not answer the identity request"
    finally:
        dev.close()


def test_search_news_is_silent_until_a_pass_of_its_own(
        monkeypatch: pytest.MonkeyPatch) -> None:
    passes = iter([4, 4, 5, 6, 7])
    seen: list[Optional[zelp.SearchStatus]] = []

    def fake_status(**_: object) -> zelp.SearchStatus:
        holder = zelp.Holder(zelp.HolderKind.LOCK, 9, "minicom" if len(seen) < 3 else "")
        return zelp.SearchStatus(zelp.SearchResult.BUSY, 0, 0, 1, 0, 1, 0, 0, next(passes),
                                 holder)

    monkeypatch.setattr(status, "search_status", fake_status)
    news = zelp.SearchNews()  # pass 4 is old
    for _ in range(4):
        seen.append(news.news())
    # Pass 4 again, pass 5 new, pass 6 the same, pass 7 the same with its
    # holder's command gone meanwhile.
    assert [s is not None for s in seen] == [False, True, False, False]
