"""Client: the zelp device through zelpd, the daemon that owns it and shares it."""

from __future__ import annotations

import itertools
import json
import os
import queue
import socket
import threading
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Optional, Type

from .device import ConnectionEvent, HWInformation, ModelInformation, Reading, _byte
from .errors import (
    CallbackError,
    DaemonError,
    DaemonNotFound,
    NotConnected,
    PermissionDenied,
    ReadingFailed,
    ShortTransfer,
    TransferFailed,
    ZelpError,
)
from .status import permission_advice

__all__ = ["Client", "TimedReading", "find_socket", "SYSTEM_SOCKET"]

#: The socket of the system's zelpd (the packaged zelpd.socket unit).
SYSTEM_SOCKET = "/run/zelp/zelpd.sock"

PROTOCOL = 1
_GREETING_TIMEOUT = 5.0
# zelpd answers every request; one queued behind other clients' exchanges
# still comes well within this.
_REPLY_TIMEOUT = 30.0
# zelpd's lines are short: a longer one is not zelpd's.
_MAX_LINE = 1 << 20
# How often a wait_for() looks whether the connection to zelpd has ended.
_END_CHECK = 0.2
_MAX_REPLY = 4096


@dataclass(frozen=True)
class TimedReading(Reading):
    """A reading that zelpd took at its interval: `t` is when the exchange
    ended, in seconds of the daemon host's CLOCK_MONOTONIC (time.monotonic()
    there)."""

    t: float = 0.0


ReadingCallback = Callable[[TimedReading], None]


def find_socket(path: Optional[str] = None) -> str:
    """The socket a Client connects to, looked for as the zelp tool's --daemon
    looks: `path`, else $ZELP_SOCKET, else /run/zelp/zelpd.sock if it exists
    (the system's zelpd), else $XDG_RUNTIME_DIR/zelpd.sock (a user's own).

    Raises DaemonNotFound when there is nowhere to look.
    """
    if path:
        return os.fspath(path)
    given = os.environ.get("ZELP_SOCKET")
    if given:
        return given
    if os.path.exists(SYSTEM_SOCKET):
        return SYSTEM_SOCKET
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return os.path.join(runtime, "zelpd.sock")
    state = "not set" if not runtime else "not an absolute path"
    raise DaemonNotFound(
        f"no zelpd to ask: {SYSTEM_SOCKET} does not exist and XDG_RUNTIME_DIR is {state}; "
        "give the socket (Client(path)) or set ZELP_SOCKET",
        None,
    )


class _Reply:
    """The slot a request's reply lands in."""

    def __init__(self) -> None:
        self.done = threading.Event()
        self.line: Optional[dict[str, Any]] = None


class Client:
    """The zelp device as zelpd serves it, used as a context manager::

        with zelp.Client() as dev:
            print(dev.serial_number(), dev.read_value())

    It has Device's calls and events, asked of zelpd over its Unix socket
    (newline-delimited JSON, see zelpd(1)) instead of opening the device, so
    that any number of programs use the device at once.  `path` is the
    socket; None looks for it as find_socket() says.

    Entering connects and waits up to `timeout` seconds for zelpd to have the
    device (0: do not wait, but zelpd must have it; None: for ever).  It
    raises DaemonNotFound when no zelpd listens, PermissionDenied when the
    socket may not be opened (its group is the one to join), DaemonError when
    zelpd refuses the connection, and NotConnected when zelpd had no device
    in time.  Leaving closes the connection; zelpd keeps the device.

    Connection changes of zelpd's device are put on `events` (a queue.Queue
    of ConnectionEvent; the connection there on entry is the first) and
    handed to `on_connection`.  With `readings=True` zelpd also sends the
    readings it takes at its interval (one exchange per interval however
    many clients watch): each is put on `readings` (a queue.Queue of
    TimedReading) and handed to `on_reading`.  Both callbacks run on the
    client's reader thread; what they raise is kept in `callback_errors` and
    raised as CallbackError by close().

    Calls while zelpd has no device raise NotConnected.  send_command()
    works only where zelpd runs with --allow-raw (else DaemonError).  Once
    zelpd has ended the connection (it was stopped), every call raises
    DaemonError.  The calls may be made from any thread: zelpd answers each
    request on its own and takes them to the device one at a time.
    """

    def __init__(
        self,
        path: Optional[str] = None,
        timeout: Optional[float] = 3.0,
        *,
        readings: bool = False,
        on_connection: Optional[Callable[[ConnectionEvent], None]] = None,
        on_reading: Optional[ReadingCallback] = None,
    ) -> None:
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        self.path = path
        self.timeout = timeout
        self.watch_readings = readings
        self.on_connection = on_connection
        self.on_reading = on_reading
        self.events: "queue.Queue[ConnectionEvent]" = queue.Queue()
        self.readings: "queue.Queue[TimedReading]" = queue.Queue()
        self.callback_errors: list[BaseException] = []
        #: The release of the library zelpd runs, from its greeting.
        self.release: Optional[str] = None
        self._socket_path: Optional[str] = None
        self._sock: Optional[socket.socket] = None
        self._reader: Optional[threading.Thread] = None
        self._ids = itertools.count(1)
        self._send_lock = threading.Lock()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._pending: dict[int, _Reply] = {}
        self._greeting: Optional[dict[str, Any]] = None
        self._state: Optional[bool] = None  # zelpd's device; None until zelpd told
        self._ended: Optional[str] = None  # why the connection ended
        self._abandoned = False

    # -- lifecycle -------------------------------------------------------------

    def open(self) -> "Client":
        """Connects; the context manager calls this on entry."""
        if self._sock is not None:
            raise ZelpError("this Client is open already")
        path = find_socket(self.path)
        self._socket_path = path
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
        except PermissionError as exc:
            sock.close()
            group, advice = permission_advice(path)
            message = f"cannot connect to zelpd at {path}: permission denied"
            raise PermissionDenied(f"{message}; {advice}" if advice else message, path, group,
                                   exc.errno) from exc
        except (FileNotFoundError, ConnectionRefusedError, NotADirectoryError) as exc:
            sock.close()
            what = "not a socket" if os.path.exists(path) else exc.strerror
            raise DaemonNotFound(f"no zelpd listens at {path} ({what})", path) from exc
        except OSError:
            sock.close()
            raise
        with self._lock:
            self._sock = sock
            self._ended = None
            self._greeting = None
            self._state = None
        self._reader = threading.Thread(target=self._read, name="zelp.Client reader", daemon=True)
        self._reader.start()
        try:
            self._greet()
            self._ask({"cmd": "watch", "readings": self.watch_readings})
            with self._changed:
                self._changed.wait_for(lambda: self._state is not None or self._ended is not None,
                                       _REPLY_TIMEOUT)
            self._wait_connected()
        except BaseException:
            self._shut()
            raise
        return self

    def _greet(self) -> None:
        with self._changed:
            self._changed.wait_for(lambda: self._greeting is not None or self._ended is not None,
                                   _GREETING_TIMEOUT)
            greeting = self._greeting
        where = self._where()
        if greeting is None:
            raise DaemonError(f"{where} sent no greeting: {self._ended or 'none came in time'}")
        if greeting.get("class") == "ERROR":
            raise DaemonError(f"{where} refused the connection: {greeting.get('message', '')}")
        if greeting.get("class") != "VERSION" or greeting.get("proto") != PROTOCOL:
            raise DaemonError(f"{where} does not speak protocol {PROTOCOL}: it sent {greeting}")
        self.release = greeting.get("release")

    def _wait_connected(self) -> None:
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        with self._changed:
            while not self._state:
                if self._ended is not None:
                    raise DaemonError(f"{self._where()}: {self._ended}")
                if self._abandoned:
                    raise NotConnected("the open was abandoned")
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise NotConnected(
                        f"no zelp device at {self._where()} within {self.timeout:g} s: zelpd "
                        "has not found it (its log says why)")
                self._changed.wait(left)

    def _abandon_open(self) -> None:
        # For AsyncClient, whose open waits in an executor thread: ends that
        # wait at once; open() then closes and raises NotConnected.
        with self._changed:
            self._abandoned = True
            self._changed.notify_all()

    def close(self) -> None:
        """Ends the connection.  Raises CallbackError if a callback raised."""
        self._shut()
        CallbackError.raise_kept(self.callback_errors, "a callback")

    def _shut(self) -> None:
        with self._lock:
            sock, self._sock = self._sock, None
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        reader = self._reader
        if reader is not None and reader is not threading.current_thread():
            reader.join()
        sock.close()
        self._reader = None

    def __enter__(self) -> "Client":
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
            self._shut()  # do not hide the exception that is on its way

    def _where(self) -> str:
        return f"zelpd at {self._socket_path}"

    # -- the reader thread -------------------------------------------------------

    def _read(self) -> None:
        sock = self._sock
        buffer = b""
        why = "zelpd closed the connection"
        while sock is not None:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    message = None
                if not isinstance(message, dict):
                    self._end("zelpd sent a line that is not a JSON object")
                    return
                self._dispatch(message)
            if len(buffer) > _MAX_LINE:
                why = f"zelpd sent a line longer than {_MAX_LINE} bytes"
                break
        self._end(why)

    def _end(self, why: str) -> None:
        with self._changed:
            if self._ended is None:
                self._ended = why
            for reply in self._pending.values():
                reply.done.set()
            self._pending.clear()
            self._changed.notify_all()

    def _dispatch(self, message: dict[str, Any]) -> None:
        if "id" in message:
            with self._lock:
                reply = self._pending.pop(message["id"], None)
            if reply is not None:
                reply.line = message
                reply.done.set()
            return
        kind = message.get("class")
        if self._greeting is None and kind in ("VERSION", "ERROR"):
            with self._changed:
                self._greeting = message
                self._changed.notify_all()
        elif kind == "DEVICE":
            self._device_changed(bool(message.get("connected")))
        elif kind == "READING" and self.watch_readings:
            reading = _reading(message, TimedReading)
            if reading is not None:
                self.readings.put(reading)
                self._call(self.on_reading, reading)

    def _device_changed(self, connected: bool) -> None:
        # Only this thread writes the state.  The event and the callback come
        # before the state changes, so that whoever waits for the state (an
        # open) finds the callback's work done (an AsyncClient's post).
        first = self._state is None
        # As the library reports it, the first event is the first connection.
        if connected != self._state and not (first and not connected):
            event = ConnectionEvent(connected, time.monotonic())
            self.events.put(event)
            self._call(self.on_connection, event)
        with self._changed:
            self._state = connected
            self._changed.notify_all()

    def _call(self, callback: Optional[Callable[[Any], None]], item: object) -> None:
        if callback is None:
            return
        try:
            callback(item)
        except BaseException as exc:  # noqa: BLE001 - kept for close()
            self.callback_errors.append(exc)

    # -- requests ------------------------------------------------------------------

    def _ask(self, request: dict[str, Any]) -> dict[str, Any]:
        """Sends `request` and returns its reply; DaemonError once the
        connection has ended."""
        reply = _Reply()
        with self._lock:
            sock = self._sock
            if sock is None:
                raise DaemonError("the Client is not open")
            if self._ended is not None:
                raise DaemonError(f"{self._where()}: {self._ended}")
            number = next(self._ids)
            self._pending[number] = reply
        data = (json.dumps(dict(request, id=number)) + "\n").encode()
        try:
            with self._send_lock:
                sock.sendall(data)
        except OSError as exc:
            with self._lock:
                self._pending.pop(number, None)
            raise DaemonError(f"{self._where()} closed the connection ({exc})") from exc
        if not reply.done.wait(_REPLY_TIMEOUT):
            with self._lock:
                self._pending.pop(number, None)
            raise DaemonError(f"{self._where()} did not answer within {_REPLY_TIMEOUT:g} s")
        if reply.line is None:
            raise DaemonError(f"{self._where()}: {self._ended}")
        return reply.line

    def _refused(self, what: str, reply: dict[str, Any]) -> ZelpError:
        """The error of a reply that is not the answer asked for."""
        message = reply.get("message", str(reply))
        code = reply.get("result")
        if isinstance(code, int) and code != 0:
            return TransferFailed(f"{what}: {message}", code)
        if not self.connected:
            return NotConnected(f"{what}: zelpd has no device ({message})")
        return DaemonError(f"{what}: {self._where()} refused it: {message}")

    # -- connection events -------------------------------------------------------

    @property
    def connected(self) -> bool:
        """True while zelpd has the device, as zelpd last told."""
        with self._lock:
            return bool(self._state)

    def wait_for(self, connected: bool, timeout: Optional[float] = None) -> ConnectionEvent:
        """Takes events off `events` until one with this state; returns it.

        Raises TimeoutError when none came within `timeout` seconds, and
        DaemonError once zelpd has ended the connection and no such event is
        left.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            step = _END_CHECK if left is None else min(_END_CHECK, left)
            try:
                event = self.events.get(timeout=step)
            except queue.Empty:
                with self._lock:
                    ended = self._ended
                if ended is not None and self.events.empty():
                    raise DaemonError(f"wait_for: {self._where()}: {ended}") from None
                if left is not None and left <= step:
                    state = "connected" if connected else "disconnected"
                    raise TimeoutError(
                        f"the device was not {state} within {timeout:g} s") from None
                continue
            if event.connected == connected:
                return event

    # -- device queries ------------------------------------------------------------

    def _info(self, what: str) -> dict[str, Any]:
        reply = self._ask({"cmd": "info"})
        if reply.get("class") != "DEVICE":
            raise self._refused(what, reply)
        if not reply.get("connected"):
            raise NotConnected(f"{what}: zelpd has no device")
        return reply

    def model_information(self) -> ModelInformation:
        """The model fields of the identity; NotConnected without a device."""
        model = self._info("model information").get("model", {})
        try:
            return ModelInformation(
                str(model["chModel1"]),
                str(model["chModel2"]),
                int(model["chModel3"]) & 0xFF,  # as Device gives them: 0..255
                int(model["chModel4"]) & 0xFF,
                int(model["nModel5"]),
                int(model["nModel6"]),
            )
        except (KeyError, TypeError, ValueError) as exc:
            raise DaemonError(f"{self._where()} sent a malformed identity: {model}") from exc

    def hw_information(self) -> HWInformation:
        """The hardware fields of the identity; NotConnected without a device."""
        hardware = self._info("hardware information").get("hardware", {})
        try:
            return HWInformation(int(hardware["nHW1"]), int(hardware["nHW2"]),
                                 int(hardware["nHW3"]))
        except (KeyError, TypeError, ValueError) as exc:
            raise DaemonError(f"{self._where()} sent a malformed identity: {hardware}") from exc

    def serial_number(self) -> str:
        """The serial number text, e.g. "TAV0517-220042"; NotConnected without a device."""
        return str(self._info("serial number").get("serial", ""))

    # -- settings, commands, readings -------------------------------------------------

    def read_value(self) -> Reading:
        """A reading from a fresh exchange of zelpd with the device.

        Raises NotConnected while zelpd has no device and ReadingFailed when
        no valid reply came.
        """
        reply = self._ask({"cmd": "read"})
        if reply.get("class") == "READING":
            reading = _reading(reply, Reading)
            if reading is None:
                raise DaemonError(f"{self._where()} sent a malformed reading: {reply}")
            return reading
        error = self._refused("reading", reply)
        if isinstance(error, TransferFailed):
            raise ReadingFailed(
                "reading: no valid reply within 200 ms (none, too short, or a wrong echo byte)",
                error.code,
            )
        raise error

    def update_setting(self, p1: int, p2: int, p3: int, p4: int, p5: Optional[int] = None) -> None:
        """Has zelpd send a setting frame, as Device.update_setting() does.

        Each parameter is a byte, 0..255, else ValueError (TypeError for a
        non-integer) and nothing is sent.  Every client that watches gets
        zelpd's SETTING event.
        """
        given = (p1, p2, p3, p4) if p5 is None else (p1, p2, p3, p4, p5)
        values = [_byte(f"p{i}", value) for i, value in enumerate(given, 1)]
        reply = self._ask({"cmd": "set", "values": values})
        if reply.get("class") == "OK":
            return
        error = self._refused("setting", reply)
        if isinstance(error, TransferFailed) and error.code == 2:
            raise ShortTransfer("setting: the device took only part of it", 2)
        raise error

    def send_command(self, command: bytes, reply_length: int = 0, *, exact: bool = True) -> bytes:
        """Has zelpd send raw bytes and read one reply of up to reply_length
        bytes (0: none), as Device.send_command() does.  Only where zelpd runs
        with --allow-raw; else DaemonError.

        Returns the reply.  A reply of another length raises ShortTransfer
        carrying the bytes that came, unless exact=False, which returns them.
        zelpd makes it one exchange, so a TransferFailed does not tell the
        command that did not go out from the reply that did not come.
        """
        data = bytes(command)
        if not data:
            raise ValueError("zelpd sends a command of one byte or more")
        if not 0 <= reply_length <= _MAX_REPLY:
            raise ValueError(f"reply_length must be 0 to {_MAX_REPLY}")
        reply = self._ask({"cmd": "raw", "hex": data.hex(), "reply": reply_length})
        if reply.get("class") != "RAW":
            raise self._refused("raw command", reply)
        code = reply.get("result")
        try:
            got = bytes.fromhex(str(reply.get("hex", "")))
        except ValueError as exc:
            raise DaemonError(f"{self._where()} sent a malformed reply: {reply}") from exc
        if code == 0:
            return got
        if code == 2 and reply_length > 0:
            if not exact:
                return got
            raise ShortTransfer(
                f"raw command: {len(got)} reply bytes instead of {reply_length}", 2, got
            )
        if code == 2:
            raise ShortTransfer("raw command: the device took only part of it", 2)
        if not self.connected:
            raise NotConnected("raw command: zelpd has no device", code)
        raise TransferFailed(
            "raw command: the command did not go out, or no reply came within 200 ms", code
        )


def _reading(message: dict[str, Any], kind: Type[Reading]) -> Optional[Any]:
    try:
        fields = tuple(int(f) for f in message["fields"])
        value = float(message["value"])
    except (KeyError, TypeError, ValueError):
        return None
    if len(fields) != 5:
        return None
    if kind is TimedReading:
        return TimedReading(fields, value, float(message.get("t", 0.0)))  # type: ignore[arg-type]
    return Reading(fields, value)  # type: ignore[arg-type]
