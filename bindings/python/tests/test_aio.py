"""zelp.AsyncDevice against a virtual device in the private /dev."""

from __future__ import annotations

import asyncio
import inspect
import threading
from typing import Any, Callable

import pytest

import zelp
from conftest import CONNECT_TIMEOUT, EVENT_TIMEOUT
from vdevice import VirtualDevice

pytest.importorskip("pytest_asyncio", reason="python3-pytest-asyncio is not installed")

SERIAL = "TAV0517-220042"


async def collect(subscription: zelp.aio.Subscription) -> list[bool]:
    """The states of a subscription's events until it ends."""
    async def states() -> list[bool]:
        return [event.connected async for event in subscription]

    return await asyncio.wait_for(states(), EVENT_TIMEOUT)


@pytest.mark.asyncio
async def test_events_in_order_across_unplug_and_replug(device: VirtualDevice) -> None:
    dev = zelp.AsyncDevice(port=0, timeout=CONNECT_TIMEOUT)
    early = dev.events()  # before entry: the connection made on entry is its first
    device.plug()
    async with dev:
        assert dev.connected
        live, later = dev.events(), dev.events()
        follower = asyncio.create_task(collect(live))  # takes them as they come
        device.unplug()
        await dev.wait_for(False, EVENT_TIMEOUT)
        assert not dev.connected
        device.plug()
        await dev.wait_for(True, EVENT_TIMEOUT)
        assert dev.connected
    assert not dev.connected
    # Closing ended every subscription, after the report of the close, if any.
    got_early = await collect(early)
    assert got_early in ([True, False, True], [True, False, True, False])
    assert await follower == got_early[1:]
    assert await collect(later) == got_early[1:]


@pytest.mark.asyncio
async def test_wait_for_and_its_time_out(plugged: VirtualDevice) -> None:
    loop = asyncio.get_running_loop()
    async with zelp.AsyncDevice(timeout=CONNECT_TIMEOUT) as dev:
        # The connection made on entry is waiting, as with Device.
        assert (await dev.wait_for(True, 0)).connected
        start = loop.time()
        with pytest.raises(TimeoutError, match="not disconnected within 0.3 s"):
            await dev.wait_for(False, 0.3)
        assert loop.time() - start >= 0.29
        # A cancelled wait takes nothing: the unplug is still there for the next.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev.wait_for(False), 0.1)
        plugged.unplug()
        gone = await dev.wait_for(False, EVENT_TIMEOUT)
        assert not gone.connected and gone.time >= start
        # A wait under way when the device is closed ends: it does not hang.
        waiting = asyncio.create_task(dev.wait_for(True))
        await asyncio.sleep(0)
    with pytest.raises(zelp.NotConnected, match="closed"):
        await asyncio.wait_for(waiting, EVENT_TIMEOUT)
    with pytest.raises(zelp.NotConnected, match="not open"):
        await dev.wait_for(True, 0)


@pytest.mark.asyncio
async def test_read_and_set(plugged: VirtualDevice) -> None:
    # Answers the raw commands below only: setting frames sent back to back
    # may reach the device as one chunk, which is no raw command.
    plugged.raw_handler = lambda request: request[::-1] if request[0] in b"\x30\x40\x50" else None
    async with zelp.AsyncDevice(timeout=CONNECT_TIMEOUT) as dev:
        reading = await dev.read_value()
        assert reading.fields == (1, 2, 3, 4, 5)
        assert reading.value == pytest.approx(4.66)
        assert await dev.model_information() == zelp.ModelInformation("A", "V", 5, 17, 42, 22)
        assert await dev.hw_information() == zelp.HWInformation(1, 2, 3)
        assert await dev.serial_number() == SERIAL
        await dev.update_setting(1, 2, 3, 4)
        await dev.update_setting(0xFF, 0, 255, 7, 9)
        plugged.wait_for_bytes(bytes([0, 1, 2, 3, 4, 0, 1, 0, 0, 0xFF, 0, 0xFF, 7, 9, 1, 0]))
        assert await dev.send_command(b"\x30\x31\x32", 3) == b"\x32\x31\x30"
        assert await dev.send_command(b"\x50\x51", 4, exact=False) == b"\x51\x50"
        # Device's errors come through unchanged.
        with pytest.raises(ValueError, match="p1"):
            await dev.update_setting(256, 0, 0, 0)
        with pytest.raises(zelp.ShortTransfer) as short:
            await dev.send_command(b"\x40\x41", 5)
        assert short.value.reply == b"\x41\x40"
        # Calls may overlap; each gets its own answer.
        readings = await asyncio.gather(*(dev.read_value() for _ in range(4)))
        assert all(r.fields == (1, 2, 3, 4, 5) for r in readings)
        plugged.unplug()
        await dev.wait_for(False, EVENT_TIMEOUT)
        with pytest.raises(zelp.NotConnected):
            await dev.read_value()


# Every device call, with arguments: not open, it raises NotConnected and
# builds no Device.
CALLS: list[tuple[str, tuple[Any, ...]]] = [
    ("model_information", ()),
    ("hw_information", ()),
    ("serial_number", ()),
    ("update_setting", (1, 2, 3, 4)),
    ("read_value", ()),
    ("send_command", (b"\x30", 1)),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, args", CALLS, ids=[name for name, _ in CALLS])
async def test_calls_before_open_raise_not_connected(name: str, args: tuple) -> None:
    dev = zelp.AsyncDevice(port=0)
    with pytest.raises(zelp.NotConnected, match="not open"):
        await getattr(dev, name)(*args)


def parameters(func: Callable) -> list[tuple[str, Any, Any]]:
    return [(p.name, p.kind, p.default) for p in inspect.signature(func).parameters.values()]


def test_every_device_call_is_a_coroutine_with_the_same_parameters() -> None:
    # Lifecycle and state have forms of their own (open/close, the reports).
    own = {"open", "close", "wait_for", "connected"}
    for name, member in inspect.getmembers(zelp.Device):
        if name.startswith("_") or name in own or not callable(member):
            continue
        assert name in dict(CALLS), f"{name} is missing from the table above"
        mirror = getattr(zelp.AsyncDevice, name, None)
        assert inspect.iscoroutinefunction(mirror), f"AsyncDevice.{name} is not a coroutine"
        assert parameters(mirror) == parameters(member), name
    assert parameters(zelp.AsyncDevice.wait_for) == parameters(zelp.Device.wait_for)


def _open_async(opened: list) -> Callable[[], Any]:
    async def start() -> zelp.AsyncDevice:
        dev = await zelp.AsyncDevice(timeout=CONNECT_TIMEOUT).open()
        opened.append(dev.close)
        return dev
    return start


def _open_sync(opened: list) -> Callable[[], Any]:
    async def start() -> zelp.Device:
        dev = zelp.Device(timeout=CONNECT_TIMEOUT)
        # Device blocks while it connects: a test may, a program should not.
        await asyncio.get_running_loop().run_in_executor(None, dev.open)
        opened.append(dev.close)
        return dev
    return start


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "first, second",
    [(_open_async, _open_async), (_open_async, _open_sync), (_open_sync, _open_async)],
    ids=["async-then-async", "async-then-device", "device-then-async"],
)
async def test_one_connection_per_process(plugged: VirtualDevice, first: Callable,
                                          second: Callable) -> None:
    opened: list = []
    try:
        holder = await first(opened)()
        with pytest.raises(zelp.ZelpError) as refused:
            await second(opened)()
        # The same error as a second Device's.
        with pytest.raises(zelp.ZelpError) as by_device:
            zelp.Device().open()
        assert type(refused.value) is type(by_device.value)
        assert str(refused.value) == str(by_device.value)
        # The first connection did not notice.
        read = holder.read_value()
        reading = await read if inspect.isawaitable(read) else read
        assert reading.fields == (1, 2, 3, 4, 5)
        if isinstance(holder, zelp.AsyncDevice):
            with pytest.raises(zelp.ZelpError, match="open already"):
                await holder.open()
            assert (await holder.read_value()).fields == (1, 2, 3, 4, 5)
    finally:
        for close in reversed(opened):
            done = close()
            if inspect.isawaitable(done):
                await done
    # Once closed, the slot is free again.
    async with zelp.AsyncDevice(timeout=CONNECT_TIMEOUT) as dev:
        assert await dev.serial_number() == SERIAL


@pytest.mark.asyncio
async def test_loop_stays_responsive_while_a_connect_waits(device: VirtualDevice) -> None:
    loop = asyncio.get_running_loop()
    ticks: list[float] = []

    async def tick() -> None:
        while True:
            ticks.append(loop.time())
            await asyncio.sleep(0.01)

    ticker = asyncio.create_task(tick())
    plug = threading.Timer(2.0, device.plug)  # the connect waits 2 s for it
    start = loop.time()
    plug.start()
    try:
        async with zelp.AsyncDevice(port=0, timeout=CONNECT_TIMEOUT) as dev:
            connected = loop.time()
            assert await dev.serial_number() == SERIAL
        end = loop.time()
    finally:
        plug.cancel()
        plug.join()
        ticker.cancel()
    assert connected - start >= 1.9, "the connect did not wait for the device"
    # A loop blocked by the connect would leave a gap of 2 s.
    seen = [start] + [t for t in ticks if start <= t <= end] + [end]
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    assert max(gaps) < 0.5, f"the loop stood still for {max(gaps):.3f} s"


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["cancelled", "closed"])
async def test_an_open_left_waiting_stops_the_library_at_once(device: VirtualDevice,
                                                               how: str) -> None:
    # No time-out: only the abandon ends this wait.
    dev = zelp.AsyncDevice(port=0, timeout=None)
    events = dev.events()

    async def abandon() -> None:
        if how == "cancelled":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(dev.open(), 0.5)
        else:
            opening = asyncio.create_task(dev.open())
            await asyncio.sleep(0.5)
            await dev.close()
            with pytest.raises(zelp.NotConnected, match="closed while it waited"):
                await opening

    # Bounded: an open whose wait went on would keep this waiting for ever.
    await asyncio.wait_for(abandon(), EVENT_TIMEOUT)
    assert await collect(events) == []
    assert dev.device is None and not dev.connected
    # The library stopped and the slot is free: a device plugged in now is
    # found by the next open, and not by the abandoned one.
    device.plug()
    async with zelp.AsyncDevice(port=0, timeout=CONNECT_TIMEOUT) as again:
        assert await again.serial_number() == SERIAL


@pytest.mark.asyncio
async def test_open_errors(device: VirtualDevice) -> None:
    with pytest.raises(TypeError):
        zelp.AsyncDevice(0, 1.0, "extra")  # caught before any library call
    with pytest.raises(ValueError, match="negative"):
        async with zelp.AsyncDevice(timeout=-1):
            pass
    dev = zelp.AsyncDevice(port=0, timeout=0.3)
    events = dev.events()
    with pytest.raises(zelp.NotConnected, match="/dev/ttyACM0"):
        async with dev:
            pass
    assert await collect(events) == []  # a failed open ends the subscriptions
    # The failed open released the library.
    device.plug()
    async with zelp.AsyncDevice(port=0, timeout=CONNECT_TIMEOUT) as again:
        assert again.connected


@pytest.mark.asyncio
async def test_on_connection_runs_on_the_library_thread_and_raises_on_close(
        plugged: VirtualDevice) -> None:
    threads: list[str] = []

    def on_connection(event: zelp.ConnectionEvent) -> None:
        threads.append(threading.current_thread().name)
        if not event.connected:
            raise RuntimeError("application bug")

    dev = zelp.AsyncDevice(timeout=CONNECT_TIMEOUT, on_connection=on_connection)
    with pytest.raises(zelp.CallbackError) as info:
        async with dev:
            events = dev.events()
            plugged.unplug()
            await dev.wait_for(False, EVENT_TIMEOUT)
            plugged.plug()
            await dev.wait_for(True, EVENT_TIMEOUT)
    assert isinstance(info.value.__cause__, RuntimeError)
    # The callback's exception cost no report.
    assert (await collect(events))[:2] == [False, True]
    assert threads and threading.current_thread().name not in threads
