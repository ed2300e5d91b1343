"""Loading libzelp and declaring its functions for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import os
import threading
from pathlib import Path
from typing import Any, Callable, Optional

from .errors import LibraryNotFound, ZelpError

#: Major version of the library this binding is written for.
SUPPORTED_MAJOR = 1

class TextEnum(str, enum.Enum):
    """An enumeration of the C codes 0, 1, ... (or 1, 2, ...) that prints as its text."""

    def __str__(self) -> str:
        return str(self.value)


#: The connection callback type: void (*)(bool).
CONNECTION_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_bool)


class MODEL_INFORMATION(ctypes.Structure):
    _fields_ = [
        ("chModel1", ctypes.c_ubyte),
        ("chModel2", ctypes.c_ubyte),
        ("chModel3", ctypes.c_ubyte),
        ("chModel4", ctypes.c_ubyte),
        ("nModel5", ctypes.c_int),
        ("nModel6", ctypes.c_int),
    ]


class HW_INFORMATION(ctypes.Structure):
    _fields_ = [
        ("nHW1", ctypes.c_int),
        ("nHW2", ctypes.c_int),
        ("nHW3", ctypes.c_int),
    ]


class ZELP_SEARCH_STATUS(ctypes.Structure):
    _fields_ = [
        ("nResult", ctypes.c_int),
        ("nPort", ctypes.c_int),
        ("nError", ctypes.c_int),
        ("nNodes", ctypes.c_int),
        ("nNoAccess", ctypes.c_int),
        ("nBusy", ctypes.c_int),
        ("nSilent", ctypes.c_int),
        ("nWrongAnswer", ctypes.c_int),
        ("nPasses", ctypes.c_int),
    ]


class ZELP_PORT_INFO(ctypes.Structure):
    _fields_ = [
        ("nPort", ctypes.c_int),
        ("szPath", ctypes.c_char * 32),
        ("nState", ctypes.c_int),
        ("nError", ctypes.c_int),
        ("nHolderPid", ctypes.c_int),
        ("nVendorId", ctypes.c_int),
        ("nProductId", ctypes.c_int),
        ("szManufacturer", ctypes.c_char * 64),
        ("szProduct", ctypes.c_char * 64),
        ("szUsbSerial", ctypes.c_char * 64),
        ("szDeviceSerial", ctypes.c_char * 32),
    ]


# Records with a size (ZELP_SEARCH_DETAILS, ZELP_PORT_DETAILS): the caller
# sets nSize to the size it knows, the library fills no more than that and
# sets nSize to the bytes it filled.  Later versions only append fields.

#: Serial numbers of other devices that ZELP_SEARCH_DETAILS has room for.
SEARCH_SERIALS = 4


class ZELP_SEARCH_DETAILS(ctypes.Structure):
    _fields_ = [
        ("nSize", ctypes.c_int),
        ("Status", ZELP_SEARCH_STATUS),
        ("nHolderKind", ctypes.c_int),
        ("nHolderPid", ctypes.c_int),
        ("nFiltered", ctypes.c_int),
        ("nClosing", ctypes.c_int),
        # Version 2
        ("nOtherSerial", ctypes.c_int),
        ("nOtherSerialPorts", ctypes.c_int * SEARCH_SERIALS),
        ("szOtherSerials", (ctypes.c_char * 32) * SEARCH_SERIALS),
    ]


class ZELP_PORT_DETAILS(ctypes.Structure):
    _fields_ = [
        ("nSize", ctypes.c_int),
        ("Info", ZELP_PORT_INFO),
        ("nHolderKind", ctypes.c_int),
        ("nHolderPid", ctypes.c_int),
    ]


def sized(record_type: Any) -> Any:
    """A new record of a sized type, its nSize set."""
    record = record_type()
    record.nSize = ctypes.sizeof(record_type)
    return record


def filled(record: Any, field: str) -> bool:
    """True when the library filled `field` of a sized record (its nSize covers it)."""
    spec = getattr(type(record), field)
    return bool(record.nSize >= spec.offset + spec.size)


#: ZELPListPorts() flag: ask every free node for its identity.
LIST_PROBE = 1

_IntP = ctypes.POINTER(ctypes.c_int)
_UBytesP = ctypes.POINTER(ctypes.c_ubyte)

# The twelve functions every libzelp 1.x has.  ZELPSendCommand(Ex) have C++
# linkage and are not used: the C-linkage ZELPSendRawCommand(Ex) do the same.
_PROTOTYPES = {
    "ZELPInit": (ctypes.c_bool, [CONNECTION_CALLBACK]),
    "ZELPConnect": (ctypes.c_int, [ctypes.c_int, ctypes.c_uint]),
    "ZELPFree": (None, []),
    "ZELPGetDeviceInformation": (ctypes.c_int, [ctypes.POINTER(MODEL_INFORMATION)]),
    "ZELPGetSerialNumber": (ctypes.c_char_p, []),
    "ZELPGetHWInformation": (ctypes.c_int, [ctypes.POINTER(HW_INFORMATION)]),
    "ZELPUpdateSetting": (ctypes.c_int, [ctypes.c_int] * 4),
    "ZELPUpdateSettingEx": (ctypes.c_int, [ctypes.c_int] * 5),
    "ZELPReadValue": (ctypes.c_int, [_IntP] * 5 + [ctypes.POINTER(ctypes.c_double)]),
    "ZELPGetVersion": (ctypes.c_int, []),
}

# Later additions with C linkage.  A library without them still loads; the
# binding's calls that need one raise ZelpError (see function()).
_EXTENSIONS = {
    "ZELPInitPort": (ctypes.c_bool, [ctypes.c_int, CONNECTION_CALLBACK]),
    "ZELPSendRawCommand": (ctypes.c_int, [_UBytesP, ctypes.c_int, _UBytesP, ctypes.c_int]),
    "ZELPSendRawCommandEx": (ctypes.c_int, [_UBytesP, ctypes.c_int, _UBytesP, _IntP]),
    "ZELPGetSearchStatus": (ctypes.c_int, [ctypes.POINTER(ZELP_SEARCH_STATUS)]),
    "ZELPListPorts": (ctypes.c_int, [ctypes.POINTER(ZELP_PORT_INFO), ctypes.c_int, ctypes.c_int]),
    "ZELPPortFromName": (ctypes.c_int, [ctypes.c_char_p]),
    "ZELPGetSearchDetails": (ctypes.c_int, [ctypes.POINTER(ZELP_SEARCH_DETAILS)]),
    "ZELPListPortDetails": (
        ctypes.c_int, [ctypes.POINTER(ZELP_PORT_DETAILS), ctypes.c_int, ctypes.c_int]),
    "ZELPProbePort": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ZELP_PORT_DETAILS)]),
    "ZELPSetUsbFilter": (ctypes.c_bool, [ctypes.c_char_p]),
    "ZELPSetSerialFilter": (ctypes.c_bool, [ctypes.c_char_p]),
}


def _sanitized(build_dir: Path) -> bool:
    """True for a build made with a sanitizer: the interpreter cannot load it."""
    try:
        return "-fsanitize" in (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return False


def _installed_library() -> Optional[str]:
    """The library installed together with this module, if it is an installed copy.

    `cmake --install` writes _installed.py beside the module with the path of
    libzelp.so.1 relative to the module's folder, so the pair may be moved
    together (DESTDIR, a package, another prefix)."""
    try:
        from . import _installed  # type: ignore[attr-defined]
    except ImportError:
        return None
    here = Path(__file__).resolve().parent
    return os.path.normpath(here / _installed.LIBRARY)


def _build_tree_candidates() -> list[Path]:
    """libzelp.so.1 files of the build directories of this source tree:
    build/default first, then the others, newest first; sanitizer builds are
    left out (builds for other architectures fail to load and are passed over)."""
    root = Path(__file__).resolve().parents[3]
    if not (root / "include" / "zelp.h").is_file():
        return []
    found = [
        p
        for p in (root / "build").glob("*/src/libzelp.so.1")
        if p.exists() and not _sanitized(p.parents[1])
    ]
    return sorted(found, key=lambda p: (p.parents[1].name != "default", -p.stat().st_mtime))


def candidates() -> list[str]:
    """Where the library is looked for, in order.

    1. the path in the environment variable ZELP_LIBRARY (alone: when it
       cannot be loaded nothing else is tried),
    2. the library installed with this module (an installed module only),
    3. the build directories of the source tree this module lives in
       (build/default first, then the newest),
    4. the system's library search path (libzelp.so.1).
    """
    env = os.environ.get("ZELP_LIBRARY")
    if env:
        return [env]
    names: list[str] = []
    installed = _installed_library()
    if installed is not None:
        names.append(installed)
    else:
        names.extend(str(p) for p in _build_tree_candidates())
    found = ctypes.util.find_library("zelp")
    if found:
        names.append(found)
    names.append("libzelp.so.1")
    return list(dict.fromkeys(names))


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        func = getattr(lib, name)
        func.restype = restype
        func.argtypes = argtypes
    for name, (restype, argtypes) in _EXTENSIONS.items():
        try:
            func = getattr(lib, name)
        except AttributeError:
            continue
        func.restype = restype
        func.argtypes = argtypes


def has(lib: ctypes.CDLL, name: str) -> bool:
    """True when this library has the later C-linkage function `name`."""
    return hasattr(lib, name)


def function(lib: ctypes.CDLL, name: str) -> Callable[..., Any]:
    """One of the later C-linkage functions; ZelpError when this library lacks it."""
    try:
        return getattr(lib, name)
    except AttributeError:
        raise ZelpError(
            f"the loaded libzelp ({getattr(lib, '_name', '?')}) has no {name}: "
            "it is older than this binding"
        ) from None


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library once per process and returns it.

    With `path`, only that file is tried (and only on the first call).
    Raises LibraryNotFound when no candidate loads or the library has another
    major version.
    """
    global _library
    with _lock:
        if _library is not None:
            return _library
        errors: list[str] = []
        for name in [path] if path is not None else candidates():
            try:
                lib = ctypes.CDLL(name)
                _declare(lib)
            except (OSError, AttributeError) as exc:
                errors.append(f"{name}: {exc}")
                continue
            major = (lib.ZELPGetVersion() >> 24) & 0xFF
            if major != SUPPORTED_MAJOR:
                errors.append(f"{name}: version {major}.x, this binding needs {SUPPORTED_MAJOR}.x")
                continue
            _library = lib
            return lib
        raise LibraryNotFound(
            "libzelp could not be loaded (set ZELP_LIBRARY to the path of libzelp.so.1):\n  "
            + "\n  ".join(errors)
        )
