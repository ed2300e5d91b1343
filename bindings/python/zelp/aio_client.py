"""AsyncClient: zelp.Client for asyncio programs."""

from __future__ import annotations

import asyncio
import inspect
from types import TracebackType
from typing import Any, Optional, Type

from ._loopbridge import Broadcast, Subscription, post, run_blocking
from .aio import _DeviceCalls, _wait_for
from .client import Client, TimedReading
from .device import ConnectionEvent
from .errors import NotConnected, ZelpError

__all__ = ["AsyncClient"]

_CLIENT_SIGNATURE = inspect.signature(Client)


class AsyncClient(_DeviceCalls):
    """The zelp device through zelpd for asyncio, used as an async context
    manager, with AsyncDevice's names::

        async with zelp.AsyncClient(readings=True) as dev:
            print(await dev.read_value())
            async for reading in dev.readings():
                print(reading.value)

    It takes Client's arguments and works through a Client: entering opens
    it off the loop (raising what Client.open() raises), leaving closes it.
    Each call is a coroutine with Client's name and result, run in the
    loop's default executor; cancelling the open ends its wait at once.

    Connection changes and, with readings=True, zelpd's readings reach the
    loop through call_soon_threadsafe, in order: `wait_for()` takes the
    changes as Client.wait_for() does (the connection there on entry is the
    first), `events()` and `readings()` give any number of independent
    subscriptions, which end when the AsyncClient is closed or zelpd ends
    the connection.  `connected` is the state of the last change.  The
    callbacks on_connection and on_reading still run on the Client's reader
    thread.  Use an AsyncClient from the thread of one event loop; unlike
    AsyncDevice, any number may be open in a process.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        _CLIENT_SIGNATURE.bind(*args, **kwargs)
        self.on_connection = kwargs.pop("on_connection", None)
        self.on_reading = kwargs.pop("on_reading", None)
        self._args = args
        self._kwargs = kwargs
        self._events: Broadcast[ConnectionEvent] = Broadcast()
        self._readings: Broadcast[TimedReading] = Broadcast()
        self._client: Optional[Client] = None
        self._opening: Optional[Client] = None
        self._reports: Optional[Subscription[ConnectionEvent]] = None
        self._connected = False

    # -- lifecycle -------------------------------------------------------------

    async def open(self) -> "AsyncClient":
        """Connects, as Client.open() does; entering the context calls this."""
        if self._client is not None or self._opening is not None:
            raise ZelpError("this AsyncClient is open already")
        loop = asyncio.get_running_loop()
        client = Client(*self._args, on_connection=lambda event: self._report(loop, event),
                        on_reading=lambda reading: self._reading(loop, reading), **self._kwargs)
        self._opening = client
        self._reports = self._events.subscribe()
        opening = loop.run_in_executor(None, client.open)
        try:
            await asyncio.shield(opening)
        except asyncio.CancelledError:
            client._abandon_open()
            try:
                await opening
            except BaseException:  # noqa: BLE001 - the abandoned open's own failure
                pass
            await run_blocking(client._shut)
            self._end()
            raise
        except BaseException:
            self._end()
            raise
        # The reports of the open were posted before its result: they have
        # reached the subscriptions already.
        self._client = client
        self._opening = None
        return self

    async def close(self) -> None:
        """Ends the connection, as Client.close() does (CallbackError included)."""
        await self._leave(None)

    async def _leave(self, exc_type: Optional[Type[BaseException]]) -> None:
        client = self._client
        if client is None:
            return
        try:
            await run_blocking(client.close if exc_type is None else client._shut)
        finally:
            self._end()

    def _end(self) -> None:
        self._client = None
        self._opening = None
        self._reports = None
        self._connected = False
        self._events.end()
        self._readings.end()

    async def __aenter__(self) -> "AsyncClient":
        return await self.open()

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self._leave(exc_type)

    # -- what the reader thread reports ----------------------------------------------

    def _report(self, loop: asyncio.AbstractEventLoop, event: ConnectionEvent) -> None:
        post(loop, self._publish_event, event)
        if self.on_connection is not None:
            self.on_connection(event)

    def _reading(self, loop: asyncio.AbstractEventLoop, reading: TimedReading) -> None:
        post(loop, self._readings.publish, reading)
        if self.on_reading is not None:
            self.on_reading(reading)

    def _publish_event(self, event: ConnectionEvent) -> None:
        self._connected = event.connected
        self._events.publish(event)

    def events(self) -> Subscription[ConnectionEvent]:
        """Every connection change from now on, in order: `async for event in dev.events()`.

        Subscribe before entering to get the connection there on entry too.
        """
        return self._events.subscribe()

    def readings(self) -> Subscription[TimedReading]:
        """zelpd's readings at its interval from now on (readings=True)."""
        return self._readings.subscribe()

    @property
    def connected(self) -> bool:
        """The state of the last change the loop has seen."""
        return self._client is not None and self._connected

    async def wait_for(self, connected: bool, timeout: Optional[float] = None) -> ConnectionEvent:
        """Takes changes of this open until one with this state; returns it.

        TimeoutError when none came within `timeout` seconds; NotConnected
        when the AsyncClient is not open, or is closed while this waits.
        """
        reports = self._reports
        if reports is None or self._client is None:
            raise NotConnected("wait_for: the AsyncClient is not open")
        return await _wait_for(reports, connected, timeout, "AsyncClient")

    # -- the calls, off the loop -------------------------------------------------------

    @property
    def client(self) -> Optional[Client]:
        """The open Client (None when not open).  Its calls block."""
        return self._client

    def _opened(self, what: str) -> Client:
        if self._client is None:
            raise NotConnected(f"{what}: the AsyncClient is not open")
        return self._client
