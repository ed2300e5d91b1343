"""Device(serial=...): one of two devices, kept by its serial number."""

from __future__ import annotations

import asyncio
from typing import Callable, Iterator

import pytest

import zelp
from conftest import CONNECT_TIMEOUT, EVENT_TIMEOUT
from vdevice import IDENTITY_REQUEST, VirtualDevice, identity_block

SERIAL_A = "TAV0517-220042"  # the default identity block
SERIAL_B = "TAV0102-030004"
IDENTITY_B = identity_block(model3=1, model4=2, model6=3, model5=4)


@pytest.fixture(autouse=True)
def no_serial_filter() -> Iterator[None]:
    """The filter is the library's, for the whole process: none before and after."""
    zelp.set_serial_filter(None)
    yield
    zelp.set_serial_filter(None)


def only_identity_requests(device: VirtualDevice) -> bool:
    return all(request == IDENTITY_REQUEST for request in device.received)


def connected_port() -> int:
    return next(p.port for p in zelp.list_ports(probe=False) if p.state == "connected")


def test_serial_selects_a_device_and_follows_it_when_they_trade_nodes(
    nodes: Callable[..., VirtualDevice],
) -> None:
    a, b = nodes(0), nodes(1, identity=IDENTITY_B)
    with zelp.Device(serial=SERIAL_B, timeout=CONNECT_TIMEOUT) as dev:
        assert dev.serial_number() == SERIAL_B
        assert connected_port() == 1
        a.unplug()
        b.unplug()
        dev.wait_for(False, EVENT_TIMEOUT)
        swapped_b, swapped_a = nodes(0, identity=IDENTITY_B), nodes(1)
        dev.wait_for(True, EVENT_TIMEOUT)
        assert dev.serial_number() == SERIAL_B
        assert connected_port() == 0
        assert dev.read_value().fields == (1, 2, 3, 4, 5)
    assert only_identity_requests(a) and only_identity_requests(swapped_a)
    assert swapped_b.received  # it was the one connected


def test_list_ports_gives_the_text_that_selects_the_device(
    nodes: Callable[..., VirtualDevice],
) -> None:
    nodes(0)
    nodes(1, identity=IDENTITY_B)
    ports = zelp.list_ports()
    assert [(p.port, p.serial, p.device_serial) for p in ports] == [
        (0, SERIAL_A, SERIAL_A),
        (1, SERIAL_B, SERIAL_B),
    ]
    with zelp.Device(serial=ports[1].serial, timeout=CONNECT_TIMEOUT) as dev:
        assert dev.serial_number() == SERIAL_B


def test_only_other_devices_are_named_in_the_error(nodes: Callable[..., VirtualDevice]) -> None:
    a = nodes(0)
    with pytest.raises(zelp.NotConnected,
                       match=rf"no device there has serial number {SERIAL_B}; "
                             rf"found {SERIAL_A} on /dev/ttyACM0$") as info:
        zelp.Device(serial=SERIAL_B, timeout=1.0).open()
    status = info.value.status
    assert status is not None and status.result == zelp.SearchResult.OTHER_SERIAL
    assert (status.port, status.other_serial, status.other_serials) == (0, 1, ((0, SERIAL_A),))
    assert only_identity_requests(a)
    # The filter outlives the Device; "" clears it.
    with pytest.raises(zelp.NotConnected):
        zelp.Device(timeout=0).open()
    with zelp.Device(serial="", timeout=CONNECT_TIMEOUT) as dev:
        assert dev.serial_number() == SERIAL_A


@pytest.mark.parametrize(
    "serial, error",
    [("tav0517-220042", ValueError), (SERIAL_A + "\n", ValueError), ("TAV0517-220042\0", ValueError),
     ("TAV0517-22004\u00b2", ValueError), (b"TAV0517-220042", TypeError)],
    ids=["lower-case", "newline", "nul", "not-ascii", "bytes"],
)
def test_a_text_no_device_gives_is_refused_and_leaves_the_filter(
    nodes: Callable[..., VirtualDevice], serial: object, error: type,
) -> None:
    nodes(0)
    zelp.set_serial_filter(SERIAL_B)
    with pytest.raises(error):
        zelp.Device(serial=serial, timeout=CONNECT_TIMEOUT).open()  # type: ignore[arg-type]
    # The Device was given no serial number: the filter's is not named.
    with pytest.raises(zelp.NotConnected,
                       match="no device there has the serial filter's serial number; found"):
        zelp.Device(timeout=0).open()


def test_async_device_takes_serial(nodes: Callable[..., VirtualDevice]) -> None:
    pytest.importorskip("pytest_asyncio", reason="python3-pytest-asyncio is not installed")
    nodes(0)
    nodes(1, identity=IDENTITY_B)

    async def serial_number() -> str:
        async with zelp.AsyncDevice(serial=SERIAL_B, timeout=CONNECT_TIMEOUT) as dev:
            return await dev.serial_number()

    assert asyncio.run(serial_number()) == SERIAL_B
