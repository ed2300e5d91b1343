"""Why no device answered: the exception says what the search saw."""

from __future__ import annotations

import errno
from typing import Callable, Optional

import pytest

import zelp
import unprivileged
from vdevice import VirtualDevice, held

# Long enough for one search pass over a silent node (at most 500 ms); the
# pass under way when it runs out ends before the status is read anyway.
SEARCH_TIMEOUT = 1.0


@pytest.mark.parametrize(
    "identity, port, result, message",
    [
        (None, 0, "no-node", r"/dev/ttyACM0 does not exist"),
        (None, -1, "no-node", r"any /dev/ttyACM node .*no /dev/ttyACM node exists"),
        (b"", 0, "no-answer", r"1 node\(s\) opened but did not answer the identity request"),
        (bytes(64), 0, "no-answer", r"1 node\(s\) answered, but not as a zelp device"),
    ],
    ids=["no-node", "no-node-any", "silent", "wrong-answer"],
)
def test_no_device_says_what_the_search_saw(
    nodes: Callable[..., VirtualDevice], identity: Optional[bytes], port: int, result: str,
    message: str,
) -> None:
    if identity is not None:
        nodes(0, identity=identity)
    with pytest.raises(zelp.NotConnected, match=message) as info:
        zelp.Device(port=port, timeout=SEARCH_TIMEOUT).open()
    assert type(info.value) is zelp.NotConnected
    assert info.value.status is not None and info.value.status.result == result
    assert zelp.search_status() == info.value.status  # it outlives the search


def test_busy_node_names_node_and_holder(nodes: Callable[..., VirtualDevice]) -> None:
    device = nodes(0)
    with held(device.path) as holder:
        with pytest.raises(zelp.PortBusy, match=rf"/dev/ttyACM0 is in use by process "
                                                rf"{holder.pid} \(python") as info:
            zelp.Device(port=0, timeout=SEARCH_TIMEOUT).open()
    assert isinstance(info.value, zelp.NotConnected)
    assert (info.value.path, info.value.holder_pid) == ("/dev/ttyACM0", holder.pid)
    # Left alone: not a byte was written to it.
    assert device.received == []


def test_unopenable_node_raises_permission_error(nodes: Callable[..., VirtualDevice]) -> None:
    reason = unprivileged.unavailable_reason()
    if reason:
        pytest.skip(reason)
    nodes(0, mode=0)  # mode 000 keeps out its owner too (the user in a user namespace)
    got = unprivileged.run(
        """
import grp, os
try:
    zelp.Device(port="/dev/ttyACM0", timeout=1.0).open()
    result = None
except zelp.PermissionDenied as exc:
    gid = os.stat(exc.path).st_gid
    try:
        name = grp.getgrgid(gid).gr_name
    except KeyError:
        name = str(gid)
    result = [str(exc), exc.path, exc.group, exc.errno, name,
              isinstance(exc, PermissionError), isinstance(exc, zelp.NotConnected)]
""")
    assert got is not None, "the device was opened"
    message, path, group, code, stat_group, is_permission_error, is_not_connected = got
    assert message.startswith("cannot open /dev/ttyACM0: Permission denied; ")
    assert f"group '{group}'" in message
    assert (path, group, code) == ("/dev/ttyACM0", stat_group, errno.EACCES)
    assert is_permission_error and is_not_connected


def test_own_port_still_closing_is_not_another_programs_hold(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # The library's codes for its own close still under way: 6 in the search
    # status, 7 in the listing.
    from zelp import _native, ports, status

    closing = status._from_raw(_native.ZELP_SEARCH_STATUS(nResult=6, nPort=0))
    assert closing.result is zelp.SearchResult.CLOSING
    monkeypatch.setattr(status, "search_status", lambda **_: closing)
    error = status.no_device_error(0, SEARCH_TIMEOUT)
    assert type(error) is zelp.NotConnected
    assert "the previous connection's port /dev/ttyACM0 is still closing" in str(error)

    entry = ports._port_info(_native.ZELP_PORT_INFO(nPort=0, szPath=b"/dev/ttyACM0", nState=7))
    assert entry.state is zelp.PortState.CLOSING and str(entry.state) == "closing"
    assert entry.holder_pid is None


def test_timeout_0_does_not_wait_but_looks_once(nodes: Callable[..., VirtualDevice]) -> None:
    nodes(0)
    with zelp.Device(port=0, timeout=0) as dev:
        assert dev.connected
    nodes(1, identity=b"")
    with pytest.raises(zelp.NotConnected, match="did not answer") as info:
        zelp.Device(port=1, timeout=0).open()
    assert info.value.status is not None and info.value.status.result == "no-answer"
