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
