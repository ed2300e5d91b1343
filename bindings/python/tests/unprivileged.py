"""Running a piece of the binding in a process that may not override file modes.

Inside zelp-ns the tests run as root (or as root of a user namespace), and
root opens any node whatever its mode.  To see a node that cannot be opened,
the code runs in a child that has no such power: as the user nobody when the
tests run as the machine's root, else in a new user namespace with no user
mapped, where the files of the outer namespace are "others'" files.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

import zelp
from zelp import _native

BINDING = Path(zelp.__file__).resolve().parent


def _initial_user_namespace() -> bool:
    try:
        return Path("/proc/self/uid_map").read_text().split() == ["0", "0", "4294967295"]
    except OSError:
        return False


def _prefix() -> tuple[Optional[list[str]], str]:
    """The command words that drop the power, or None and why not."""
    if os.geteuid() != 0:
        return [], ""
    if _initial_user_namespace():
        if shutil.which("setpriv") is None:
            return None, "setpriv (util-linux) is missing"
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], ""
    if shutil.which("unshare") is None:
        return None, "unshare (util-linux) is missing"
    probe = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, f"no nested user namespace here: {probe.stderr.strip()}"
    return ["unshare", "--user"], ""


def unavailable_reason() -> str:
    """"" when run() works here, else why it does not."""
    return _prefix()[1]


def run(script: str, timeout: float = 120) -> Any:
    """Runs `script` (Python that binds `result`) unprivileged; returns `result`.

    The child gets a world-readable copy of the binding and of the loaded
    library, so a build tree in a private folder works too.
    """
    prefix, reason = _prefix()
    if prefix is None:
        raise RuntimeError(reason)
    work = Path(tempfile.mkdtemp(prefix="zelp-unprivileged-"))
    try:
        work.chmod(0o755)
        shutil.copytree(BINDING, work / "zelp", ignore=shutil.ignore_patterns("__pycache__"))
        library = work / "libzelp.so.1"
        shutil.copyfile(_native.load()._name, library)
        for path in [work / "zelp", library, *(work / "zelp").iterdir()]:
            path.chmod(0o755)
        program = f"import json, zelp\n{script}\nprint(json.dumps(result))\n"
        env = dict(os.environ, PYTHONPATH=str(work), ZELP_LIBRARY=str(library),
                   PYTHONDONTWRITEBYTECODE="1")
        child = subprocess.run([*prefix, sys.executable, "-c", program], cwd=work, env=env,
                               capture_output=True, text=True, timeout=timeout)
        if child.returncode != 0:
            raise AssertionError(f"unprivileged child failed ({child.returncode}):\n"
                                 f"{child.stdout}\n{child.stderr}")
        return json.loads(child.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(work, ignore_errors=True)
