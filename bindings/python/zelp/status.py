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
from .ports import Holder, HolderKind, holder_from, port_entry, port_path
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
    FILTERED = "filtered"  # the only nodes were kept off by the USB filter (`port`: the first)
    OTHER_SERIAL = "other-serial"  # devices answered, none with the serial filter's number
    NO_CARRIER = "no-carrier"  # node `port` is this process's device, kept until its carrier is back


# ZELP_SEARCH_RESULT: the members in order, from 0.
_RESULTS = dict(enumerate(SearchResult))


@dataclass(frozen=True)
class SearchStatus:
    """ZELP_SEARCH_STATUS: what the last finished search pass saw.

    port is the node `result` is about (None when none), errno the error of
    that node's failed open (0 when it did not fail); the counts are of the
    nodes of the pass.  holder is who holds a BUSY node and how, or, for
    NO_ANSWER, a process that has the node open without a lock (it may have
    read the answer); else None.  filtered counts the nodes the USB filter
    kept the search off, closing those passed over because this process's
    own close of them was still under way.  other_serial counts the devices
    that answered with another serial number than the serial filter's, and
    other_serials names the first of them as (node, serial number) pairs.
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
    holder: Optional[Holder] = None
    filtered: int = 0
    closing: int = 0
    other_serial: int = 0
    other_serials: tuple[tuple[int, str], ...] = ()

    def explain(self, port: int = -1, serial: Optional[str] = None) -> str:
        """Why this pass found no device, in the words of the zelp tool's reasons:
        "/dev/ttyACM0 is in use by process 4242 (minicom), which holds it with
        a lock file LCK..ttyACM0"; "" when it found the device or none ended
        yet.  `port` is the node searched (-1: every node), `serial` the
        serial number the filter was given (None: ZELP_SERIAL's)."""
        return _explain(self, port, serial)


def search_status(*, library: Optional[str] = None) -> SearchStatus:
    """What the library's last finished search pass saw (ZELPGetSearchDetails,
    or ZELPGetSearchStatus from a library older than it).

    It outlives the pass and the connection: after a failed connect it tells
    why no device was found.
    """
    lib = _native.load(library)
    if _native.has(lib, "ZELPGetSearchDetails"):
        details = _native.sized(_native.ZELP_SEARCH_DETAILS)
        if lib.ZELPGetSearchDetails(ctypes.byref(details)) == 1:
            return _from_details(details)
    raw = _native.ZELP_SEARCH_STATUS()
    _native.function(lib, "ZELPGetSearchStatus")(ctypes.byref(raw))
    return _from_raw(raw)


def _from_details(details: _native.ZELP_SEARCH_DETAILS) -> SearchStatus:
    status = _from_raw(details.Status)
    extra: dict[str, object] = {}
    if _native.filled(details, "nHolderPid"):
        extra["holder"] = holder_from(details.nHolderKind, details.nHolderPid)
    if _native.filled(details, "nFiltered"):
        extra["filtered"] = details.nFiltered
    if _native.filled(details, "nClosing"):
        extra["closing"] = details.nClosing
    if _native.filled(details, "szOtherSerials"):
        named = min(details.nOtherSerial, _native.SEARCH_SERIALS)
        extra["other_serial"] = details.nOtherSerial
        extra["other_serials"] = tuple(
            (details.nOtherSerialPorts[i], details.szOtherSerials[i].value.decode("latin-1"))
            for i in range(named)
        )
    return dataclasses.replace(status, **extra)  # type: ignore[arg-type]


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


def _no_answer_detail(status: SearchStatus) -> str:
    parts = []
    if status.silent:
        parts.append(f"{status.silent} node(s) opened but did not answer the identity request")
    if status.wrong_answer:
        parts.append(f"{status.wrong_answer} node(s) answered, but not as a zelp device")
    if status.filtered:
        parts.append(f"{status.filtered} node(s) kept off by the USB filter")
    return "; ".join(parts) or "no node answered as a zelp device"


def _other_serial_detail(status: SearchStatus, serial: Optional[str]) -> str:
    wanted = serial_wanted(serial)
    text = (f"no device there has serial number {wanted}" if wanted
            else "no device there has the serial filter's serial number")
    found = [f"{number} on {port_path(node)}" for node, number in status.other_serials]
    more = status.other_serial - len(found)
    if more > 0:
        found.append(f"{more} more")
    if found:
        text += "; found " + (", ".join(found[:-1]) + " and " if len(found) > 1 else "") + found[-1]
    return text


def busy_text(path: str, holder: Optional[Holder]) -> str:
    """"/dev/ttyACM0 is in use by process 4242 (minicom), which holds it with a
    lock file LCK..ttyACM0", as the zelp tool says it."""
    if holder is None:
        return f"{path} is in use by another program, which holds it"
    text = f"{path} is in use by {holder.name}, which holds it {holder.how(path)}"
    if holder.command == "zelpd":
        text += ("; zelpd shares the device: ask it with zelp.Client() (the zelp tool: "
                 "--daemon)")
    return text


def _explain(status: SearchStatus, port: int, serial: Optional[str] = None) -> str:
    where = "any /dev/ttyACM node" if port < 0 else port_path(port)
    node = port_path(status.port) if status.port is not None else where
    result = status.result
    if result is SearchResult.NO_ACCESS:
        message = f"cannot open {node}: {os.strerror(status.errno)}"
        if status.errno in (errnos.EACCES, errnos.EPERM):
            advice = permission_advice(node)[1]
            return f"{message}; {advice}" if advice else message
        return message
    if result is SearchResult.BUSY:
        return busy_text(node, status.holder)
    if result is SearchResult.CLOSING:
        return (f"the previous connection's port {node} is still closing (the library "
                "closes it in the background; try again in a moment)")
    if result is SearchResult.FILTERED:
        return (f"the USB filter keeps every node off ({status.filtered} node(s) with other "
                "USB ids or none; see usb_ids= and ZELP_USB_IDS)")
    if result is SearchResult.OTHER_SERIAL:
        return _other_serial_detail(status, serial)
    if result is SearchResult.NO_CARRIER:
        return (f"the device on {node} has closed its side (its carrier dropped); the node is "
                "kept and the device is probed the moment it opens its side again")
    if result is SearchResult.NO_NODE:
        what = f"{where} does not exist" if port >= 0 else "no /dev/ttyACM node exists"
        return f"{what} (is the device plugged in?)"
    if result is SearchResult.NO_ANSWER:
        holder = status.holder
        if holder is not None and holder.kind is HolderKind.OPEN:
            return (f"{node} gave no answer while {holder.name} has it open without a lock "
                    f"and may have read the answer ({_no_answer_detail(status)})")
        return _no_answer_detail(status)
    return ""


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
    node = port_path(status.port) if status.port is not None else where
    error: NotConnected
    if status.result is SearchResult.NO_ACCESS and status.errno in (errnos.EACCES, errnos.EPERM):
        error = PermissionDenied(status.explain(port), node, permission_advice(node)[0],
                                 status.errno)
    elif status.result is SearchResult.BUSY:
        if status.holder is None and status.port is not None:
            # A library older than the details record: the listing names the holder.
            entry = port_entry(status.port, library=library)
            if entry is not None and entry.holder is not None:
                status = dataclasses.replace(status, holder=entry.holder)
            elif entry is not None and entry.holder_pid is not None:
                status = dataclasses.replace(status, holder=holder_from(1, entry.holder_pid))
        holder = status.holder
        error = PortBusy(f"{head}: {status.explain(port)}", node,
                         holder.pid if holder is not None else None, holder)
    else:
        reason = status.explain(port, serial)
        error = NotConnected(f"{head}: {reason}" if reason else head)
    error.status = status
    return error


class SearchNews:
    """What the search saw, each time it is new: for a program that says why
    it is still waiting, once per change rather than once per search pass.

    news() returns the status of the last pass when that pass ended after
    the construction (or the last restart()), did not find the device, and
    saw something else than the last status news() returned; else None.
    """

    def __init__(self, *, library: Optional[str] = None) -> None:
        self._library = library
        self._passes = 0
        self._seen: Optional[tuple[object, ...]] = None
        self.restart()

    def restart(self) -> None:
        """Counts only passes from now on, and tells the next one even if it is the same."""
        self._passes = search_status(library=self._library).passes
        self._seen = None

    def news(self) -> Optional[SearchStatus]:
        status = search_status(library=self._library)
        if status.passes == self._passes or status.result in (SearchResult.NONE,
                                                              SearchResult.FOUND):
            return None
        self._passes = status.passes
        # The holder's command is read from /proc: one that has gone has none,
        # which is not news.
        holder = status.holder
        seen = (dataclasses.replace(status, passes=0, holder=None),
                holder.kind if holder else None, holder.pid if holder else None)
        if seen == self._seen:
            return None
        self._seen = seen
        return status
