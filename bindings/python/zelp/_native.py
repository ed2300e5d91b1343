"""Loading libzelp and declaring its functions for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Optional

from .errors import LibraryNotFound

#: Major version of the library this binding is written for.
SUPPORTED_MAJOR = 1

#: C++ symbol of ZELPSendCommandEx(unsigned char*, int, unsigned char*, int*).
SEND_COMMAND_EX_SYMBOL = "_Z17ZELPSendCommandExPhiS_Pi"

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


_IntP = ctypes.POINTER(ctypes.c_int)
_UBytesP = ctypes.POINTER(ctypes.c_ubyte)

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


def _sanitized(build_dir: Path) -> bool:
    """True for a build made with a sanitizer: the interpreter cannot load it."""
    try:
        return "-fsanitize" in (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return False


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

    1. the path in the environment variable ZELP_LIBRARY,
    2. the newest build directory of the source tree this package lives in,
    3. the system's library search path (libzelp.so.1).
    """
    names: list[str] = []
    env = os.environ.get("ZELP_LIBRARY")
    if env:
        names.append(env)
    names.extend(str(p) for p in _build_tree_candidates())
    found = ctypes.util.find_library("zelp")
    if found:
        names.append(found)
    names.append("libzelp.so.1")
    return names


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        func = getattr(lib, name)
        func.restype = restype
        func.argtypes = argtypes
    try:
        ex = getattr(lib, SEND_COMMAND_EX_SYMBOL)
    except AttributeError:
        return
    ex.restype = ctypes.c_int
    ex.argtypes = [_UBytesP, ctypes.c_int, _UBytesP, _IntP]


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
        env_given = path is not None or bool(os.environ.get("ZELP_LIBRARY"))
        for name in [path] if path is not None else candidates():
            try:
                lib = ctypes.CDLL(name)
                _declare(lib)
            except (OSError, AttributeError) as exc:
                errors.append(f"{name}: {exc}")
                if env_given:
                    break  # an explicit choice must not fall back silently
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
