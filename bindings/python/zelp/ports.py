"""The device nodes: naming a port, and listing them (zelp.list_ports())."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import Iterable, Optional, Union

from . import _native

#: The nodes a search of every node looks at: /dev/ttyACM0 to /dev/ttyACM127.
#: A port given by number may be higher (the kernel has nodes above 127).
FIRST_PORT = 0
LAST_PORT = 127

# A node number is a C int.
_MAX_PORT = 2**31 - 1


class PortState(_native.TextEnum):
    """What ZELPListPorts found on a node; compares equal to its text."""

    DEVICE = "device"  # free, and the zelp device answered
    CONNECTED = "connected"  # this process's own connection
    OTHER = "other"  # free, but no or a wrong answer: another device
    NOT_PROBED = "not-probed"  # free, not asked (list_ports(probe=False))
    BUSY = "busy"  # held by another program (an exclusive lock)
    NO_ACCESS = "no-access"  # exists but cannot be opened (see errno)
    CLOSING = "closing"  # this process's previous connection: its port is still closing
    FILTERED = "filtered"  # not opened: its USB ids are not in the USB filter (usb_ids=)
    NO_CARRIER = "no-carrier"  # this process's device, kept until its carrier is back


# ZELP_PORT_STATE: the members in order, from 1.
_STATES = dict(enumerate(PortState, 1))


class HolderKind(_native.TextEnum):
    """How another program holds a node (ZELP_HOLDER_KIND); compares equal to its text,
    the names of `zelp list --json`."""

    LOCK = "lock"  # an exclusive lock (flock) on its open
    EXCLUSIVE = "exclusive"  # exclusive mode (TIOCEXCL)
    LOCK_FILE = "lock-file"  # a lock file LCK..ttyACMn whose process runs
    OPEN = "open"  # an open without any lock, on a node that gave no answer


# ZELP_HOLDER_KIND: the members in order, from 1 (0 is no holder).
_HOLDER_KINDS = dict(enumerate(HolderKind, 1))


def _process_command(pid: Optional[int]) -> str:
    if not pid:
        return ""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.read().strip()
    except OSError:
        return ""


@dataclass(frozen=True)
class Holder:
    """Another program that holds a node, or has it open without a lock.

    pid is None when the library could not tell (a process this user cannot
    see in /proc); command is its name from /proc/PID/comm, "" unknown.
    """

    kind: HolderKind
    pid: Optional[int]
    command: str = ""

    @property
    def name(self) -> str:
        """"process 1234 (minicom)", as the zelp tool names it; "another program"."""
        if self.pid is None:
            return "another program"
        return f"process {self.pid}" + (f" ({self.command})" if self.command else "")

    def how(self, path: str) -> str:
        """How it holds node `path`: "with a lock file LCK..ttyACM0", as the zelp tool says."""
        return {
            HolderKind.LOCK: "with an exclusive lock (flock)",
            HolderKind.EXCLUSIVE: "in exclusive mode (TIOCEXCL)",
            HolderKind.LOCK_FILE: f"with a lock file LCK..{os.path.basename(path)}",
            HolderKind.OPEN: "open without a lock",
        }[self.kind]


def holder_from(kind: int, pid: int) -> Optional[Holder]:
    """The Holder of a details record's nHolderKind and nHolderPid; None for no holder."""
    holder_kind = _HOLDER_KINDS.get(kind)
    if holder_kind is None:
        return None
    known = pid if pid > 0 else None
    return Holder(holder_kind, known, _process_command(known))


@dataclass(frozen=True)
class PortInfo:
    """One /dev/ttyACM node, in the manner of pyserial's ListPortInfo.

    The USB fields come from sysfs and are None (vid, pid) or "" when the
    node has no USB device behind it.  device_serial is the zelp device's
    serial number text for the states DEVICE and CONNECTED, else "".

    holder is who holds a BUSY node and how (a lock, exclusive mode, a lock
    file), or, for an OTHER node, a process that has it open without a lock
    (HolderKind.OPEN: it may have read the answer); else None.  holder_pid
    is the pid of a BUSY node's holder only, as before.
    """

    device: str  # "/dev/ttyACM0"
    port: int  # 0
    state: PortState
    errno: int  # of the failed open for NO_ACCESS, else 0
    holder_pid: Optional[int]  # BUSY: a process that holds the node, None unknown
    vid: Optional[int]
    pid: Optional[int]
    manufacturer: str
    product: str
    serial_number: str  # the USB serial number string
    device_serial: str
    holder: Optional[Holder] = None

    @property
    def opener(self) -> Optional[Holder]:
        """The process that has an OTHER node open without a lock, None if none."""
        return self.holder if self.holder and self.holder.kind is HolderKind.OPEN else None

    @property
    def name(self) -> str:
        """The node's file name, "ttyACM0"."""
        return os.path.basename(self.device)

    @property
    def error(self) -> str:
        """The text of errno ("Permission denied"), "" when there is none."""
        return os.strerror(self.errno) if self.errno else ""

    @property
    def hwid(self) -> str:
        """"USB VID:PID=1234:5678 SER=..." as pyserial writes it, "n/a" without USB data."""
        if self.vid is None or self.pid is None:
            return "n/a"
        text = f"USB VID:PID={self.vid:04X}:{self.pid:04X}"
        return f"{text} SER={self.serial_number}" if self.serial_number else text

    @property
    def description(self) -> str:
        """The USB product string, else the node's name."""
        return self.product or self.name

    @property
    def serial(self) -> str:
        """The zelp device's serial number text, "" when none answered: the
        text to give Device(serial=...) on this machine."""
        return self.device_serial

    @property
    def is_device(self) -> bool:
        """True when the zelp device is on this node (free or this process's own)."""
        return self.state in (PortState.DEVICE, PortState.CONNECTED)


PortArgument = Union[int, str, "os.PathLike[str]", PortInfo, None]


def port_number(port: PortArgument, *, library: Optional[str] = None) -> int:
    """The node number of a port argument, -1 for "every node".

    Accepted: None, -1 or "any" (every node), a node number (used unchanged:
    nodes above 127 exist), the same number as decimal text ("3"), a node
    path "/dev/ttyACM3" or a symbolic link to one (a udev alias, a
    /dev/serial/by-id entry), or a PortInfo from list_ports().  Text follows
    the library's rule, ZELPPortFromName(), the same as the zelp tool's
    --port: decimal only, no sign but in "-1", no spaces.  ValueError for
    text or a number that names no port, TypeError for another type.
    """
    if port is None:
        return -1
    if isinstance(port, PortInfo):
        return port.port
    if isinstance(port, bool) or not isinstance(port, (int, str, os.PathLike)):
        raise TypeError(
            f"port must be a node number or a /dev/ttyACMn path, not {type(port).__name__}"
        )
    if isinstance(port, int):
        if -1 <= port <= _MAX_PORT:
            return port
        raise ValueError(f"port {port} names no node: give a node number, or -1 for every node")
    text = os.fspath(port)
    number = -2
    if "\0" not in text:
        from_name = _native.function(_native.load(library), "ZELPPortFromName")
        number = from_name(os.fsencode(text))
    if number >= -1:
        return number
    raise ValueError(
        f"port {text!r} names no port: give a node number (decimal), a path /dev/ttyACMn or a "
        "link to one, or 'any' for every node"
    )


def port_path(number: int) -> str:
    return f"/dev/ttyACM{number}"


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def _port_info(entry: _native.ZELP_PORT_INFO, holder: Optional[Holder] = None) -> PortInfo:
    return PortInfo(
        device=_text(entry.szPath) or port_path(entry.nPort),
        port=entry.nPort,
        state=_STATES.get(entry.nState, PortState.OTHER),
        errno=entry.nError,
        holder_pid=entry.nHolderPid if entry.nHolderPid > 0 else None,
        vid=entry.nVendorId if entry.nVendorId >= 0 else None,
        pid=entry.nProductId if entry.nProductId >= 0 else None,
        manufacturer=_text(entry.szManufacturer),
        product=_text(entry.szProduct),
        serial_number=_text(entry.szUsbSerial),
        device_serial=_text(entry.szDeviceSerial),
        holder=holder,
    )


def _port_details(record: _native.ZELP_PORT_DETAILS) -> PortInfo:
    holder = None
    if _native.filled(record, "nHolderPid"):
        holder = holder_from(record.nHolderKind, record.nHolderPid)
    return _port_info(record.Info, holder)


#: What usb_ids= takes: "vvvv:pppp,..." or pairs, as text or as (vendor, product).
UsbIds = Union[str, Iterable[Union[str, "tuple[int, int]"]]]


def usb_ids_text(ids: UsbIds) -> str:
    """The library's form of a USB id list: "1209:0001,1209:0002"."""
    if isinstance(ids, str):
        return ids
    pairs = []
    for pair in ids:
        if isinstance(pair, str):
            pairs.append(pair)
            continue
        vendor, product = pair
        if not all(isinstance(n, int) and 0 <= n <= 0xFFFF for n in (vendor, product)):
            raise ValueError(f"USB ids are numbers 0 to 0xFFFF: got {pair!r}")
        pairs.append(f"{vendor:04x}:{product:04x}")
    return ",".join(pairs)


def set_usb_filter(ids: Optional[UsbIds], *, library: Optional[str] = None) -> None:
    """Lets the library open only nodes of these USB devices (ZELPSetUsbFilter).

    `ids` is "vvvv:pppp" pairs of hex digits separated by commas
    ("1209:0001,1209:0002", any case, no spaces), or an iterable of such
    pairs or of (vendor, product) numbers.  Under a filter, other nodes and
    nodes without USB ids are never opened (opening a CDC-ACM node resets
    many boards); they show as PortState.FILTERED and SearchResult.FILTERED.
    None or "" clears the filter.  It is the library's, for the whole
    process: it stays set after a Device is closed, and the environment
    variable ZELP_USB_IDS sets it when the library is loaded.  ValueError
    for a malformed list, which leaves the filter as it was.
    """
    text = "" if ids is None else usb_ids_text(ids)
    set_filter = _native.function(_native.load(library), "ZELPSetUsbFilter")
    if "\0" in text or not set_filter(text.encode("ascii", errors="replace")):
        raise ValueError(
            f"bad USB id list {text!r}: give vendor:product pairs of four hex digits each, "
            "separated by commas without spaces (at most 64), e.g. '1209:0001,1209:0002'"
        )


def list_ports(
    probe: bool = True, *, usb_ids: Optional[UsbIds] = None, library: Optional[str] = None
) -> list[PortInfo]:
    """Every /dev/ttyACM node that exists, in ascending order (ZELPListPortDetails).

    With probe (the default) every free node is asked for its identity, as
    the library's search asks it: up to half a second for each node that does
    not answer.  With probe=False no node is opened: what is shown comes from
    sysfs, the locks and lock files, and this user's access rights; free
    nodes are then PortState.NOT_PROBED.  The node of this process's own
    connection is reported from its identity and not touched.  With usb_ids
    the library's USB filter is set first (see set_usb_filter(), which it
    stays), so nodes of other ids are FILTERED and never opened.  Do not call
    it with probing from a connection callback.
    """
    lib = _native.load(library)
    if usb_ids is not None:
        set_usb_filter(usb_ids, library=library)
    count_max = LAST_PORT - FIRST_PORT + 1
    flags = _native.LIST_PROBE if probe else 0
    if _native.has(lib, "ZELPListPortDetails"):
        records = (_native.ZELP_PORT_DETAILS * count_max)()
        records[0].nSize = ctypes.sizeof(_native.ZELP_PORT_DETAILS)
        count = lib.ZELPListPortDetails(records, count_max, flags)
        return [_port_details(records[i]) for i in range(min(count, count_max))]
    list_fn = _native.function(lib, "ZELPListPorts")  # a library older than the records
    entries = (_native.ZELP_PORT_INFO * count_max)()
    count = list_fn(entries, count_max, flags)
    return [_port_info(entries[i]) for i in range(min(count, count_max))]


def port_entry(number: int, *, library: Optional[str] = None) -> Optional[PortInfo]:
    """The listing of one node without probing; None when it does not exist."""
    for info in list_ports(probe=False, library=library):
        if info.port == number:
            return info
    return None
