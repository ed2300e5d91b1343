"""zelp.Client against a running zelpd that owns a virtual device."""

from __future__ import annotations

import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator

import pytest

import zelp
from conftest import CONNECT_TIMEOUT, EVENT_TIMEOUT
from vdevice import IDENTITY_REQUEST, VirtualDevice
from zelpd_process import Zelpd, unavailable_reason

SERIAL = "TAV0517-220042"
MODEL = zelp.ModelInformation("A", "V", 0x05, 0x11, 0x2A, 0x16)
READING = zelp.Reading((1, 2, 3, 4, 5), 4.66)


@pytest.fixture
def socket_dir() -> Iterator[Path]:
    # A socket path has at most 107 bytes: not below the build tree.
    with tempfile.TemporaryDirectory(prefix="zelpd-", dir="/tmp") as name:
        yield Path(name)


@pytest.fixture
def zelpd(device: VirtualDevice, socket_dir: Path) -> Iterator[Callable[..., Zelpd]]:
    """Starts zelpd on socket_dir/zelpd.sock for node 0: zelpd(*args,
    connected=True) waits until it listens and (with connected) has the
    device.  Every one started is killed at the end."""
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    started: list[Zelpd] = []

    def start(*args: str, connected: bool = True) -> Zelpd:
        daemon = Zelpd(socket_dir / "zelpd.sock", *args)
        started.append(daemon)
        daemon.wait_for_log("listening on")
        if connected:
            daemon.wait_for_log("connected on")
        return daemon

    try:
        yield start
    finally:
        for daemon in started:
            daemon.kill()


def test_device_calls_through_zelpd(device: VirtualDevice,
                                    zelpd: Callable[..., Zelpd]) -> None:
    device.plug()
    daemon = zelpd()
    with zelp.Client(daemon.socket) as client:
        assert client.connected and client.release == "1.0.1.1"
        assert client.serial_number() == SERIAL
        assert client.model_information() == MODEL
        assert client.hw_information() == zelp.HWInformation(1, 2, 3)
        assert client.read_value() == READING
        client.update_setting(1, 2, 3, 4)
        client.update_setting(255, 0, 7, 8, 9)
        device.wait_for_bytes(bytes([0, 1, 2, 3, 4, 0, 1, 0]) + bytes([0, 255, 0, 7, 8, 9, 1, 0]))
        sent = len(device.received)
        for bad, error in ((256, ValueError), (-1, ValueError), (1.5, TypeError)):
            with pytest.raises(error):
                client.update_setting(1, 2, 3, 4, bad)  # type: ignore[arg-type]
        with pytest.raises(zelp.DaemonError, match="raw commands are off"):
            client.send_command(IDENTITY_REQUEST, 64)
        assert len(device.received) == sent  # nothing more reached the device
        # Any number of clients at once, from any thread.
        results: list[zelp.Reading] = []
        with zelp.Client(daemon.socket) as other:
            threads = [threading.Thread(target=lambda c=c: results.append(c.read_value()))
                       for c in (client, other, client, other)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        assert results == [READING] * 4


def test_raw_commands_where_zelpd_allows_them(device: VirtualDevice,
                                              zelpd: Callable[..., Zelpd]) -> None:
    device.plug()
    device.raw_handler = lambda request: b"\xAA\xBB" if request == b"\x55" else None
    daemon = zelpd("--allow-raw")
    with zelp.Client(daemon.socket) as client:
        assert client.send_command(IDENTITY_REQUEST, 64) == device.identity
        assert client.send_command(b"\x55", 2) == b"\xAA\xBB"
        with pytest.raises(zelp.ShortTransfer) as short:
            client.send_command(b"\x55", 4)
        assert short.value.reply == b"\xAA\xBB" and short.value.code == 2
        assert client.send_command(b"\x55", 4, exact=False) == b"\xAA\xBB"
        assert client.send_command(b"\x43") == b""
        for bad in ((b"", 0), (b"\x55", -1), (b"\x55", 4097)):
            with pytest.raises(ValueError):
                client.send_command(*bad)


def test_events_readings_and_wait_for_across_unplug_and_replug(
        device: VirtualDevice, zelpd: Callable[..., Zelpd]) -> None:
    device.plug()
    daemon = zelpd("--interval", "50")
    seen: list[bool] = []
    with zelp.Client(daemon.socket, readings=True,
                     on_connection=lambda event: seen.append(event.connected)) as client:
        # The connection there on entry is the first event.
        assert client.wait_for(True, 0).connected
        first = client.readings.get(timeout=EVENT_TIMEOUT)
        assert isinstance(first, zelp.TimedReading)
        assert (first.fields, first.value) == (READING.fields, READING.value)
        assert 0 < first.t <= time.monotonic()  # the same clock on the same machine
        second = client.readings.get(timeout=EVENT_TIMEOUT)
        assert second.t > first.t
        device.unplug()
        assert not client.wait_for(False, EVENT_TIMEOUT).connected
        assert not client.connected
        with pytest.raises(zelp.NotConnected, match="zelpd has no device"):
            client.read_value()
        with pytest.raises(zelp.NotConnected):
            client.serial_number()
        device.plug()
        client.wait_for(True, EVENT_TIMEOUT)
        assert client.read_value() == READING
        with pytest.raises(TimeoutError, match="not disconnected within 0.2 s"):
            client.wait_for(False, 0.2)
    assert seen == [True, False, True]


def test_zelpd_without_the_device_and_zelpd_that_ends(device: VirtualDevice,
                                                      zelpd: Callable[..., Zelpd]) -> None:
    daemon = zelpd(connected=False)
    start = time.monotonic()
    with pytest.raises(zelp.NotConnected, match="no zelp device at zelpd at .* within 0.3 s"):
        zelp.Client(daemon.socket, timeout=0.3).open()
    assert time.monotonic() - start < CONNECT_TIMEOUT
    # timeout=None waits for ever: here until the device comes.
    opened: list[zelp.Client] = []
    waiter = threading.Thread(
        target=lambda: opened.append(zelp.Client(daemon.socket, timeout=None).open()))
    waiter.start()
    device.plug()
    waiter.join(CONNECT_TIMEOUT)
    assert opened and opened[0].connected
    client = opened[0]
    try:
        assert daemon.stop() == 0
        # zelpd told the device gone, then closed: later calls say so.
        assert not client.wait_for(False, EVENT_TIMEOUT).connected
        with pytest.raises(zelp.DaemonError, match="closed the connection"):
            client.wait_for(True, EVENT_TIMEOUT)
        with pytest.raises(zelp.DaemonError):
            client.read_value()
    finally:
        client.close()


def test_no_daemon_and_where_the_socket_is_looked_for(
        monkeypatch: pytest.MonkeyPatch, socket_dir: Path) -> None:
    nowhere = socket_dir / "nobody.sock"
    with pytest.raises(zelp.DaemonNotFound, match=f"no zelpd listens at {nowhere}") as info:
        zelp.Client(str(nowhere)).open()
    assert info.value.path == str(nowhere) and isinstance(info.value, zelp.NotConnected)
    (socket_dir / "file").write_text("not a socket")
    with pytest.raises(zelp.DaemonNotFound, match="not a socket"):
        zelp.Client(str(socket_dir / "file")).open()

    system = socket_dir / "system.sock"
    monkeypatch.setattr(zelp.client, "SYSTEM_SOCKET", str(system))
    monkeypatch.setenv("ZELP_SOCKET", "/env/zelpd.sock")
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/1000")
    assert zelp.client.find_socket("/given.sock") == "/given.sock"
    assert zelp.client.find_socket() == "/env/zelpd.sock"
    monkeypatch.delenv("ZELP_SOCKET")
    assert zelp.client.find_socket() == "/run/user/1000/zelpd.sock"
    system.write_text("")  # the system's zelpd comes before a user's own
    assert zelp.client.find_socket() == str(system)
    system.unlink()
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    with pytest.raises(zelp.DaemonNotFound, match="XDG_RUNTIME_DIR is not set"):
        zelp.client.find_socket()


def test_node_held_by_zelpd_names_it_and_the_client(device: VirtualDevice,
                                                    zelpd: Callable[..., Zelpd]) -> None:
    device.plug()
    daemon = zelpd()
    with pytest.raises(zelp.PortBusy, match=rf"in use by process {daemon.process.pid} \(zelpd\)"
                                            r".*zelpd shares the device: ask it with "
                                            r"zelp.Client\(\)") as info:
        zelp.Device(port=0, timeout=1.0).open()
    assert info.value.holder is not None and info.value.holder.command == "zelpd"
