#!/usr/bin/python3
"""libzelp from asyncio: wait for the device, print its identity and a few
readings, and follow unplug and replug while the event loop stays free for
other work (Ctrl-C ends it).

    /usr/bin/python3 wait_device_async.py [--port N|PATH] [--timeout SECONDS]
                                          [--connections N] [--readings N]

wait_device.py written with zelp.AsyncDevice, with its options: every call
is a coroutine that the library answers in a worker thread, and a second
task prints each connection report as it comes, from dev.events().
"""

from __future__ import annotations

import asyncio
import sys
from typing import Optional

import zelp
from wait_device import options, say_why  # the same command line, the same notes


async def show(dev: zelp.AsyncDevice, readings: int) -> None:
    print("device connected")
    print(f"  serial number: {await dev.serial_number()}")
    m = await dev.model_information()
    print(f"  model: {m.chModel1}{m.chModel2} {m.chModel3} {m.chModel4} {m.nModel5} {m.nModel6}")
    hw = await dev.hw_information()
    print(f"  hardware: {hw.nHW1} {hw.nHW2} {hw.nHW3}")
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


async def follow(port: int, serial: Optional[str], wait: Optional[float], connections: int,
                 readings: int) -> int:
    # While entering waits, it says why the device is not there yet.
    dev = zelp.AsyncDevice(port=port, serial=serial, timeout=wait,
                           on_waiting=say_why(port, serial))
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


def main() -> int:
    args = options(__doc__.splitlines()[0])
    wait: Optional[float] = args.timeout

    print("libzelp %d.%d.%d.%d: waiting for the device" % zelp.library_version(), flush=True)
    try:
        return asyncio.run(follow(args.port, args.serial, wait, args.connections, args.readings))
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
