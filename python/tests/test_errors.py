# SPDX-License-Identifier: MIT
"""What a user of KorlinBus sees when things go wrong: refused frames, error
frames, an unplugged adapter, a closed bus, a full or refused transmit queue,
and the settings that come from a configuration file."""

import os
import subprocess
import sys
import threading
import time
import warnings

import can
import pytest
from can import BusState

from conftest import KORLINCTL, adapter_line, await_waiting, drain, key, message, open_bus
from korlin_can import error_frames as E


REFUSED = {
    "standard id over 11 bits": (message(0x800), "arbitration_id 0x800"),
    "extended id over 29 bits": (message(0x20000000, is_extended_id=True),
                                 "arbitration_id 0x20000000"),
    "negative id": (message(-1), "arbitration_id"),
    "nine data bytes": (can.Message(arbitration_id=1, is_extended_id=False, data=bytes(9),
                                    check=False), "data: 9 bytes"),
    "remote frame of length 15": (can.Message(arbitration_id=1, is_extended_id=False,
                                              is_remote_frame=True, dlc=15, check=False), "dlc 15"),
    "length and data differ": (can.Message(arbitration_id=1, is_extended_id=False, data=b"\1\2",
                                           dlc=5, check=False), "dlc 5"),
}


@pytest.mark.parametrize("frame,field", REFUSED.values(), ids=REFUSED.keys())
def test_frames_a_controller_cannot_send_are_refused_naming_the_field(pair, frame, field):
    sender, receiver = pair
    with pytest.raises(ValueError, match=field):
        sender.send(frame)
    assert receiver.recv(timeout=0.3) is None


def test_a_closed_bus_says_so(sim):
    bus = open_bus("0.0")
    bus.shutdown()
    for use in (lambda: bus.send(message()), lambda: bus.recv(timeout=0)):
        with pytest.raises(can.CanOperationError, match="bus is closed"):
            use()


def test_own_echoes_are_not_received_frames(sim):
    # The echo first: two adapters put frames sent at nearly the same time on
    # the bus in either order, and an identical frame cannot tell which it is.
    with open_bus("korlin0.0", receive_own_messages=True) as bus, open_bus("1.0") as other:
        bus.send(message(0x77, data=b"\x01"))
        first = bus.recv(timeout=2.0)
        other.send(message(0x77, data=b"\x01"))  # the same frame from another node
        second = bus.recv(timeout=2.0)
    assert (first.is_rx, second.is_rx) == (False, True)
    assert key(first) == key(second)


def error_messages(bus, seconds=1.0):
    return [m for m in drain(bus, quiet=seconds) if m.is_error_frame]


def socketcan_checked(frame):
    """The frame as can.Message(check=True) takes it: python-can's socketcan
    interface's error frames pass that check."""
    return can.Message(timestamp=frame.timestamp, arbitration_id=frame.arbitration_id,
                       is_extended_id=frame.is_extended_id, is_error_frame=frame.is_error_frame,
                       dlc=frame.dlc, data=frame.data, check=True)


def test_status_frames_come_as_socketcan_error_frames(sim):
    with open_bus("1.0") as bus, open_bus("1.1", error_frames=False) as quiet:
        sim.ctl("status", "1", "0", "0xE5", "0xD9")
        sim.ctl("status", "1", "1", "0xE5", "0xD9")
        received = error_messages(bus)
        assert error_messages(quiet, seconds=0.3) == []
    assert len(received) == 1
    frame = received[0]
    assert frame.is_error_frame and not frame.is_extended_id and not frame.is_remote_frame
    assert frame.arbitration_id == E.CAN_ERR_PROT | E.CAN_ERR_BUSERROR | E.CAN_ERR_CNT | \
        E.CAN_ERR_ACK
    assert frame.dlc == 8 and frame.data[3] == E.PROT_LOC_ACK
    assert frame.channel == "1.0" and abs(frame.timestamp - time.time()) < 5
    assert isinstance(frame.adapter_timestamp, int)
    socketcan_checked(frame)


def test_each_change_of_the_controllers_state_comes_once_and_so_does_the_return(sim):
    with open_bus("1.0") as bus:
        sim.ctl("counters", "1", "0", "0", "128")  # from error active to passive at once
        passive = error_messages(bus, seconds=0.5)
        sim.ctl("counters", "1", "0", "0", "0")
        active = error_messages(bus, seconds=0.8)
    assert [(m.arbitration_id, m.data[1], m.data[6]) for m in passive] == \
        [(E.CAN_ERR_CRTL | E.CAN_ERR_CNT, E.CRTL_TX_PASSIVE, 128)]
    assert [(m.arbitration_id, m.data[1], m.data[6]) for m in active] == \
        [(E.CAN_ERR_CRTL | E.CAN_ERR_CNT, E.CRTL_ACTIVE, 0)]
    for frame in passive + active:
        socketcan_checked(frame)


def test_a_lone_senders_frames_show_as_error_frames_and_error_passive(sim):
    with open_bus("0.0") as lone:  # nobody else is on the bus to acknowledge
        lone.send(message(0x42))
        received = error_messages(lone)
        assert lone.state == BusState.PASSIVE
    acks = [m for m in received if m.arbitration_id & E.CAN_ERR_ACK]
    passive = [m for m in received if m.data[1] & E.CRTL_TX_PASSIVE]
    assert acks and passive, received


def test_an_unplugged_adapter_raises_and_a_new_bus_works_after_the_replug(sim):
    errors = []
    notifier_errors = threading.Event()

    class Watch(can.Listener):
        def on_message_received(self, msg):
            pass

        def on_error(self, exc):
            errors.append(exc)
            notifier_errors.set()

    bus = open_bus("0.0")
    notifier = can.Notifier(bus, [Watch()], timeout=0.1)
    try:
        sim.ctl("unplug", "0")
        assert notifier_errors.wait(10), "the Notifier never saw the loss"
        assert "adapter 0 was unplugged" in str(errors[0])
        with pytest.raises(can.CanOperationError, match="adapter 0 was unplugged"):
            bus.send(message())
        with pytest.raises(can.CanOperationError, match="adapter 0 was unplugged"):
            bus.recv(timeout=0)
    finally:
        notifier.stop()
        bus.shutdown()
        sim.ctl("replug", "0")
    with open_bus("0.0") as again, open_bus("1.0") as other:
        again.send(message(0x55))
        assert other.recv(timeout=2.0).arbitration_id == 0x55


def test_send_gives_up_after_its_timeout_when_the_queue_stays_full(sim):
    with open_bus("0.0", tx_queue_size=2) as bus, open_bus("1.0"):
        sim.ctl("stall", "0", "frames", "on")
        try:
            with pytest.raises(can.CanOperationError,
                               match=r"queue full \(2 frames\): the adapter took no frame within "
                                     r"0.2 s"):
                for _ in range(10):
                    start = time.monotonic()
                    bus.send(message(), timeout=0.2)
            assert 0.2 <= time.monotonic() - start < 1.5
            bus.flush_tx_buffer()
        finally:
            sim.ctl("stall", "0", "frames", "off")


def test_frames_the_adapter_refused_raise_on_the_next_send_and_come_as_error_frames(sim):
    with open_bus("0.0") as bus, open_bus("1.0"):
        sim.ctl("ack", "0", "shorten", "0")
        bus.send(message(0x11))
        reports = error_messages(bus, seconds=0.5)
        assert any(m.arbitration_id & E.CAN_ERR_TX_TIMEOUT for m in reports), reports
        with pytest.raises(can.CanOperationError, match="1 of 1 queued frames not sent"):
            bus.send(message(0x12))
        sim.ctl("ack", "0", "none")
        bus.send(message(0x13))  # the error was reported once


@pytest.mark.parametrize("send_queued", [True, False])
def test_shutdown_sends_or_discards_the_queue(sim, send_queued):
    with open_bus("1.0") as receiver:
        bus = open_bus("0.0", send_queued_at_shutdown=send_queued)
        sim.ctl("stall", "0", "frames", "on")
        for i in range(30):
            bus.send(message(0x200 + i))
        threading.Timer(0.3, sim.ctl, ("stall", "0", "frames", "off")).start()
        bus.shutdown()
        received = [m.arbitration_id for m in drain(receiver)]
    if send_queued:
        assert received == [0x200 + i for i in range(30)]
    else:
        assert received == [0x200 + i for i in range(len(received))] and len(received) <= 3


def test_flush_tx_buffer_throws_the_queue_away(sim):
    with open_bus("0.0") as bus, open_bus("1.0") as receiver:
        sim.ctl("stall", "0", "frames", "on")
        for i in range(20):
            bus.send(message(0x300 + i))
        bus.flush_tx_buffer()
        sim.ctl("stall", "0", "frames", "off")
        assert len(drain(receiver)) <= 3  # the batch the adapter had already


def test_a_burst_keeps_the_adapters_stamps_and_a_late_reader_gets_the_times_they_came(sim):
    # The first frames the bus ever gets are read late: the times they came
    # do not depend on when the application reads.
    with open_bus("0.0") as sender, open_bus("1.0") as receiver:
        sent_at = time.time()
        for i in range(300):
            sender.send(message(i, data=bytes(8)))
        # Until all of them reached the bus (on two busy cores that can take
        # longer than the burst itself), then read late.
        await_waiting(receiver, 300)
        arrived_by = time.time()
        time.sleep(1.2)
        received = drain(receiver)
    assert len(received) == 300
    stamps = [m.timestamp for m in received]
    ticks = [m.adapter_timestamp for m in received]
    assert stamps == sorted(stamps)
    assert len(set(ticks)) > 1
    assert all(sent_at - 0.3 < stamp < arrived_by + 0.3 for stamp in stamps), \
        (sent_at, arrived_by, stamps[0], stamps[-1])
    # Frames are mapped as they are read: one read sooner after its stamp than
    # any before moves the offset back, so the span may come out short by the
    # first read's delay, never long; between such moves the spacing is the
    # ticks' to the microsecond (read times would give equal stamps instead).
    assert stamps[-1] - stamps[0] <= (ticks[-1] - ticks[0]) * 1e-4 + 2e-6
    spacings = zip(stamps, stamps[1:], ticks, ticks[1:])
    kept = sum(abs((later - earlier) - (tick_later - tick) * 1e-4) < 2e-6
               for earlier, later, tick, tick_later in spacings)
    assert kept >= len(received) // 2, kept


def test_busy_adapters_are_listed_as_busy(sim):
    dump = subprocess.Popen([str(KORLINCTL), "dump", "1"], stdout=subprocess.DEVNULL)
    try:
        sim.wait_for("sim01 " + sim.paths[1] + " plugged ch0=can0,started")
        configs = can.detect_available_configs(interfaces=["korlin"])
    finally:
        dump.terminate()
        dump.wait(timeout=10)
    assert {c["channel"]: c.get("busy", False) for c in configs} == \
        {"0.0": False, "0.1": False, "1.0": True, "1.1": True}


def test_unknown_keywords_are_named_in_a_warning(sim):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with open_bus("1.0", bitrat=125000):
            pass
    assert any("bitrat" in str(w.message) for w in caught)


def test_bus_timing_registers_without_a_bit_rate(sim):
    from korlin_can import KorlinBus
    with KorlinBus(channel="1.0", bitrate=None, btr0=0x00, btr1=0x16):
        assert "ch0=can0,started,800000" in adapter_line(sim, "sim01")
    with KorlinBus(channel="1.0", btr0="0x00", btr1="0x14"):
        assert "ch0=can0,started,1000000" in adapter_line(sim, "sim01")
    # python-can 4.1's can.Bus wants a bitrate beside btr0 and btr1; a
    # BitTiming needs none.
    with can.Bus(interface="korlin", channel="1.0", timing=can.BitTiming(btr0=0x03, btr1=0x1C)):
        assert "ch0=can0,started,125000" in adapter_line(sim, "sim01")


CONFIG_CHECK = """
import can
with can.Bus() as bus:
    bus.send(can.Message(arbitration_id=0x10, is_extended_id=False))
    echo = bus.recv(timeout=0.5)
    print(bus.state.name, "echo" if echo is not None else "no echo")
"""


@pytest.mark.parametrize("settings,expected", [
    ("listen_only = False\nreceive_own_messages = False\n", "ACTIVE no echo"),
    ("listen_only = false\nreceive_own_messages = True\n", "ACTIVE echo"),
])
def test_settings_of_a_configuration_file_are_read_as_python_can_reads_them(
        sim, tmp_path, settings, expected):
    (tmp_path / ".canrc").write_text(
        "[default]\ninterface = korlin\nchannel = 1.0\nbitrate = 500000\n" + settings)
    env = dict(os.environ, HOME=str(tmp_path))
    with open_bus("0.0"):  # acknowledges
        result = subprocess.run([sys.executable, "-c", CONFIG_CHECK], capture_output=True,
                                text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_a_listen_only_setting_from_the_file_is_listen_only(sim, tmp_path):
    (tmp_path / ".canrc").write_text(
        "[default]\ninterface = korlin\nchannel = 1.0\nbitrate = 500000\nlisten_only = True\n")
    code = "import can\nwith can.Bus() as bus:\n    print(bus.state.name)\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, HOME=str(tmp_path)))
    assert result.stdout.strip() == "PASSIVE", result.stderr
