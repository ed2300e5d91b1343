"""Exceptions raised by the zelp binding."""

from __future__ import annotations

import os
from typing import Optional


class ZelpError(Exception):
    """Base class of every error of the binding.

    `code` is the library's command result code where one was returned
    (1 transfer failed, 2 short transfer), else None.
    """

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code


class LibraryNotFound(ZelpError, OSError):
    """libzelp.so.1 could not be loaded."""


class NotConnected(ZelpError):
    """No device is connected, or none answered within the time-out.

    When raised because no device answered, the message says what the search
    saw (no node, nodes that gave no or a wrong answer) and `status` holds the
    library's SearchStatus; else `status` is None.
    """

    status: "Optional[object]" = None


class PermissionDenied(NotConnected, PermissionError):
    """A device node exists but this process may not open it (EACCES, EPERM).

    `path` is the node, `group` the name of the group that owns it (the one
    to join) and `errno` the error of the failed open.  It is a
    NotConnected too, so code that handles that still catches it.
    """

    def __init__(self, message: str, path: str, group: Optional[str], errno: int) -> None:
        ZelpError.__init__(self, message)
        self.message = message
        self.path = path
        self.group = group
        # The OSError fields, as open() would have set them.
        self.errno = errno
        self.strerror = os.strerror(errno)
        self.filename = path

    def __str__(self) -> str:
        return self.message


class PortBusy(NotConnected):
    """The node is held by another program and was left alone.

    `path` is the node; `holder_pid` a process that holds it, None when the
    library could not tell; `holder` (a zelp.Holder) how it holds the node
    (an exclusive lock, exclusive mode or a lock file), its pid and command,
    None when not known.  The message names it as the zelp tool does:
    "/dev/ttyACM0 is in use by process 4242 (minicom), which holds it with a
    lock file LCK..ttyACM0".
    """

    def __init__(
        self, message: str, path: str, holder_pid: Optional[int], holder: "Optional[object]" = None
    ) -> None:
        super().__init__(message)
        self.path = path
        self.holder_pid = holder_pid
        self.holder = holder


class DaemonNotFound(NotConnected):
    """No zelpd listens at the socket a zelp.Client looked for (or none was
    found to look at).  `path` is the socket, None when there was none."""

    def __init__(self, message: str, path: Optional[str]) -> None:
        super().__init__(message)
        self.path = path


class DaemonError(ZelpError):
    """zelpd refused a request or the connection (its message says why: raw
    commands are off, too many clients, "busy"), spoke another protocol, or
    ended the connection (it was stopped)."""


class TransferFailed(ZelpError):
    """The device did not take the request or did not answer in time (code 1)."""


class ShortTransfer(ZelpError):
    """Fewer bytes than asked for were moved (code 2).

    For a raw command, `reply` holds the bytes that did arrive.
    """

    def __init__(self, message: str, code: Optional[int] = 2, reply: bytes = b"") -> None:
        super().__init__(message, code)
        self.reply = reply


class ReadingFailed(TransferFailed):
    """No valid reading came back: no reply, a short one or a wrong echo byte."""


class CallbackError(ZelpError):
    """A connection callback raised; the first exception is the __cause__.

    Exceptions raised by the application's callback never reach the library:
    they are stored and raised as this error when the Device is closed.
    """

    def __init__(self, message: str, errors: list[BaseException]) -> None:
        super().__init__(message)
        self.errors = errors

    @staticmethod
    def raise_kept(kept: list[BaseException], what: str) -> None:
        """Raises the exceptions kept in `kept` (emptying it) as one
        CallbackError, if there are any; `what` names the callback."""
        if not kept:
            return
        errors = list(kept)
        kept.clear()
        raise CallbackError(f"{what} raised {len(errors)} time(s): {errors[0]!r}",
                            errors) from errors[0]
