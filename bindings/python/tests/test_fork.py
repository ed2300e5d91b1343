"""os.fork() with the binding loaded: the child's sys.exit() returns at once,
and the child may open a Device of its own.

Each case runs in an interpreter of its own, so that the child's sys.exit()
ends the child there and not inside pytest.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest

from conftest import CONNECT_TIMEOUT
from vdevice import VirtualDevice

# exit() of a forked child runs the library's static destructors; they must
# not wait for threads that stayed with the parent.  A wait for them would
# last for ever (the run says "hung") or at least until their next look, a
# search pause of 1 s; the bound sits below that with room for a loaded
# machine, where a fork and exit of the interpreter alone can take 250 ms.
EXIT_WITHIN = 0.9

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


CHILD_OPENS = """
import os, sys
import zelp

timeout = float(sys.argv[1])
with zelp.Device(port=0, timeout=timeout) as dev:
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with zelp.Device(port=1, timeout=timeout) as mine:
                code = 0 if mine.read_value().fields == (1, 2, 3, 4, 5) else 3
        except BaseException as exc:
            print(f"child: {exc!r}", flush=True)
            code = 2
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    ok = dev.read_value() is not None
print(os.waitstatus_to_exitcode(status), int(ok))
"""


def test_child_opens_a_device_of_its_own(nodes: Callable[..., VirtualDevice]) -> None:
    nodes(0)
    nodes(1)
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", CHILD_OPENS, str(CONNECT_TIMEOUT)],
                          capture_output=True, text=True, timeout=120, env=env, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split()[-2:] == ["0", "1"], done.stdout + done.stderr
