"""The Device class: one connection to the zelp device."""

from __future__ import annotations

import atexit
import ctypes
import operator
import os
import queue
import threading
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, Optional, Type

from . import _native
from .ports import PortArgument, UsbIds, port_number, set_usb_filter, usb_ids_text
from .selection import set_serial_filter
from .status import SearchNews, SearchStatus, no_device_error, search_status
from .errors import (
    CallbackError,
    NotConnected,
    ReadingFailed,
    ShortTransfer,
    TransferFailed,
    ZelpError,
)

ConnectionCallback = Callable[["ConnectionEvent"], None]
WaitingCallback = Callable[[SearchStatus], None]


def _alias(field: str) -> property:
    """A read-only attribute under an earlier name of `field`."""
    return property(lambda self: getattr(self, field), doc=f"Alias of {field}.")


def _entry(index: int) -> property:
    return property(lambda self: self.fields[index], doc=f"fields[{index}].")


@dataclass(frozen=True)
class ModelInformation:
    """MODEL_INFORMATION: the model fields of the device identity.

    The names are those of the C record and of `zelp info --json`.
    chModel1 and chModel2 are the two letters of the signature ("A", "V");
    chModel3 and chModel4 are given as unsigned bytes 0..255 on every
    platform (C code sees them as plain char, which is signed on x86).

    model1 to model6, the names of earlier versions, still read the same
    fields (read-only aliases).
    """

    chModel1: str
    chModel2: str
    chModel3: int
    chModel4: int
    nModel5: int
    nModel6: int

    model1 = _alias("chModel1")
    model2 = _alias("chModel2")
    model3 = _alias("chModel3")
    model4 = _alias("chModel4")
    model5 = _alias("nModel5")
    model6 = _alias("nModel6")


@dataclass(frozen=True)
class HWInformation:
    """HW_INFORMATION: the hardware fields of the device identity (0..255).

    The names are those of the C record and of `zelp info --json`; hw1 to
    hw3, the names of earlier versions, are read-only aliases.
    """

    nHW1: int
    nHW2: int
    nHW3: int

    hw1 = _alias("nHW1")
    hw2 = _alias("nHW2")
    hw3 = _alias("nHW3")


@dataclass(frozen=True)
class Reading:
    """One reading: the five fields (0..255) and the scaled value.

    field1 to field5 (the names of `zelp read --json`) are the entries of
    `fields`.
    """

    fields: tuple[int, int, int, int, int]
    value: float

    field1 = _entry(0)
    field2 = _entry(1)
    field3 = _entry(2)
    field4 = _entry(3)
    field5 = _entry(4)


@dataclass(frozen=True)
class ConnectionEvent:
    """A connection report: connected is True on connect, False on disconnect.

    time is time.monotonic() when the binding received the report.
    """

    connected: bool
    time: float


# How often a wait with on_waiting looks at the search: a pass ends about once
# a second.
_WAITING_STEP = 0.2



def _step(left: Optional[float], telling: bool) -> Optional[float]:
    """How long one wait lasts: all that is `left` (None: for ever), or at most
    _WAITING_STEP while a wait tells on_waiting what the search sees."""
    if not telling:
        return left
    return _WAITING_STEP if left is None else min(_WAITING_STEP, left)


# The library keeps one connection per process, so one Device may be open.
_open_lock = threading.Lock()
_open_device: Optional["Device"] = None
# ZELPGetSerialNumber returns a buffer that the next call overwrites.
_serial_lock = threading.Lock()
# The binding's calls that write to the device: a raw command and the read of
# its reply are two library calls, and no other request may come between.
_exchange_lock = threading.Lock()


def _forget_parent_device() -> None:
    # A child of os.fork() has none of the parent's threads and its own copy
    # of the library: the parent's open Device is not the child's, and a lock
    # another thread of the parent held at the fork would never be released.
    global _open_lock, _open_device, _serial_lock, _exchange_lock
    device = _open_device
    if device is not None:
        device._open = False
    _open_device = None
    _open_lock = threading.Lock()
    _serial_lock = threading.Lock()
    _exchange_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_parent_device)


@atexit.register
def _close_at_exit() -> None:
    # The connection thread must not call into an interpreter that is going away.
    device = _open_device
    if device is not None:
        device._free()


def _byte(name: str, value: int) -> int:
    number = operator.index(value)
    if not 0 <= number <= 255:
        raise ValueError(f"setting parameter {name} must be a byte, 0 to 255: got {number}")
    return number


class Device:
    """The zelp device, used as a context manager::

        with zelp.Device(timeout=5) as dev:
            print(dev.serial_number(), dev.read_value())

    Entering starts the library on `port` (ZELPInitPort: a node number, a
    /dev/ttyACMn path or a link to one, or None / -1 / "any" for every node;
    see port_number()) and waits up to `timeout` seconds for the device
    (0: do not wait, but look once; None: for ever); leaving stops the
    library (ZELPFree).  A chosen port is kept: after an unplug the library
    waits for the device on that node only.

    One Device may be open per process.  A child of os.fork() does not
    inherit the parent's: it may open a Device of its own.

    When no device answered in time, entering raises NotConnected saying what
    the search saw: PermissionDenied (a PermissionError) naming the node and
    the group to join when a node could not be opened, PortBusy naming the
    node, the process that holds it and how, else no node, no answer (and
    a process that has the node open without a lock), wrong answers, the
    USB filter, or only devices with other serial numbers (named).

    `serial` ("TAV0517-220042", as serial_number() and list_ports() give
    it) keeps the connection to that one device, on whichever node it is,
    also when devices trade nodes across an unplug; the others get the
    identity request and nothing else.  It sets the library's serial filter
    on entry, before the search starts (see set_serial_filter()): the filter
    is the whole process's and stays set after the Device is closed.  None
    (the default) leaves it as it is (ZELP_SERIAL sets it at load), "" clears
    it.  A text that no device gives raises ValueError on entry.

    `usb_ids` ("1209:0001,1209:0002", or pairs; see set_usb_filter()) sets
    the library's USB filter on entry, before the search starts: nodes of
    other USB ids, and nodes without USB ids, are then never opened.  Use
    it beside other boards, modems or debug probes: opening a CDC-ACM node
    resets many of them.  The filter is the library's, for the whole
    process: it stays set after the Device is closed.  None (the default)
    leaves it as it is (ZELP_USB_IDS sets it at load), "" clears it.  A
    malformed list raises ValueError on entry.

    `on_waiting`, if given, is called with the SearchStatus each time what
    the search saw changes while entering waits for the device, and while
    wait_for(True) waits for it after an unplug: once per change, not once
    per search pass (status.explain() puts it into words).  It runs on the
    thread that waits (for zelp.AsyncDevice, the worker thread of its
    open(); its own wait_for() does not call it); what it raises ends that
    wait.

    Connection changes while the device is open: every report is put on
    `events` (a queue.Queue of ConnectionEvent) and handed to `on_connection`
    if one is given.  `on_connection` runs on the library's connection
    thread: keep it short, and do not close the Device from it.  Exceptions
    it raises are caught, stored in `callback_errors` and raised as
    CallbackError when the Device is closed; they never reach the library.

    Device calls made while no device is connected raise NotConnected.  The
    library reconnects by itself after an unplug; wait for the next event
    (`wait_for(True)`) before using the device again.
    """

    def __init__(
        self,
        port: PortArgument = -1,
        timeout: Optional[float] = 3.0,
        *,
        on_connection: Optional[ConnectionCallback] = None,
        serial: Optional[str] = None,
        usb_ids: Optional[UsbIds] = None,
        on_waiting: Optional[WaitingCallback] = None,
        library: Optional[str] = None,
    ) -> None:
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        if serial is not None and not isinstance(serial, str):
            raise TypeError(f"serial must be text, not {type(serial).__name__}")
        self._lib = _native.load(library)
        self._library = library
        #: The serial filter set on entry, None to leave it as it is.
        self.serial = serial
        #: The USB filter set on entry ("vvvv:pppp,..."), None to leave it.
        self.usb_ids = None if usb_ids is None else usb_ids_text(usb_ids)
        self.on_waiting = on_waiting
        self._news: Optional[SearchNews] = None
        #: The node number, -1 for every node.
        self.port = port_number(port, library=library)
        self.timeout = timeout
        self.on_connection = on_connection
        self.events: "queue.Queue[ConnectionEvent]" = queue.Queue()
        self.callback_errors: list[BaseException] = []
        self._callback: Optional[object] = None
        self._state_lock = threading.Lock()
        self._state_changed = threading.Condition(self._state_lock)
        self._last_state: Optional[bool] = None
        self._open = False
        self._abandoned = False  # set by _abandon_open(), for good

    # -- lifecycle -------------------------------------------------------------

    def open(self) -> "Device":
        """Connects; the context manager calls this on entry."""
        global _open_device
        with _open_lock:
            if _open_device is not None:
                raise ZelpError("another zelp.Device is open in this process (one connection per process)")
            _open_device = self
        with self._state_changed:
            self._last_state = None
        try:
            if self.serial is not None:
                set_serial_filter(self.serial, library=self._library)
            if self.usb_ids is not None:
                set_usb_filter(self.usb_ids, library=self._library)
            passes_before = search_status().passes
            self._news = SearchNews(library=self._library)
            init_port = _native.function(self._lib, "ZELPInitPort")
            # The binding's callback gets every report from the start.  The
            # reference lives in self._callback until ZELPFree has returned.
            self._callback = _native.CONNECTION_CALLBACK(self._on_report)
            if not init_port(self.port, self._callback):
                raise ZelpError("libzelp could not start its connection thread")
            self._open = True
            found = self._wait_connected(passes_before)
            if not found:
                # ZELPFree lets the search pass under way end, so the status
                # tells what this search saw.
                self._free()
                raise no_device_error(self.port, self.timeout or 0.0, serial=self.serial)
        except BaseException:
            self._free()
            raise
        return self

    def _tell_waiting(self) -> None:
        if self.on_waiting is not None and self._news is not None:
            status = self._news.news()
            if status is not None:
                self.on_waiting(status)

    def _wait_connected(self, passes_before: int) -> bool:
        """Waits for the first report, at most `timeout` s and at least until
        a search pass of this search has ended (so that 0 still looks once).
        The wait is in Python, so Ctrl-C ends it at once; _abandon_open()
        ends it too, as not found."""

        def ended() -> bool:
            return self._last_state is True or self._abandoned

        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            step = _step(left, self.on_waiting is not None)
            with self._state_changed:
                if self._state_changed.wait_for(ended, step):
                    return not self._abandoned
            if left is not None and step is not None and left <= step:
                break
            self._tell_waiting()
        while search_status().passes == passes_before and not self._abandoned:
            with self._state_changed:
                if self._state_changed.wait_for(ended, 0.02):
                    return not self._abandoned
        with self._state_changed:
            return self._last_state is True and not self._abandoned

    def _abandon_open(self) -> None:
        # For AsyncDevice, whose open() waits in an executor thread that a
        # cancelled task cannot interrupt: ends that wait at once, and every
        # later one; open() then stops the library and raises NotConnected.
        with self._state_changed:
            self._abandoned = True
            self._state_changed.notify_all()

    def close(self) -> None:
        """Stops the library (ZELPFree).  Raises CallbackError if a callback raised."""
        self._free()
        CallbackError.raise_kept(self.callback_errors, "the connection callback")

    def _free(self) -> None:
        global _open_device
        self._lib.ZELPFree()
        # No report reaches a callback once ZELPFree has returned, so the
        # ctypes callback may go now.
        self._callback = None
        self._open = False
        with _open_lock:
            if _open_device is self:
                _open_device = None

    def __enter__(self) -> "Device":
        return self.open()

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        if exc_type is None:
            self.close()
        else:
            self._free()  # do not hide the exception that is on its way

    # -- connection events -----------------------------------------------------

    def _on_report(self, connected: bool) -> None:
        # Runs on the library's connection thread.  Nothing may escape.
        try:
            self._deliver(bool(connected))
        except BaseException as exc:  # noqa: BLE001 - must not reach C
            self.callback_errors.append(exc)

    def _deliver(self, connected: bool) -> None:
        with self._state_changed:
            if connected == self._last_state:
                return  # reports alternate; a repeat is the one seen by state
            self._last_state = connected
            event = ConnectionEvent(connected, time.monotonic())
            self.events.put(event)
            self._state_changed.notify_all()
        if self.on_connection is not None:
            try:
                self.on_connection(event)
            except BaseException as exc:  # noqa: BLE001 - must not reach C
                self.callback_errors.append(exc)

    def wait_for(self, connected: bool, timeout: Optional[float] = None) -> ConnectionEvent:
        """Takes events off `events` until one with this state; returns it.

        Raises TimeoutError when none came within `timeout` seconds.  While
        it waits for a connection, on_waiting hears what the search sees.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        telling = connected and self.on_waiting is not None
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            step = _step(left, telling)
            try:
                event = self.events.get(timeout=step)
            except queue.Empty:
                if left is not None and step is not None and left <= step:
                    state = "connected" if connected else "disconnected"
                    raise TimeoutError(
                        f"the device was not {state} within {timeout:g} s") from None
                self._tell_waiting()
                continue
            if self._news is not None:
                self._news.restart()  # a report: what the search saw before is old
            if event.connected == connected:
                return event

    # -- device queries ----------------------------------------------------------

    def _model(self) -> _native.MODEL_INFORMATION:
        info = _native.MODEL_INFORMATION()
        self._lib.ZELPGetDeviceInformation(ctypes.byref(info))
        return info

    @property
    def connected(self) -> bool:
        """True while a device is connected (its identity carries 'A' 'V')."""
        info = self._model()
        return info.chModel1 == ord("A") and info.chModel2 == ord("V")

    def _require(self, what: str) -> None:
        if not self.connected:
            raise NotConnected(f"{what}: no zelp device is connected")

    def model_information(self) -> ModelInformation:
        """The model fields of the identity; NotConnected without a device."""
        info = self._model()
        if not (info.chModel1 == ord("A") and info.chModel2 == ord("V")):
            raise NotConnected("model information: no zelp device is connected")
        return ModelInformation(
            chr(info.chModel1),
            chr(info.chModel2),
            info.chModel3,
            info.chModel4,
            info.nModel5,
            info.nModel6,
        )

    def hw_information(self) -> HWInformation:
        """The hardware fields of the identity; NotConnected without a device."""
        self._require("hardware information")
        info = _native.HW_INFORMATION()
        self._lib.ZELPGetHWInformation(ctypes.byref(info))
        return HWInformation(info.nHW1, info.nHW2, info.nHW3)

    def serial_number(self) -> str:
        """The serial number text, e.g. "TAV0517-220042"; NotConnected without a device."""
        self._require("serial number")
        with _serial_lock:
            raw: bytes = self._lib.ZELPGetSerialNumber()  # ctypes copies the text
        return raw.decode("latin-1")

    # -- settings, commands, readings -------------------------------------------

    def _check(self, what: str, code: int) -> None:
        if code == 0:
            return
        if code == 1:
            if not self.connected:
                raise NotConnected(f"{what}: no zelp device is connected", code)
            raise TransferFailed(f"{what}: the device did not take it within 200 ms", code)
        if code == 2:
            raise ShortTransfer(f"{what}: the device took only part of it", code)
        raise ZelpError(f"{what}: unexpected result code {code}", code)

    def update_setting(self, p1: int, p2: int, p3: int, p4: int, p5: Optional[int] = None) -> None:
        """Sends a setting frame (ZELPUpdateSetting, or ZELPUpdateSettingEx with p5).

        Each parameter is one byte of the frame: 0..255, else ValueError
        (TypeError for a non-integer) and nothing is sent.
        """
        given = (p1, p2, p3, p4) if p5 is None else (p1, p2, p3, p4, p5)
        params = [_byte(f"p{i}", value) for i, value in enumerate(given, 1)]
        with _exchange_lock:
            if p5 is None:
                code = self._lib.ZELPUpdateSetting(*params)
            else:
                code = self._lib.ZELPUpdateSettingEx(*params)
        self._check("setting", code)

    def read_value(self) -> Reading:
        """Reads the current value (ZELPReadValue).

        Raises NotConnected without a device and ReadingFailed when no valid
        reply came.
        """
        out = [ctypes.c_int() for _ in range(5)]
        value = ctypes.c_double()
        with _exchange_lock:
            code = self._lib.ZELPReadValue(*(ctypes.byref(v) for v in out), ctypes.byref(value))
        if code != 0:
            self._require("reading")
            raise ReadingFailed(
                "reading: no valid reply within 200 ms (none, too short, or a wrong echo byte)",
                code,
            )
        f1, f2, f3, f4, f5 = (v.value for v in out)
        return Reading((f1, f2, f3, f4, f5), value.value)

    def send_command(self, command: bytes, reply_length: int = 0, *, exact: bool = True) -> bytes:
        """Sends raw bytes and, when reply_length > 0, reads one reply of up to that many.

        Returns the reply (b"" when none was asked for).  A reply of another
        length raises ShortTransfer carrying the bytes that came, unless
        exact=False, which returns them.  reply_length 0 reads nothing.

        A failure says which half failed: TransferFailed "the device did not
        take it" when the command did not go out within 200 ms, "no reply"
        when it went out and no reply came within 200 ms.
        """
        if reply_length < 0:
            raise ValueError("reply_length must not be negative")
        func = _native.function(self._lib, "ZELPSendRawCommandEx")
        cmd = (ctypes.c_ubyte * max(1, len(command))).from_buffer_copy(bytes(command) or b"\0")
        reply = (ctypes.c_ubyte * max(1, reply_length))()
        length = ctypes.c_int(reply_length)
        # Two calls, so that a failure tells the command that did not go out
        # from the reply that did not come; the lock keeps them together.
        with _exchange_lock:
            code = func(cmd, len(command), None, None)
            if code == 0 and reply_length > 0:
                code = func(cmd, 0, reply, ctypes.byref(length))  # reads only
                if code == 1 and self.connected:
                    raise TransferFailed(
                        "raw command: no reply within 200 ms (the command went out)", code
                    )
        if code == 0:
            return bytes(reply[:reply_length])
        if code == 2 and reply_length > 0 and length.value != reply_length:
            got = bytes(reply[: max(0, min(length.value, reply_length))])
            if not exact:
                return got
            raise ShortTransfer(
                f"raw command: {len(got)} reply bytes instead of {reply_length}", code, got
            )
        self._check("raw command", code)
        return b""  # not reached
