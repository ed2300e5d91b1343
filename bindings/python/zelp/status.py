"""Why no device answered: the library's search status, told as an exception."""

from __future__ import annotations

import ctypes
import dataclasses
import errno as errnos
import grp
import os
import pwd
import stat
from dataclasses import dataclass
from typing import Optional

from . import _native
from .errors import NotConnected, PermissionDenied, PortBusy
from .ports import port_entry, port_path
from .selection import serial_wanted


class SearchResult(_native.TextEnum):
    """What the last search pass found; compares equal to its text."""

    NONE = "none"  # no search pass has ended yet
    FOUND = "found"  # the device answered on `port`
    NO_NODE = "no-node"  # none of the nodes searched exists
    NO_ACCESS = "no-access"  # node `port` exists but could not be opened
    BUSY = "busy"  # node `port` is held by another program
    NO_ANSWER = "no-answer"  # nodes opened, none answered as the device
    CLOSING = "closing"  # node `port` is this process's previous connection, still closing
    FILTERED = "filtered"  # the only nodes were kept off by the USB filter
    OTHER_SERIAL = "other-serial"  # devices answered, none with the serial filter's number


# ZELP_SEARCH_RESULT: the members in order, from 0.
_RESULTS = dict(enumerate(SearchResult))


@dataclass(frozen=True)
class SearchStatus:
    """ZELP_SEARCH_STATUS: what the last finished search pass saw.

    port is the node `result` is about (None when none), errno the error of
    that node's failed open (0 when it did not fail); the counts are of the
    nodes of the pass.  other_serial counts the devices that answered with
    another serial number than the serial filter's, and other_serials names
    the first of them as (node, serial number) pairs.
    """

    result: SearchResult
    port: Optional[int]
    errno: int
    nodes: int
    no_access: int
    busy: int
    silent: int
    wrong_answer: int
    passes: int = 0
    other_serial: int = 0
    other_serials: tuple[tuple[int, str], ...] = ()


def search_status(*, library: Optional[str] = None) -> SearchStatus:
    """What the library's last finished search pass saw (ZELPGetSearchStatus).

    It outlives the pass and the connection: after a failed connect it tells
    why no device was found.
    """
    lib = _native.load(library)
    if hasattr(lib, "ZELPGetSearchDetails"):
        details = _native.sized(_native.ZELP_SEARCH_DETAILS)
        if _native.function(lib, "ZELPGetSearchDetails")(ctypes.byref(details)) == 1:
            return _from_details(details)
    raw = _native.ZELP_SEARCH_STATUS()
    _native.function(lib, "ZELPGetSearchStatus")(ctypes.byref(raw))
    return _from_raw(raw)


def _from_details(details: _native.ZELP_SEARCH_DETAILS) -> SearchStatus:
    status = _from_raw(details.Status)
    if not _native.filled(details, "szOtherSerials"):
        return status
    named = min(details.nOtherSerial, _native.SEARCH_SERIALS)
    return dataclasses.replace(
        status,
        other_serial=details.nOtherSerial,
        other_serials=tuple(
            (details.nOtherSerialPorts[i], details.szOtherSerials[i].value.decode("latin-1"))
            for i in range(named)
        ),
    )


def _from_raw(raw: _native.ZELP_SEARCH_STATUS) -> SearchStatus:
    return SearchStatus(
        result=_RESULTS.get(raw.nResult, SearchResult.NONE),
        port=raw.nPort if raw.nPort >= 0 else None,
        errno=raw.nError,
        nodes=raw.nNodes,
        no_access=raw.nNoAccess,
        busy=raw.nBusy,
        silent=raw.nSilent,
        wrong_answer=raw.nWrongAnswer,
        passes=raw.nPasses,
    )


def _in_group(gid: int) -> bool:
    return gid == os.getegid() or gid in os.getgroups()


def _listed_in_group(entry: grp.struct_group) -> bool:
    """True when the group database makes the user a member (a new login has it)."""
    try:
        user = pwd.getpwuid(os.getuid())
    except KeyError:
        return False
    return user.pw_name in entry.gr_mem or user.pw_gid == entry.gr_gid


def permission_advice(path: str) -> tuple[Optional[str], str]:
    """The group of a node this process may not open, and what to do about it."""
    try:
        info = os.stat(path)
    except OSError:
        return None, ""
    try:
        entry: Optional[grp.struct_group] = grp.getgrgid(info.st_gid)
    except KeyError:
        entry = None
    group = entry.gr_name if entry is not None else str(info.st_gid)
    mode = stat.S_IMODE(info.st_mode)
    if (mode & 0o060) != 0o060 or info.st_gid == 0:
        return group, (
            f"{path} has mode {mode:03o} and group '{group}', so only its owner may use it; "
            'a udev rule should give it a group with read and write access, for example '
            'GROUP="dialout", MODE="0660"'
        )
    if _in_group(info.st_gid):
        return group, (
            f"{path} belongs to group '{group}', which this process has, and still may not "
            f"be opened (mode {mode:03o})"
        )
    if entry is not None and _listed_in_group(entry):
        return group, (
            f"{path} belongs to group '{group}'; you are a member, but this session started "
            f"before you joined it: log in again (or run 'newgrp {group}')"
        )
    return group, (
        f"{path} belongs to group '{group}'; join that group to use the device: "
        f'sudo usermod -aG {group} "$USER", then log out and in again'
    )


def _process_name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def _no_answer_detail(status: SearchStatus) -> str:
    parts = []
    if status.silent:
        parts.append(f"{status.silent} node(s) opened but did not answer the identity request")
    if status.wrong_answer:
        parts.append(f"{status.wrong_answer} node(s) answered, but not as a zelp device")
    return "; ".join(parts) or "no node answered as a zelp device"


def _other_serial_detail(status: SearchStatus, serial: Optional[str]) -> str:
    text = f"no device there has serial number {serial_wanted(serial)}"
    found = [f"{number} on {port_path(node)}" for node, number in status.other_serials]
    more = status.other_serial - len(found)
    if more > 0:
        found.append(f"{more} more")
    if found:
        text += "; found " + (", ".join(found[:-1]) + " and " if len(found) > 1 else "") + found[-1]
    return text


def no_device_error(
    port: int, timeout: float, *, serial: Optional[str] = None, library: Optional[str] = None
) -> NotConnected:
    """The exception that says why no device answered on `port` (-1: any) in `timeout` s.

    PermissionDenied when a node could not be opened for lack of rights,
    PortBusy when one is held by another program, else NotConnected with
    what the search saw (also when the node is this process's previous
    connection, whose port the library is still closing, and when only
    devices with another serial number than `serial`, or ZELP_SERIAL's,
    answered: it names them).
    """
    status = search_status(library=library)
    where = "any /dev/ttyACM node" if port < 0 else port_path(port)
    head = f"no zelp device answered on {where} within {timeout:g} s"
    error: NotConnected
    node = port_path(status.port) if status.port is not None else where
    if status.result is SearchResult.NO_ACCESS:
        if status.errno in (errnos.EACCES, errnos.EPERM):
            group, advice = permission_advice(node)
            message = f"cannot open {node}: {os.strerror(status.errno)}"
            error = PermissionDenied(f"{message}; {advice}" if advice else message, node, group,
                                     status.errno)
        else:
            error = NotConnected(f"{head}: cannot open {node}: {os.strerror(status.errno)}")
    elif status.result is SearchResult.BUSY:
        entry = port_entry(status.port, library=library) if status.port is not None else None
        holder = entry.holder_pid if entry is not None else None
        by = "another program"
        if holder is not None:
            name = _process_name(holder)
            by = f"process {holder}" + (f" ({name})" if name else "")
        error = PortBusy(f"{head}: {node} is in use by {by}, which holds it exclusively",
                         node, holder)
    elif status.result is SearchResult.CLOSING:
        error = NotConnected(
            f"{head}: the previous connection's port {node} is still closing (the library "
            "closes it in the background; try again in a moment)"
        )
    elif status.result is SearchResult.NO_NODE:
        what = f"{where} does not exist" if port >= 0 else "no /dev/ttyACM node exists"
        error = NotConnected(f"{head}: {what} (is the device plugged in?)")
    elif status.result is SearchResult.NO_ANSWER:
        error = NotConnected(f"{head}: {_no_answer_detail(status)}")
    elif status.result is SearchResult.OTHER_SERIAL:
        error = NotConnected(f"{head}: {_other_serial_detail(status, serial)}")
    else:
        error = NotConnected(head)
    error.status = status
    return error
