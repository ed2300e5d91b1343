"""os.fork() with the binding loaded: the child's sys.exit() returns at once.

Each case runs in an interpreter of its own, so that the child's sys.exit()
ends the child there and not inside pytest.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CONNECT_TIMEOUT
from vdevice import VirtualDevice

# exit() of a forked child runs the library's static destructors; they must
# not wait for threads that stayed with the parent.
EXIT_WITHIN = 0.1

PROGRAM = """
import os, sys, time
import zelp

connect = sys.argv[1] == "connected"
dev = zelp.Device(port=0, timeout=float(sys.argv[2]))  # loads the library
if connect:
    dev.open()
sys.stdout.flush()
start = time.monotonic()
pid = os.fork()
if pid == 0:
    sys.exit(0)
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        break
    if time.monotonic() - start > 10:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("hung")
        sys.exit(1)
    time.sleep(0.001)
took = time.monotonic() - start
ok = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
if connect:
    ok = ok and dev.read_value() is not None
    dev.close()
print(f"{took:.4f} {int(ok)}")
"""


def run(case: str) -> float:
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", PROGRAM, case, str(CONNECT_TIMEOUT)],
                          capture_output=True, text=True, timeout=120, env=env, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    took, ok = done.stdout.split()
    assert ok == "1", "the child failed, or the parent's connection broke"
    return float(took)


def test_child_exits_at_once_with_the_library_loaded() -> None:
    assert run("loaded") < EXIT_WITHIN


@pytest.mark.usefixtures("plugged")
def test_child_exits_at_once_while_the_parent_is_connected() -> None:
    assert run("connected") < EXIT_WITHIN
