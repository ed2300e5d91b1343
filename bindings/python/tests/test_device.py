"""The binding against a virtual device in the private /dev."""

from __future__ import annotations

import dataclasses
import json
import os
import queue
import subprocess
import threading
from pathlib import Path

import pytest

import zelp
from conftest import CONNECT_TIMEOUT, EVENT_TIMEOUT
from vdevice import VirtualDevice, identity_block, reading_reply


def test_no_device_raises_not_connected(device: VirtualDevice) -> None:
    with pytest.raises(zelp.NotConnected, match="/dev/ttyACM0"):
        with zelp.Device(port=0, timeout=0.3):
            pass
    # The failed attempt released the library: a later Device can connect.
    device.plug()
    with zelp.Device(port=0, timeout=CONNECT_TIMEOUT) as dev:
        assert dev.connected


@pytest.mark.parametrize(
    "block, model, hw, serial",
    [
        (identity_block(), zelp.ModelInformation("A", "V", 5, 17, 42, 22),
         zelp.HWInformation(1, 2, 3), "TAV0517-220042"),
        # 16-bit big-endian model5, byte 11 high; bytes above 0x7F stay unsigned.
        (identity_block(model3=0x12, model4=0x34, model6=0xFF, model5=0xFFFF,
                        hw3=0xFE, hw1=0x80, hw2=0x00),
         zelp.ModelInformation("A", "V", 0x12, 0x34, 65535, 255),
         zelp.HWInformation(0x80, 0x00, 0xFE), "TAV1852-25565535"),
    ],
    ids=["default", "extremes"],
)
def test_identity_records(device: VirtualDevice, block: bytes, model: zelp.ModelInformation,
                          hw: zelp.HWInformation, serial: str) -> None:
    device.identity = block
    device.plug()
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        assert dev.model_information() == model
        assert dev.hw_information() == hw
        assert dev.serial_number() == serial


@pytest.mark.parametrize(
    "reply, reading",
    [
        (reading_reply((1, 2, 3, 4, 5), 0x1234), zelp.Reading((1, 2, 3, 4, 5), 4.66)),
        (reading_reply((3, 0, 0, 0, 255), 0x1234), zelp.Reading((3, 0, 0, 0, 255), 46.6)),
        (reading_reply((4, 9, 9, 9, 9), 65535, length=64), zelp.Reading((4, 9, 9, 9, 9), 655.35)),
    ],
    ids=["per-mille", "percent-3", "percent-4-long"],
)
def test_read_value(device: VirtualDevice, reply: bytes, reading: zelp.Reading) -> None:
    device.reading = reply
    device.plug()
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        got = dev.read_value()
        assert got.fields == reading.fields
        assert got.value == pytest.approx(reading.value)


@pytest.mark.parametrize(
    "reply", [None, reading_reply()[:26], b"\x15" + reading_reply()[1:]],
    ids=["silent", "short", "wrong-echo"])
def test_read_value_without_valid_reply(device: VirtualDevice, reply: bytes) -> None:
    device.reading = reply
    device.plug()
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        with pytest.raises(zelp.ReadingFailed):
            dev.read_value()


def test_settings_frames(plugged: VirtualDevice) -> None:
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        dev.update_setting(1, 2, 3, 4)
        dev.update_setting(0xFF, 0, 255, 7, 9)
        plugged.wait_for_bytes(bytes([0, 1, 2, 3, 4, 0, 1, 0, 0, 0xFF, 0, 0xFF, 7, 9, 1, 0]))


@pytest.mark.parametrize(
    "params, error",
    [
        ((256, 0, 0, 0), ValueError),
        ((0, -1, 0, 0), ValueError),
        ((0, 0, 0x1FF, 0), ValueError),
        ((0, 0, 0, 1 << 40), ValueError),
        ((0, 0, 0, 0, 256), ValueError),
        ((0, 0, 0, 0, -256), ValueError),
        ((1.0, 0, 0, 0), TypeError),
        ((0, 0, 0, "1"), TypeError),
    ],
    ids=["p1-256", "p2-negative", "p3-0x1FF", "p4-huge", "p5-256", "p5-negative", "float",
         "text"],
)
def test_setting_values_outside_a_byte_are_refused(plugged: VirtualDevice, params: tuple,
                                                   error: type) -> None:
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        with pytest.raises(error, match="p[1-5]|integer"):
            dev.update_setting(*params)
        # Nothing went out: the next frame is the first the device sees.
        dev.update_setting(9, 8, 7, 6)
        plugged.wait_for_bytes(bytes([0, 9, 8, 7, 6, 0, 1, 0]))
        # Every setting frame ends with 01 00, and no other request holds it.
        assert b"".join(plugged.received).count(b"\x01\x00") == 1


def test_raw_commands(plugged: VirtualDevice) -> None:
    plugged.raw_handler = lambda request: request[::-1]
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        assert dev.send_command(b"\x30\x31\x32", 3) == b"\x32\x31\x30"
        with pytest.raises(zelp.ShortTransfer) as info:
            dev.send_command(b"\x40\x41", 5)
        assert info.value.reply == b"\x41\x40"
        assert info.value.code == 2
        assert dev.send_command(b"\x50\x51", 4, exact=False) == b"\x51\x50"
        # No reply asked for: the command goes out, nothing is read.
        plugged.raw_handler = lambda request: None
        assert dev.send_command(b"\x60") == b""
        plugged.wait_for_bytes(b"\x60")
        # The command went out; what failed is the reply.
        with pytest.raises(zelp.TransferFailed, match="no reply") as failed:
            dev.send_command(b"\x99", 4)
        assert failed.value.code == 1
        plugged.wait_for_bytes(b"\x99")


def test_unplug_and_replug_events(plugged: VirtualDevice) -> None:
    seen: "queue.Queue[tuple[bool, str]]" = queue.Queue()

    def on_connection(event: zelp.ConnectionEvent) -> None:
        seen.put((event.connected, threading.current_thread().name))

    with zelp.Device(timeout=CONNECT_TIMEOUT, on_connection=on_connection) as dev:
        assert dev.wait_for(True, 0).connected
        plugged.unplug()
        dev.wait_for(False, EVENT_TIMEOUT)
        assert not dev.connected
        with pytest.raises(zelp.NotConnected):
            dev.serial_number()
        with pytest.raises(zelp.NotConnected):
            dev.read_value()
        with pytest.raises(zelp.NotConnected):
            dev.update_setting(1, 2, 3, 4)
        plugged.plug()
        dev.wait_for(True, EVENT_TIMEOUT)
        assert dev.serial_number() == "TAV0517-220042"
    states = [seen.get_nowait() for _ in range(seen.qsize())]
    # ZELPFree on exit may still deliver a final False.
    assert [s for s, _ in states] in ([True, False, True], [True, False, True, False])
    # Every report, the first one too, comes from the library's thread.
    assert all(name != threading.current_thread().name for _, name in states)


def test_callback_exception_is_caught_and_raised_on_close(plugged: VirtualDevice) -> None:
    def on_connection(event: zelp.ConnectionEvent) -> None:
        if not event.connected:
            raise RuntimeError("application bug")

    dev = zelp.Device(timeout=CONNECT_TIMEOUT, on_connection=on_connection)
    with pytest.raises(zelp.CallbackError) as info:
        with dev:
            plugged.unplug()
            dev.wait_for(False, EVENT_TIMEOUT)  # the event still arrives
            plugged.plug()
            dev.wait_for(True, EVENT_TIMEOUT)  # and the library carries on
            assert dev.read_value().fields == (1, 2, 3, 4, 5)
    assert isinstance(info.value.__cause__, RuntimeError)
    # The unplug, and possibly the final report of ZELPFree on close.
    assert 1 <= len(info.value.errors) <= 2
    assert all(isinstance(e, RuntimeError) for e in info.value.errors)


def test_one_device_per_process_and_release_on_exit(plugged: VirtualDevice) -> None:
    with zelp.Device(timeout=CONNECT_TIMEOUT) as dev:
        with pytest.raises(zelp.ZelpError, match="another"):
            zelp.Device().open()
    # ZELPFree has run: no connection, no more events.  The queue holds the
    # True of open() and possibly the final False of ZELPFree.
    assert not dev.connected
    left = [dev.events.get_nowait().connected for _ in range(dev.events.qsize())]
    assert left in ([True], [True, False])
    plugged.unplug()
    with pytest.raises(queue.Empty):
        dev.events.get(timeout=4)


def test_field_names_and_values_are_those_of_the_zelp_tool(device: VirtualDevice) -> None:
    zelp_tool = Path(os.environ.get("ZELP_BUILD_DIR", "/nonexistent")) / "tools/zelp/zelp"
    if not os.access(zelp_tool, os.X_OK):
        pytest.skip(f"no zelp tool in the build tree ({zelp_tool})")
    device.identity = identity_block(model3=0x12, model4=0x34, hw1=0x80)
    device.plug()

    def tool(*args: str) -> dict:
        done = subprocess.run([str(zelp_tool), *args, "--port", "0", "--json"],
                              capture_output=True, text=True, timeout=60, check=True)
        return json.loads(done.stdout)

    info = tool("info")
    reading = tool("read")
    with zelp.Device(port=0, timeout=CONNECT_TIMEOUT) as dev:
        model = dev.model_information()
        hw = dev.hw_information()
        got = dev.read_value()
        assert dataclasses.asdict(model) == info["model"]
        assert dataclasses.asdict(hw) == info["hardware"]
        assert dev.serial_number() == info["serial"]
        assert {f"field{i}": getattr(got, f"field{i}") for i in range(1, 6)} == {
            k: v for k, v in reading.items() if k != "value"}
        assert got.value == pytest.approx(reading["value"])
    # The names of earlier versions still read the same fields.
    assert (model.model1, model.model2, model.model3, model.model4, model.model5,
            model.model6) == dataclasses.astuple(model)
    assert (hw.hw1, hw.hw2, hw.hw3) == dataclasses.astuple(hw)
