#!/usr/bin/python3
"""A first libzelp program in Python: wait for the device, print its identity
and a few readings, and follow unplug and replug (Ctrl-C ends it).

    /usr/bin/python3 wait_device.py [--port N|PATH] [--serial TEXT]
                                    [--timeout SECONDS] [--connections N]
                                    [--readings N]

While it waits, it says why no device is there each time that changes
(Device(on_waiting=...)).  When no device comes, the exception says why:
zelp.PermissionDenied names the node and the group to join, zelp.PortBusy
the program that holds the node and how, and zelp.NotConnected what the
search saw.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Callable, Optional

import zelp


def show(dev: zelp.Device, readings: int) -> None:
    print("device connected")
    print(f"  serial number: {dev.serial_number()}")
    m = dev.model_information()
    print(f"  model: {m.chModel1}{m.chModel2} {m.chModel3} {m.chModel4} {m.nModel5} {m.nModel6}")
    hw = dev.hw_information()
    print(f"  hardware: {hw.nHW1} {hw.nHW2} {hw.nHW3}")
    for i in range(1, readings + 1):
        try:
            r = dev.read_value()
            fields = " ".join(str(f) for f in r.fields)
            print(f"  reading {i}: value {r.value:.3f} (fields {fields})")
        except zelp.ZelpError as exc:
            print(f"  reading {i}: no reading ({exc})")
        time.sleep(0.2)
    sys.stdout.flush()


def port_argument(text: str) -> int:
    try:
        return zelp.port_number(text)  # the library's rule, as the zelp tool's
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def timeout_argument(text: str) -> Optional[float]:
    """Seconds, or None for "forever"."""
    if text == "forever":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: give seconds or forever") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def count_argument(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


def options(description: str) -> argparse.Namespace:
    """The command line; wait_device_async.py takes the same."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("-p", "--port", type=port_argument, default=-1,
                        help="the node: its number, /dev/ttyACMn or a link to it "
                             "(default: any, every node)")
    parser.add_argument("-s", "--serial", default=None,
                        help="only the device with this serial number, on whichever node "
                             "it is (default: any device)")
    parser.add_argument("-t", "--timeout", type=timeout_argument, default=10.0,
                        help="exit with status 1, saying why, when no device has been "
                             "connected for this long (default 10; 0: do not wait, look once; "
                             "forever: wait until Ctrl-C)")
    parser.add_argument("-c", "--connections", type=count_argument, default=0,
                        help="exit after this many connections (default 0: until Ctrl-C)")
    parser.add_argument("-n", "--readings", type=count_argument, default=3,
                        help="readings to print per connection (default 3)")
    return parser.parse_args()


def say_why(port: int, serial: Optional[str] = None) -> Callable[[zelp.SearchStatus], None]:
    """The Device's on_waiting: says why the device is not there yet, once each
    time what the search saw changes (not once a search pass)."""

    def say(status: zelp.SearchStatus) -> None:
        print(f"waiting for the device: {status.explain(port, serial)}", file=sys.stderr,
              flush=True)

    return say


def main() -> int:
    args = options(__doc__.splitlines()[0])
    wait: Optional[float] = args.timeout

    print("libzelp %d.%d.%d.%d: waiting for the device" % zelp.library_version(), flush=True)
    try:
        with zelp.Device(port=args.port, serial=args.serial, timeout=wait,
                         on_waiting=say_why(args.port, args.serial)) as dev:
            seen = 0
            while True:
                dev.wait_for(True, wait)  # the first one is already queued
                show(dev, args.readings)
                seen += 1
                if args.connections and seen >= args.connections:
                    return 0
                dev.wait_for(False)
                print("device unplugged, waiting for it to come back", flush=True)
    except zelp.NotConnected as exc:
        print(exc, file=sys.stderr)  # what the search saw
        return 1
    except ValueError as exc:  # a serial number no device gives
        print(f"{sys.argv[0]}: {exc}", file=sys.stderr)
        return 2
    except TimeoutError:
        print(f"no device for {wait:g} s", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
