"""Between threads and an asyncio event loop.

Blocking calls run off the loop (run_blocking); items that another thread
reports reach the loop through call_soon_threadsafe (post) and fan out there
to any number of async subscribers (Broadcast, Subscription).  Nothing here
knows about the device, so any asyncio front of the binding can use it.
"""

from __future__ import annotations

import asyncio
import functools
import weakref
from collections import deque
from typing import Any, Callable, Generic, Optional, TypeVar

T = TypeVar("T")
R = TypeVar("R")


async def run_blocking(func: Callable[..., R], *args: Any, **kwargs: Any) -> R:
    """Runs func(*args, **kwargs) in the running loop's default executor.

    Cancelling the await does not stop the call: it runs to its end in its
    thread, and its result is dropped.
    """
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, functools.partial(func, *args, **kwargs))


def post(loop: asyncio.AbstractEventLoop, func: Callable[..., object], *args: Any) -> bool:
    """Has `loop` call func(*args) soon; callable from any thread.

    Returns False, and drops the call, when the loop is closed: nobody is
    left there to hear of it.
    """
    try:
        loop.call_soon_threadsafe(func, *args)
    except RuntimeError:
        return False
    return True


class Subscription(Generic[T]):
    """The items of a Broadcast from the moment this was made, in order.

    An async iterator: `async for item in subscription`.  The iteration ends
    once the broadcast has ended and every item that came before has been
    taken.  Use it on the loop's thread.  A subscription nobody refers to any
    more stops collecting items; close() stops it at once.
    """

    def __init__(self, source: "Broadcast[T]") -> None:
        self._source = source
        self._items: deque[T] = deque()
        self._ended = False
        self._waiters: list[asyncio.Future[None]] = []

    def _put(self, item: T) -> None:
        self._items.append(item)
        self._wake()

    def _end(self) -> None:
        self._ended = True
        self._wake()

    def _wake(self) -> None:
        for waiter in self._waiters:
            if not waiter.done():
                waiter.set_result(None)
        self._waiters.clear()

    async def get(self, timeout: Optional[float] = None) -> T:
        """The next item, waiting up to `timeout` seconds for it (None: for ever).

        Raises TimeoutError when none came in time, and StopAsyncIteration
        once the broadcast has ended (or close() was called) and no item is
        left.
        """
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while not self._items:
            if self._ended:
                raise StopAsyncIteration
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                raise TimeoutError(f"nothing came within {timeout:g} s")
            waiter = loop.create_future()
            self._waiters.append(waiter)
            try:
                await asyncio.wait_for(waiter, left)
            except asyncio.TimeoutError:  # not the built-in TimeoutError before 3.11
                raise TimeoutError(f"nothing came within {timeout:g} s") from None
            finally:
                if waiter in self._waiters:
                    self._waiters.remove(waiter)
        return self._items.popleft()

    def __aiter__(self) -> "Subscription[T]":
        return self

    async def __anext__(self) -> T:
        return await self.get()

    def close(self) -> None:
        """Unsubscribes: the items not taken yet are dropped, the iteration ends."""
        self._source._discard(self)
        self._items.clear()
        self._end()


class Broadcast(Generic[T]):
    """Hands every published item to every current Subscription, in order.

    subscribe(), publish() and end() run on the loop's thread; another
    thread hands items over with post(loop, broadcast.publish, item), which
    keeps their order.
    """

    def __init__(self) -> None:
        self._subscriptions: "weakref.WeakSet[Subscription[T]]" = weakref.WeakSet()

    def subscribe(self) -> Subscription[T]:
        """A new subscription: every item published from now on."""
        subscription = Subscription(self)
        self._subscriptions.add(subscription)
        return subscription

    def publish(self, item: T) -> None:
        for subscription in list(self._subscriptions):
            subscription._put(item)

    def end(self) -> None:
        """Ends every current subscription once its items have been taken."""
        ended = list(self._subscriptions)
        self._subscriptions.clear()
        for subscription in ended:
            subscription._end()

    def _discard(self, subscription: Subscription[T]) -> None:
        self._subscriptions.discard(subscription)
