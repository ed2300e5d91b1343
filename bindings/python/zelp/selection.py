"""Selecting one of several devices by its serial number (ZELPSetSerialFilter)."""

from __future__ import annotations

import os
from typing import Optional

from . import _native


def set_serial_filter(serial: Optional[str], *, library: Optional[str] = None) -> None:
    """Keeps the library to the device whose serial number text is `serial`.

    From the next search on, a connection is made only to a device whose
    serial number (Device.serial_number(), PortInfo.device_serial) is
    exactly this text, on whichever node it is; other devices get the
    identity request and nothing else.  With a chosen port both must match.
    None or "" clears the filter.  The filter is the library's, for the
    whole process: it is kept after a Device is closed (ZELP_SERIAL sets it
    when the library is loaded), and it ends no connection already made.

    ValueError, with the filter left as it was, for a text that no device
    gives on this machine (take it from list_ports() or serial_number()
    here: the text follows the platform's plain char).
    """
    if serial is not None and not isinstance(serial, str):
        raise TypeError(f"serial must be text, not {type(serial).__name__}")
    text = serial or ""
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        raw = b"\0"
    set_filter = _native.function(_native.load(library), "ZELPSetSerialFilter")
    if b"\0" in raw or not set_filter(raw):
        raise ValueError(
            f"serial number {text!r} is not one a zelp device gives: give the text that "
            "list_ports() or serial_number() shows for it (for example 'TAV0517-220042'), "
            "or '' for any device"
        )


def serial_wanted(serial: Optional[str]) -> str:
    """The serial number the library's filter keeps: `serial`, else ZELP_SERIAL."""
    return serial or os.environ.get("ZELP_SERIAL", "")
