"""AsyncDevice: the Device for asyncio programs."""

from __future__ import annotations

import asyncio
import functools
import inspect
import threading
from types import TracebackType
from typing import Any, Optional, Type

from ._loopbridge import Broadcast, Subscription, post, run_blocking
from .device import ConnectionEvent, Device, HWInformation, ModelInformation, Reading
from .errors import NotConnected, ZelpError

__all__ = ["AsyncDevice", "Subscription"]

_DEVICE_SIGNATURE = inspect.signature(Device)


class _Session:
    """One open of an AsyncDevice, from the start of open() to the end of close().

    The open runs in an executor thread; the loop may abandon it meanwhile
    (a cancelled task, close() from another task).  `_lock` orders the
    thread's begin() against the loop's abandon(): either the thread sees
    the abandon before it opens, or abandon() reaches the Device it opens.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, reports: Subscription[ConnectionEvent]):
        self.loop = loop
        #: Every report of this session, for wait_for().
        self.reports = reports
        self.connected = False
        self.saw_connect = asyncio.Event()
        self.device: Optional[Device] = None
        self.abandoned = False
        self._lock = threading.Lock()
        self._opening: Optional[Device] = None

    def begin(self, device: Device) -> bool:
        """Executor thread: False when the open was abandoned before it began."""
        with self._lock:
            if self.abandoned:
                return False
            self._opening = device
            return True

    def abandon(self) -> None:
        """Loop thread: ends the open's wait for the device, now or when it begins."""
        with self._lock:
            self.abandoned = True
            device = self._opening
        if device is not None:
            device._abandon_open()


async def _wait_for(
    reports: Subscription[ConnectionEvent], connected: bool, timeout: Optional[float], owner: str
) -> ConnectionEvent:
    """Takes `reports` until one with this state: wait_for() of AsyncDevice
    and AsyncClient (`owner`)."""
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    while True:
        left = None if deadline is None else max(0.0, deadline - loop.time())
        try:
            event = await reports.get(left)
        except TimeoutError:
            state = "connected" if connected else "disconnected"
            raise TimeoutError(f"the device was not {state} within {timeout:g} s") from None
        except StopAsyncIteration:
            raise NotConnected(f"wait_for: the {owner} was closed") from None
        if event.connected == connected:
            return event


class _DeviceCalls:
    """The device's calls as coroutines, each run in the loop's default
    executor on the blocking object that `_opened()` gives (a Device or a
    Client), so that the loop keeps running while it waits."""

    def _opened(self, what: str) -> Any:
        raise NotImplementedError

    async def model_information(self) -> ModelInformation:
        """model_information(), off the loop."""
        return await run_blocking(self._opened("model information").model_information)

    async def hw_information(self) -> HWInformation:
        """hw_information(), off the loop."""
        return await run_blocking(self._opened("hardware information").hw_information)

    async def serial_number(self) -> str:
        """serial_number(), off the loop."""
        return await run_blocking(self._opened("serial number").serial_number)

    async def update_setting(
        self, p1: int, p2: int, p3: int, p4: int, p5: Optional[int] = None
    ) -> None:
        """update_setting(), off the loop."""
        await run_blocking(self._opened("setting").update_setting, p1, p2, p3, p4, p5)

    async def read_value(self) -> Reading:
        """read_value(), off the loop."""
        return await run_blocking(self._opened("reading").read_value)

    async def send_command(
        self, command: bytes, reply_length: int = 0, *, exact: bool = True
    ) -> bytes:
        """send_command(), off the loop."""
        return await run_blocking(
            self._opened("raw command").send_command, command, reply_length, exact=exact
        )


class AsyncDevice(_DeviceCalls):
    """The zelp device for asyncio, used as an async context manager::

        async with zelp.AsyncDevice(timeout=5) as dev:
            print(await dev.serial_number(), await dev.read_value())

    It takes Device's arguments and works through a Device: entering opens
    it (waiting up to `timeout` for the device, and raising what
    Device.open() raises), leaving closes it.  Each blocking call runs in the
    loop's default executor, so the loop keeps running while the library
    waits; the open, the close and every device call are coroutines with
    Device's names and results.  Cancelling the open ends its wait at once;
    the cancellation completes when the library has stopped (ZELPFree, off
    the loop too), so the next open may follow at once.  Cancelling another
    call drops its result, but a call already under way still runs to its
    end (a setting or command may still go out).

    Connection reports reach the loop through call_soon_threadsafe, in
    order: `wait_for()` takes them as Device.wait_for() does (the connection
    made on entry is the first), `events()` gives any number of independent
    subscriptions, and `connected` is the state of the last one.  An
    `on_connection` callback still runs on the library's thread, as with
    Device.

    One Device or AsyncDevice may be open per process: entering a second
    raises the ZelpError a second Device raises.  Use an AsyncDevice from
    the thread of one event loop.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        # Wrong arguments fail here; their values are checked by Device
        # when the open builds it, off the loop.
        _DEVICE_SIGNATURE.bind(*args, **kwargs)
        self.on_connection = kwargs.pop("on_connection", None)
        self._args = args
        self._kwargs = kwargs
        self._broadcast: Broadcast[ConnectionEvent] = Broadcast()
        self._session: Optional[_Session] = None

    # -- lifecycle -------------------------------------------------------------

    async def open(self) -> "AsyncDevice":
        """Connects, as Device.open() does; entering the context calls this."""
        if self._session is not None:
            raise ZelpError("this AsyncDevice is open already")
        loop = asyncio.get_running_loop()
        session = _Session(loop, self._broadcast.subscribe())
        self._session = session
        opening = loop.run_in_executor(None, self._open_blocking, session)
        try:
            session.device = await asyncio.shield(opening)
            # Device.open() returns once the first report is in, but the
            # report may still be on its way to the loop.
            await session.saw_connect.wait()
        except asyncio.CancelledError:
            session.abandon()
            await asyncio.shield(loop.create_task(self._end_abandoned(session, opening)))
            raise
        except BaseException as exc:
            self._end(session)
            if session.abandoned and isinstance(exc, ZelpError):
                raise NotConnected("the AsyncDevice was closed while it waited for the device") from exc
            raise
        return self

    def _open_blocking(self, session: _Session) -> Device:
        device = Device(
            *self._args, on_connection=functools.partial(self._report, session), **self._kwargs
        )
        if not session.begin(device):
            raise NotConnected("the open was abandoned")
        return device.open()

    async def _end_abandoned(self, session: _Session, opening: "asyncio.Future[Device]") -> None:
        try:
            device: Optional[Device] = await opening
        except BaseException:  # noqa: BLE001 - the abandoned open's own failure
            device = None
        if device is not None:  # it had connected before the abandon came
            await run_blocking(device.__exit__, asyncio.CancelledError, None, None)
        self._end(session)

    async def close(self) -> None:
        """Stops the library, as Device.close() does (CallbackError included)."""
        await self._leave(None, None, None)

    async def _leave(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        session = self._session
        if session is None:
            return
        if session.device is None:
            session.abandon()  # the open under way ends, and ends the session
            return
        try:
            # Reports made before ZELPFree returned reach the loop before this
            # call's result does, so the subscriptions end after them.
            await run_blocking(session.device.__exit__, exc_type, exc, tb)
        finally:
            self._end(session)

    def _end(self, session: _Session) -> None:
        if self._session is session:
            self._session = None
            self._broadcast.end()

    async def __aenter__(self) -> "AsyncDevice":
        return await self.open()

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self._leave(exc_type, exc, tb)

    # -- connection events -----------------------------------------------------

    def _report(self, session: _Session, event: ConnectionEvent) -> None:
        # The library's thread, through Device.  The loop gets the report
        # before the application's callback runs, so a callback that raises
        # loses no report.
        post(session.loop, self._dispatch, session, event)
        if self.on_connection is not None:
            self.on_connection(event)

    def _dispatch(self, session: _Session, event: ConnectionEvent) -> None:
        if self._session is not session:
            return  # a late report of an earlier open
        session.connected = event.connected
        if event.connected:
            session.saw_connect.set()
        self._broadcast.publish(event)

    def events(self) -> Subscription[ConnectionEvent]:
        """Every connection report from now on, in order: `async for event in dev.events()`.

        Each call gives a subscription of its own.  The iteration ends when
        the AsyncDevice is closed (after the report of the close, if any) or
        its open fails.  Subscribe before entering to get the connection
        made on entry too.
        """
        return self._broadcast.subscribe()

    @property
    def connected(self) -> bool:
        """The state of the last report the loop has seen (no library call)."""
        session = self._session
        return session is not None and session.connected

    async def wait_for(self, connected: bool, timeout: Optional[float] = None) -> ConnectionEvent:
        """Takes reports of this open until one with this state; returns it.

        As Device.wait_for(): TimeoutError when none came within `timeout`
        seconds.  NotConnected when the AsyncDevice is not open, or is
        closed while this waits.
        """
        session = self._session
        if session is None:
            raise NotConnected("wait_for: the AsyncDevice is not open")
        return await _wait_for(session.reports, connected, timeout, "AsyncDevice")

    # -- the device's calls, off the loop --------------------------------------

    @property
    def device(self) -> Optional[Device]:
        """The open Device (None when not open).  Its calls block: make them
        off the loop, or use this object's coroutines."""
        session = self._session
        return None if session is None else session.device

    def _opened(self, what: str) -> Device:
        device = self.device
        if device is None:
            raise NotConnected(f"{what}: the AsyncDevice is not open")
        return device
