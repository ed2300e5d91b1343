"""Fixtures: the binding from this source tree and a virtual device."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # bindings/python
sys.path.insert(0, str(Path(__file__).resolve().parent))

from vdevice import VirtualDevice  # noqa: E402

PRIVATE_DEV = os.environ.get("ZELP_PRIVATE_DEV") == "1"

# Generous bounds: an unplug is noticed within about 3 s and a search pass
# takes about a second; loaded or emulated machines are much slower.
EVENT_TIMEOUT = 30.0
CONNECT_TIMEOUT = 20.0


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if PRIVATE_DEV:
        return
    skip = pytest.mark.skip(reason="no private /dev (run through tools/vdev/zelp-ns)")
    for item in items:
        if {"device", "plugged", "nodes"} & set(item.fixturenames):
            item.add_marker(skip)


@pytest.fixture
def device() -> Iterator[VirtualDevice]:
    """A virtual device on /dev/ttyACM0, not plugged in yet."""
    dev = VirtualDevice(0)
    try:
        yield dev
    finally:
        dev.unplug()


@pytest.fixture
def plugged(device: VirtualDevice) -> VirtualDevice:
    device.plug()
    return device


@pytest.fixture
def nodes() -> Iterator[Callable[..., VirtualDevice]]:
    """Plugs in virtual devices: nodes(index, **VirtualDevice options); all
    are unplugged at the end."""
    made: list[VirtualDevice] = []

    def plug(index: int, **options: object) -> VirtualDevice:
        dev = VirtualDevice(index, **options)  # type: ignore[arg-type]
        made.append(dev)
        dev.plug()
        return dev

    try:
        yield plug
    finally:
        for dev in made:
            dev.unplug()
