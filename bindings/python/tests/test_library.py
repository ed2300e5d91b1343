"""Which libzelp the module loads."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import zelp
from zelp import _native


def test_library_version() -> None:
    assert zelp.library_version() == (1, 0, 1, 1)


def test_environment_variable_alone(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ZELP_LIBRARY", "/nonexistent/libzelp.so.1")
    assert _native.candidates() == ["/nonexistent/libzelp.so.1"]


def _show_library(env: dict[str, str], cwd: Path) -> str:
    program = "import zelp, zelp._native as n; n.load(); print(n._library._name)"
    return subprocess.run([sys.executable, "-c", program], env=env, cwd=cwd, check=True,
                          capture_output=True, text=True).stdout.strip()


def test_installed_module_loads_its_own_library(tmp_path: Path) -> None:
    build = os.environ.get("ZELP_BUILD_DIR")
    cmake = os.environ.get("ZELP_CMAKE", "cmake")
    if not build:
        pytest.skip("ZELP_BUILD_DIR (the build tree to install from) is not set")
    if not os.access(build, os.W_OK):
        pytest.skip(f"cmake --install writes its manifest into {build}, which is not writable")
    prefix = tmp_path / "prefix"
    for component in ("runtime", "python"):
        subprocess.run([cmake, "--install", build, "--prefix", str(prefix), "--component",
                        component], check=True, capture_output=True)
    [module] = prefix.glob("lib/python3/dist-packages/zelp")
    env = {k: v for k, v in os.environ.items() if k not in ("ZELP_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(module.parent)
    loaded = Path(_show_library(env, tmp_path))
    assert loaded.name == "libzelp.so.1"
    assert loaded.parent.resolve().is_relative_to(prefix.resolve())
    # Moved elsewhere together, the pair still finds each other.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    env["PYTHONPATH"] = str(moved / module.relative_to(prefix).parent)
    assert Path(_show_library(env, tmp_path)).resolve().is_relative_to(moved.resolve())
