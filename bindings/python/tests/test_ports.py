"""Ports: naming one by number or path, keeping a chosen one, listing them all."""

from __future__ import annotations

import errno
import os
import time
from pathlib import Path
from typing import Any, Callable

import pytest

import zelp
import unprivileged
from conftest import CONNECT_TIMEOUT, EVENT_TIMEOUT
from vdevice import IDENTITY_REQUEST, VirtualDevice, held, identity_block

OTHER_IDENTITY = identity_block(model3=0x12, model4=0x34)
OTHER_SERIAL = "TAV1852-220042"


# The library's rule (ZELPPortFromName), as the zelp tool and the examples
# take it; a number is used unchanged, also above the scan's 127.
@pytest.mark.parametrize(
    "port, number",
    [(None, -1), (-1, -1), ("-1", -1), ("any", -1), (0, 0), (127, 127), (128, 128),
     (2**31 - 1, 2**31 - 1), ("7", 7), ("200", 200), ("/dev/ttyACM0", 0),
     ("/dev/ttyACM200", 200), (Path("/dev/ttyACM12"), 12)],
)
def test_port_argument_accepted(port: Any, number: int) -> None:
    assert zelp.port_number(port) == number


@pytest.mark.parametrize(
    "port, error",
    [(-2, ValueError), (2**31, ValueError), ("0x1F", ValueError), ("+3", ValueError),
     (" 3", ValueError), ("03", ValueError), ("/dev/ttyACM01", ValueError),
     ("/dev/ttyUSB0", ValueError), ("ttyACM0", ValueError), ("", ValueError),
     ("/dev/ttyACM0\0", ValueError), (True, TypeError), (1.0, TypeError),
     (b"/dev/ttyACM0", TypeError)],
)
def test_port_argument_refused(port: Any, error: type) -> None:
    with pytest.raises(error, match="port"):
        zelp.port_number(port)
    with pytest.raises(error):
        zelp.Device(port=port)


def test_port_given_as_alias_of_a_node(tmp_path: Path) -> None:
    alias = tmp_path / "zelp5"
    alias.symlink_to("/dev/ttyACM5")
    assert zelp.port_number(alias) == 5


def test_alias_of_a_node_that_is_itself_a_link(nodes: Callable[..., VirtualDevice]) -> None:
    # The virtual node is a link to a pty: the alias names the node, not the pty.
    nodes(1, identity=OTHER_IDENTITY)
    os.symlink("ttyACM1", "/dev/zelp1")
    try:
        assert zelp.port_number("/dev/zelp1") == 1
        with zelp.Device(port="/dev/zelp1", timeout=CONNECT_TIMEOUT) as dev:
            assert dev.serial_number() == OTHER_SERIAL
    finally:
        os.unlink("/dev/zelp1")


def test_device_on_a_path(nodes: Callable[..., VirtualDevice]) -> None:
    nodes(1, identity=OTHER_IDENTITY)
    with zelp.Device(port="/dev/ttyACM1", timeout=CONNECT_TIMEOUT) as dev:
        assert dev.port == 1
        assert dev.serial_number() == OTHER_SERIAL


def test_chosen_port_is_kept_across_unplug(nodes: Callable[..., VirtualDevice]) -> None:
    first = nodes(0)
    chosen = nodes(1, identity=OTHER_IDENTITY)
    with zelp.Device(port=1, timeout=CONNECT_TIMEOUT) as dev:
        assert dev.serial_number() == OTHER_SERIAL
        chosen.unplug()
        dev.wait_for(False, EVENT_TIMEOUT)
        # Room for a few search passes: a widened search would connect to
        # node 0 within one.
        time.sleep(2.5)
        assert not dev.connected
        chosen.plug()
        dev.wait_for(True, EVENT_TIMEOUT)
        assert dev.serial_number() == OTHER_SERIAL
    assert IDENTITY_REQUEST not in b"".join(first.received)


def _summary(ports: list[zelp.PortInfo]) -> list[tuple[str, str, str]]:
    return [(p.device, str(p.state), p.device_serial) for p in ports]


@pytest.mark.parametrize(
    "probe, states",
    [(True, ["device", "other", "other", "busy"]),
     (False, ["not-probed", "not-probed", "not-probed", "busy"])],
    ids=["probe", "no-probe"],
)
def test_list_ports(nodes: Callable[..., VirtualDevice], probe: bool, states: list[str]) -> None:
    device = nodes(0)
    nodes(1, identity=b"")  # foreign: never answers
    nodes(2, identity=bytes(64))  # answers, but not as the device
    nodes(4)
    with held("/dev/ttyACM4") as holder:
        ports = zelp.list_ports(probe=probe)
    serial = "TAV0517-220042" if probe else ""
    assert _summary(ports) == [
        ("/dev/ttyACM0", states[0], serial),
        ("/dev/ttyACM1", states[1], ""),
        ("/dev/ttyACM2", states[2], ""),
        ("/dev/ttyACM4", states[3], ""),
    ]
    assert [p.port for p in ports] == [0, 1, 2, 4]
    assert [p.holder_pid for p in ports] == [None, None, None, holder.pid]
    # A pty has no USB device behind it: sysfs tells nothing.
    assert all((p.vid, p.pid, p.product, p.hwid) == (None, None, "", "n/a") for p in ports)
    assert ports[0].is_device is probe
    asked = IDENTITY_REQUEST in b"".join(device.received)
    assert asked is probe


def test_list_ports_shows_own_connection_untouched(plugged: VirtualDevice) -> None:
    with zelp.Device(timeout=CONNECT_TIMEOUT):
        before = len(plugged.received)
        ports = zelp.list_ports()
        assert _summary(ports) == [("/dev/ttyACM0", "connected", "TAV0517-220042")]
        assert ports[0].is_device
        assert len(plugged.received) == before


def test_list_ports_without_nodes(device: VirtualDevice) -> None:
    assert zelp.list_ports() == []


def test_list_ports_names_an_unopenable_node(nodes: Callable[..., VirtualDevice]) -> None:
    reason = unprivileged.unavailable_reason()
    if reason:
        pytest.skip(reason)
    nodes(0, mode=0o666)
    nodes(3, mode=0)  # mode 000 keeps out its owner too (the user in a user namespace)
    got = unprivileged.run(
        "result = [(p.device, str(p.state), p.errno, p.error) for p in zelp.list_ports()]")
    assert got == [["/dev/ttyACM0", "device", 0, ""],
                   ["/dev/ttyACM3", "no-access", errno.EACCES, os.strerror(errno.EACCES)]]
