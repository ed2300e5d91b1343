"""Runs an example program against a virtual device, unplugs and replugs it.

    replug.py [--vdevice DIR] -- PROGRAM [ARGS...]

The program must print "serial number: TAV0517-220042" and "reading 3:" for
each connection and "unplugged" after the unplug, and exit with status 0
after its second connection.  Exits 77 (skipped) outside the private /dev of
tools/vdev/zelp-ns.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

SKIP = 77
TIMEOUT = 60.0  # per step; generous for loaded and emulated machines


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--vdevice", default=str(Path(__file__).resolve().parents[2]
                                                 / "bindings" / "python" / "tests"))
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if os.environ.get("ZELP_PRIVATE_DEV") != "1":
        print("no private /dev (run through tools/vdev/zelp-ns); skipping", file=sys.stderr)
        return SKIP
    sys.path.insert(0, args.vdevice)
    from vdevice import VirtualDevice

    device = VirtualDevice(0)
    device.plug()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    lines: list[str] = []
    changed = threading.Condition()

    def reader() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            sys.stdout.write(line)
            with changed:
                lines.append(line)
                changed.notify_all()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()

    def wait(text: str, count: int) -> None:
        with changed:
            if not changed.wait_for(lambda: sum(text in l for l in lines) >= count, TIMEOUT):
                proc.kill()
                raise SystemExit(f"FAIL: no {count}x {text!r} within {TIMEOUT:g} s")

    try:
        wait("serial number: TAV0517-220042", 1)
        wait("reading 3:", 1)
        device.unplug()
        wait("unplugged", 1)
        device.plug()
        wait("serial number: TAV0517-220042", 2)
        wait("reading 3:", 2)
        status = proc.wait(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
        device.unplug()
    thread.join(timeout=5)
    if status != 0:
        print(f"FAIL: exit status {status}", file=sys.stderr)
        return 1
    if any("no reading" in l for l in lines):
        print("FAIL: a reading failed while the device was connected", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
