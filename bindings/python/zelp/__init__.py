"""Python binding of libzelp (ctypes, no compiled parts).

    import zelp

    with zelp.Device(timeout=5) as dev:
        print(dev.serial_number())
        print(dev.model_information(), dev.hw_information())
        print(dev.read_value())

The library is looked for in the environment variable ZELP_LIBRARY, then in
the build directories of the source tree, then on the system (libzelp.so.1).
"""

from __future__ import annotations

from . import _native
from .device import ConnectionEvent, Device, HWInformation, ModelInformation, Reading
from .errors import (
    CallbackError,
    LibraryNotFound,
    NotConnected,
    ReadingFailed,
    ShortTransfer,
    TransferFailed,
    ZelpError,
)

__all__ = [
    "CallbackError",
    "ConnectionEvent",
    "Device",
    "HWInformation",
    "LibraryNotFound",
    "ModelInformation",
    "NotConnected",
    "Reading",
    "ReadingFailed",
    "ShortTransfer",
    "TransferFailed",
    "ZelpError",
    "library_version",
]

__version__ = "1.0.1.1"


def library_version() -> tuple[int, int, int, int]:
    """The version of the loaded libzelp, e.g. (1, 0, 1, 1)."""
    packed = _native.load().ZELPGetVersion()
    return ((packed >> 24) & 0xFF, (packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF)
