"""Reading through the Python binding beside the same exchange through pyserial
and through plain os.write/poll/os.read, on one virtual device.

Run under tools/vdev's zelp-vdev, which serves the device on /dev/ttyACM0
inside a private /dev:

    zelp-vdev -- /usr/bin/python3 bench/py_bench.py --iterations 2000 --out FILE

Writes a JSON object {name: [microseconds, ...]} and prints the medians.
The three sides alternate iteration by iteration.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import statistics
import sys
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bindings" / "python"))

NODE = "/dev/ttyACM0"
REQUEST = b"\x14"
REPLY_SIZE = 27  # the emulator's reading reply


def decode(reply: bytes) -> float:
    raw = reply[25] * 256 + reply[26]
    return raw / (100.0 if reply[1] in (3, 4) else 1000.0)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--iterations", type=int, default=2000)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    if os.environ.get("ZELP_PRIVATE_DEV") != "1" or not os.path.exists(NODE):
        print("py_bench: no virtual device (run under zelp-vdev)", file=sys.stderr)
        return 77

    import serial  # Debian python3-serial

    import zelp

    samples: dict[str, list[float]] = {"python/zelp.read_value": [], "python/pyserial": [],
                                       "python/os_write_poll_read": []}
    with zelp.Device(port=0, timeout=5) as dev:
        # The binding holds the port; pyserial and the plain exchange open the
        # node a second time.  Only one side talks at a time, so each reply
        # goes to the side that asked (whoever reads first takes it).
        ser = serial.Serial(NODE, 115200, timeout=0.2)
        fd = os.open(NODE, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attrs = termios.tcgetattr(fd)
        poller = select.poll()
        poller.register(fd, select.POLLIN)

        def by_zelp() -> bool:
            dev.read_value()
            return True

        def by_pyserial() -> bool:
            ser.write(REQUEST)
            reply = ser.read(REPLY_SIZE)
            if len(reply) == REPLY_SIZE and reply[0] == 0x14:
                decode(reply)
                return True
            return False

        def by_os() -> bool:
            os.write(fd, REQUEST)
            if not poller.poll(200):
                return False
            reply = os.read(fd, 64)
            if len(reply) >= REPLY_SIZE and reply[0] == 0x14:
                decode(reply)
                return True
            return False

        sides = [("python/zelp.read_value", by_zelp), ("python/pyserial", by_pyserial),
                 ("python/os_write_poll_read", by_os)]
        failures = 0
        for i in range(args.iterations):
            order = sides[i % 3:] + sides[:i % 3]
            for name, fn in order:
                t0 = time.perf_counter_ns()
                ok = fn()
                t1 = time.perf_counter_ns()
                failures += not ok
                samples[name].append((t1 - t0) / 1000.0)
        ser.close()
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        os.close(fd)

    Path(args.out).write_text(json.dumps(samples))
    for name, values in samples.items():
        print(f"{name}: median {statistics.median(values):.1f} us")
    print(f"failures: {failures}")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
