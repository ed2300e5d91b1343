#!/usr/bin/env python3
"""A first libzelp program in Python: wait for the device, print its identity
and a few readings, and follow unplug and replug (Ctrl-C ends it).

    python3 wait_device.py [--wait SECONDS] [--readings N] [--connections N]
"""

from __future__ import annotations

import argparse
import sys
import time

import zelp


def show(dev: zelp.Device, readings: int) -> None:
    print("device connected")
    print(f"  serial number: {dev.serial_number()}")
    m = dev.model_information()
    print(f"  model: {m.model1}{m.model2} {m.model3} {m.model4} {m.model5} {m.model6}")
    hw = dev.hw_information()
    print(f"  hardware: {hw.hw1} {hw.hw2} {hw.hw3}")
    for i in range(1, readings + 1):
        try:
            r = dev.read_value()
            fields = " ".join(str(f) for f in r.fields)
            print(f"  reading {i}: value {r.value:.3f} (fields {fields})")
        except zelp.ZelpError as exc:
            print(f"  reading {i}: {exc}")
        time.sleep(0.2)
    sys.stdout.flush()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wait", type=float, default=10, help="seconds to wait for the device")
    parser.add_argument("--readings", type=int, default=3, help="readings per connection")
    parser.add_argument("--connections", type=int, default=0,
                        help="exit after this many connections (default: until Ctrl-C)")
    args = parser.parse_args()

    print("libzelp %d.%d.%d.%d: waiting for the device" % zelp.library_version(), flush=True)
    try:
        with zelp.Device(timeout=args.wait) as dev:
            seen = 0
            while True:
                dev.wait_for(True)  # the first one is already queued
                show(dev, args.readings)
                seen += 1
                if args.connections and seen >= args.connections:
                    return 0
                dev.wait_for(False)
                print("device unplugged, waiting for it to come back", flush=True)
    except zelp.NotConnected as exc:
        print(exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
