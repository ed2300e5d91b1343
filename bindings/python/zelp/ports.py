"""The device nodes: naming a port, and listing them (zelp.list_ports())."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Optional, Union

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


# ZELP_PORT_STATE: the members in order, from 1.
_STATES = dict(enumerate(PortState, 1))


@dataclass(frozen=True)
class PortInfo:
    """One /dev/ttyACM node, in the manner of pyserial's ListPortInfo.

    The USB fields come from sysfs and are None (vid, pid) or "" when the
    node has no USB device behind it.  device_serial is the zelp device's
    serial number text for the states DEVICE and CONNECTED, else "".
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


def _port_info(entry: _native.ZELP_PORT_INFO) -> PortInfo:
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
    )


def list_ports(probe: bool = True, *, library: Optional[str] = None) -> list[PortInfo]:
    """Every /dev/ttyACM node that exists, in ascending order (ZELPListPorts).

    With probe (the default) every free node is asked for its identity, as
    the library's search asks it: up to half a second for each node that does
    not answer.  With probe=False nothing is written to any node; free nodes
    are then PortState.NOT_PROBED.  The node of this process's own connection
    is reported from its identity and not touched.  Do not call it with
    probing from a connection callback.
    """
    lib = _native.load(library)
    list_fn = _native.function(lib, "ZELPListPorts")
    entries = (_native.ZELP_PORT_INFO * (LAST_PORT - FIRST_PORT + 1))()
    count = list_fn(entries, len(entries), _native.LIST_PROBE if probe else 0)
    return [_port_info(entries[i]) for i in range(min(count, len(entries)))]


def port_entry(number: int, *, library: Optional[str] = None) -> Optional[PortInfo]:
    """The listing of one node without probing; None when it does not exist."""
    for info in list_ports(probe=False, library=library):
        if info.port == number:
            return info
    return None
