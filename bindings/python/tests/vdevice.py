"""A small virtual zelp device for the binding's tests.

It serves the master side of a pty and shows the slave side as
/dev/ttyACM<n>, a symbolic link that only exists inside the private /dev of
tools/vdev/zelp-ns.  Every chunk read from the master is one request:

    12 55 AA 00 00   identity request -> the identity block (64 bytes)
    14               reading request  -> the reading reply (or nothing)
    00 + 7 bytes     setting frame    -> recorded, no answer
    43               device control   -> no answer
    anything else    raw command      -> whatever raw_handler returns
"""

from __future__ import annotations

import contextlib
import os
import select
import subprocess
import sys
import threading
import tty
from typing import Callable, Iterator, Optional

IDENTITY_REQUEST = bytes([0x12, 0x55, 0xAA, 0x00, 0x00])


def identity_block(model3: int = 0x05, model4: int = 0x11, model6: int = 0x16,
                   model5: int = 0x002A, hw3: int = 0x03, hw1: int = 0x01,
                   hw2: int = 0x02) -> bytes:
    """A valid 64-byte identity block ("TAV" at bytes 5..7)."""
    block = bytearray(range(64))
    block[0:5] = b"\x01\x02\x03\x04\x05"
    block[5:8] = b"TAV"
    block[8] = model3
    block[9] = model4
    block[10] = model6
    block[11] = (model5 >> 8) & 0xFF
    block[12] = model5 & 0xFF
    block[13] = hw3
    block[14] = hw1
    block[15] = hw2
    return bytes(block)


def reading_reply(fields: tuple[int, int, int, int, int] = (1, 2, 3, 4, 5),
                  raw: int = 0x1234, length: int = 27) -> bytes:
    reply = bytearray(length)
    reply[0] = 0x14
    reply[1:6] = bytes(fields)
    reply[25] = (raw >> 8) & 0xFF
    reply[26] = raw & 0xFF
    return bytes(reply)


class VirtualDevice:
    def __init__(self, index: int = 0, identity: Optional[bytes] = None,
                 reading: Optional[bytes] = None, mode: Optional[int] = None) -> None:
        """identity b"" makes a foreign device that never answers; mode is
        given to the node on every plug (None: as the pty comes)."""
        self.index = index
        self.mode = mode
        self.path = f"/dev/ttyACM{index}"
        self.identity = identity if identity is not None else identity_block()
        self.reading: Optional[bytes] = reading if reading is not None else reading_reply()
        self.raw_handler: Callable[[bytes], Optional[bytes]] = lambda request: None
        self.received: list[bytes] = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._master = -1
        self._slave = -1
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    # -- plugging --------------------------------------------------------------

    def plug(self) -> None:
        """Creates a fresh pty and shows it as /dev/ttyACM<index>."""
        assert self._thread is None, "already plugged"
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)  # no echo of answers before the library sets up the line
        self._stop.clear()
        self._thread = threading.Thread(target=self._serve, name=f"vdev{self.index}", daemon=True)
        self._thread.start()
        if self.mode is not None:
            os.chmod(os.ttyname(self._slave), self.mode)
        os.symlink(os.ttyname(self._slave), self.path)

    def unplug(self) -> None:
        """Removes the node and hangs up the line, as a pulled cable does."""
        if self._thread is None:
            return
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self._stop.set()
        self._thread.join()
        self._thread = None
        os.close(self._master)
        os.close(self._slave)
        self._master = self._slave = -1

    # -- what the device saw ---------------------------------------------------

    def wait_for_bytes(self, data: bytes, timeout: float = 5.0) -> None:
        """Waits until `data` has come in (requests written back to back may
        arrive in one chunk)."""
        with self._changed:
            if not self._changed.wait_for(lambda: data in b"".join(self.received), timeout):
                raise TimeoutError(f"the device did not receive {data.hex(' ')}")

    # -- serving ---------------------------------------------------------------

    def _answer(self, request: bytes) -> Optional[bytes]:
        if request == IDENTITY_REQUEST:
            return self.identity
        if request == b"\x14":
            return self.reading
        if (len(request) == 8 and request[0] == 0x00) or request == b"\x43":
            return None
        return self.raw_handler(request)

    def _serve(self) -> None:
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if not ready:
                continue
            try:
                request = os.read(self._master, 4096)
            except OSError:
                continue
            if not request:
                continue
            with self._changed:
                self.received.append(request)
                self._changed.notify_all()
            answer = self._answer(request)
            if answer:
                os.write(self._master, answer)


_HOLDER = """
import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
if sys.argv[2] == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX)
elif sys.argv[2] == "exclusive":
    fcntl.ioctl(fd, termios.TIOCEXCL)
print("locked", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def held(path: str, how: str = "flock") -> Iterator[subprocess.Popen]:
    """Another process that holds `path` until the block ends: with
    flock(LOCK_EX), in exclusive mode (how="exclusive", TIOCEXCL) or open
    without any lock (how="open")."""
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, path, how], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout is not None and holder.stdout.readline() == "locked\n"
        yield holder
    finally:
        holder.kill()
        holder.wait()
