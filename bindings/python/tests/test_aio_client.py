"""zelp.AsyncClient against a running zelpd that owns a virtual device."""

from __future__ import annotations

import asyncio
from typing import Callable

import pytest

import zelp
from conftest import EVENT_TIMEOUT
from test_client import READING, SERIAL, socket_dir, zelpd  # noqa: F401 - fixtures
from vdevice import VirtualDevice
from zelpd_process import Zelpd

pytest.importorskip("pytest_asyncio", reason="python3-pytest-asyncio is not installed")


async def take(subscription: zelp.aio.Subscription, count: int) -> list:
    return [await subscription.get(EVENT_TIMEOUT) for _ in range(count)]


@pytest.mark.asyncio
async def test_calls_events_and_readings_on_the_loop(
        device: VirtualDevice, zelpd: Callable[..., Zelpd]) -> None:  # noqa: F811
    device.plug()
    daemon = zelpd("--interval", "50")
    client = zelp.AsyncClient(daemon.socket, readings=True)
    early = client.events()  # before entry: the connection on entry is its first
    async with client:
        assert client.connected
        assert await client.serial_number() == SERIAL
        assert await client.read_value() == READING
        await client.update_setting(1, 2, 3, 4)
        device.wait_for_bytes(bytes([0, 1, 2, 3, 4, 0, 1, 0]))
        # Two subscriptions of the readings, each with every reading.
        one, two = client.readings(), client.readings()
        got_one, got_two = await asyncio.gather(take(one, 3), take(two, 3))
        assert got_one == got_two
        assert all(r.fields == READING.fields for r in got_one)
        assert got_one[0].t < got_one[1].t < got_one[2].t
        live = client.events()
        device.unplug()
        assert not (await client.wait_for(False, EVENT_TIMEOUT)).connected
        assert not client.connected
        with pytest.raises(zelp.NotConnected):
            await client.read_value()
        device.plug()
        await client.wait_for(True, EVENT_TIMEOUT)
        assert [e.connected for e in await take(live, 2)] == [False, True]
    assert not client.connected
    # Closing ended the subscriptions once their items were taken.
    assert [e.connected async for e in early] == [True, False, True]
    with pytest.raises(zelp.NotConnected, match="not open"):
        await client.read_value()


@pytest.mark.asyncio
async def test_cancelled_open_ends_its_wait_at_once(
        device: VirtualDevice, zelpd: Callable[..., Zelpd]) -> None:  # noqa: F811
    daemon = zelpd(connected=False)
    client = zelp.AsyncClient(daemon.socket, timeout=None)
    opening = asyncio.ensure_future(client.open())
    loop = asyncio.get_running_loop()
    # Once zelpd has the connection, the open waits for zelpd's device.
    await loop.run_in_executor(None, daemon.wait_for_log, "connected (pid")
    assert not opening.done()
    start = loop.time()
    opening.cancel()
    with pytest.raises(asyncio.CancelledError):
        await opening
    assert loop.time() - start < EVENT_TIMEOUT / 3
    assert client.client is None
    # The next open works at once once the device is there.
    device.plug()
    async with zelp.AsyncClient(daemon.socket, timeout=EVENT_TIMEOUT) as again:
        assert await again.read_value() == READING
