"""Exceptions raised by the zelp binding."""

from __future__ import annotations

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
    """No device is connected (or none answered within the time-out)."""


class TransferFailed(ZelpError):
    """The device did not take the request or did not answer in time (code 1)."""


class ShortTransfer(ZelpError):
    """Fewer or more bytes than asked for were moved (code 2).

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
