#!/usr/bin/python3
"""libzelp from asyncio: wait for the device, print its identity and a few
readings, and follow unplug and replug while the event loop stays free for
other work (Ctrl-C ends it).

    /usr/bin/python3 wait_device_async.py [--port N|PATH] [--timeout SECONDS]
                                          [--connections N] [--readings N]

wait_device.py written with zelp.AsyncDevice: every call is a coroutine that
the library answers in a worker thread, and a second task prints each
connection report as it comes, from dev.events().
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import Optional

import zelp


async def show(dev: zelp.AsyncDevice, readings: int) -> None:
    print("device connected")
    print(f"  serial number: {await dev.serial_number()}")
    m = await dev.model_information()
    print(f"  model: {m.model1}{m.model2} {m.model3} {m.model4} {m.model5} {m.model6}")
    hw = await dev.hw_information()
    print(f"  hardware: {hw.hw1} {hw.hw2} {hw.hw3}")
    for i in range(1, readings + 1):
        try:
            r = await dev.read_value()
            fields = " ".join(str(f) for f in r.fields)
            print(f"  reading {i}: value {r.value:.3f} (fields {fields})")
        except zelp.ZelpError as exc:
            print(f"  reading {i}: no reading ({exc})")
        await asyncio.sleep(0.2)
    sys.stdout.flush()


async def print_reports(events: zelp.aio.Subscription) -> None:
    # Ends when the device is closed.
    async for event in events:
        state = "connected" if event.connected else "disconnected"
        print(f"  (connection report: {state})", flush=True)


async def follow(port: int, wait: Optional[float], connections: int, readings: int) -> int:
    dev = zelp.AsyncDevice(port=port, timeout=wait)
    # Subscribed before entering: the connection made on entry is the first report.
    reports = asyncio.create_task(print_reports(dev.events()))
    try:
        async with dev:
            seen = 0
            while True:
                await dev.wait_for(True, wait)  # the first one is already in
                await show(dev, readings)
                seen += 1
                if connections and seen >= connections:
                    return 0
                await dev.wait_for(False)
                print("device unplugged, waiting for it to come back", flush=True)
    finally:
        await reports


def port_argument(text: str) -> int:
    try:
        return zelp.port_number(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def count_argument(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-p", "--port", type=port_argument, default=-1,
                        help="the node: 0 to 127 or /dev/ttyACMn (default: every node)")
    parser.add_argument("-t", "--timeout", type=float, default=10,
                        help="exit with status 1, saying why, when no device has been "
                             "connected for this long (default 10; 0: wait for ever)")
    parser.add_argument("-c", "--connections", type=count_argument, default=0,
                        help="exit after this many connections (default 0: until Ctrl-C)")
    parser.add_argument("-n", "--readings", type=count_argument, default=3,
                        help="readings to print per connection (default 3)")
    args = parser.parse_args()
    if args.timeout < 0:
        parser.error("--timeout must not be negative")
    wait: Optional[float] = args.timeout if args.timeout > 0 else None

    print("libzelp %d.%d.%d.%d: waiting for the device" % zelp.library_version(), flush=True)
    try:
        return asyncio.run(follow(args.port, wait, args.connections, args.readings))
    except zelp.NotConnected as exc:
        print(exc, file=sys.stderr)  # what the search saw
        return 1
    except TimeoutError:
        print(f"no device for {args.timeout:g} s", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
