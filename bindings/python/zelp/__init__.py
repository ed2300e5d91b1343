"""Python binding of libzelp (ctypes, no compiled parts).

    import zelp

    with zelp.Device(timeout=5) as dev:
        print(dev.serial_number())
        print(dev.model_information(), dev.hw_information())
        print(dev.read_value())

    for port in zelp.list_ports():
        print(port.device, port.state, port.device_serial)

In asyncio programs, zelp.AsyncDevice takes the same arguments and has the
same calls, as coroutines, and events() follows the connection:

    async with zelp.AsyncDevice(timeout=5) as dev:
        print(await dev.read_value())
        async for event in dev.events():
            print(event.connected)

Where zelpd owns the device and shares it, zelp.Client (and its asyncio form
zelp.AsyncClient) has the same calls, asked of the daemon over its socket:

    with zelp.Client() as dev:
        print(dev.serial_number(), dev.read_value())

A port is a node number or a path: zelp.Device(port="/dev/ttyACM0").  With
several devices, pick one by its serial number, on whichever node it is:
zelp.Device(serial="TAV0517-220042").

The library is looked for in the environment variable ZELP_LIBRARY (alone),
then beside an installed module the library installed with it, then in the
build directories of the source tree the module lives in, then on the system
(libzelp.so.1); see zelp._native.candidates().
"""

from __future__ import annotations

from . import _native
from .aio import AsyncDevice
from .aio_client import AsyncClient
from .client import Client, TimedReading
from .device import ConnectionEvent, Device, HWInformation, ModelInformation, Reading
from .errors import (
    CallbackError,
    DaemonError,
    DaemonNotFound,
    LibraryNotFound,
    NotConnected,
    PermissionDenied,
    PortBusy,
    ReadingFailed,
    ShortTransfer,
    TransferFailed,
    ZelpError,
)
from .ports import Holder, HolderKind, PortInfo, PortState, list_ports, port_number, set_usb_filter
from .selection import set_serial_filter
from .status import SearchNews, SearchResult, SearchStatus, search_status

__all__ = [
    "AsyncClient",
    "AsyncDevice",
    "CallbackError",
    "Client",
    "ConnectionEvent",
    "DaemonError",
    "DaemonNotFound",
    "Device",
    "HWInformation",
    "Holder",
    "HolderKind",
    "LibraryNotFound",
    "ModelInformation",
    "NotConnected",
    "PermissionDenied",
    "PortBusy",
    "PortInfo",
    "PortState",
    "Reading",
    "ReadingFailed",
    "SearchNews",
    "SearchResult",
    "SearchStatus",
    "ShortTransfer",
    "TimedReading",
    "TransferFailed",
    "ZelpError",
    "library_version",
    "list_ports",
    "port_number",
    "search_status",
    "set_serial_filter",
    "set_usb_filter",
]

__version__ = "1.0.1.1"


def library_version() -> tuple[int, int, int, int]:
    """The version of the loaded libzelp, e.g. (1, 0, 1, 1)."""
    packed = _native.load().ZELPGetVersion()
    return ((packed >> 24) & 0xFF, (packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF)
