# SPDX-License-Identifier: MIT
"""KorlinBus against korlin-sim: two adapters whose channels share one bus."""

import threading
import time

import can
import pytest
from can import BusState

from conftest import adapter_line, await_waiting, drain, key, message, open_bus


FRAMES = {
    "standard data": can.Message(arbitration_id=0x123, data=b"\x11\x22\x33\x44",
                                 is_extended_id=False),
    "extended, no data": can.Message(arbitration_id=0x1FFFFFFF, data=b"", is_extended_id=True),
    "eight bytes, top standard id": can.Message(arbitration_id=0x7FF, data=bytes(range(1, 9)),
                                                is_extended_id=False),
    "standard remote with length": can.Message(arbitration_id=0x456, is_remote_frame=True, dlc=3,
                                               is_extended_id=False),
    "extended remote, id 0": can.Message(arbitration_id=0, is_remote_frame=True, dlc=0,
                                         is_extended_id=True),
}


@pytest.mark.parametrize("message", FRAMES.values(), ids=FRAMES.keys())
def test_a_frame_arrives_as_it_was_sent(pair, message):
    sender, receiver = pair
    sender.send(message)
    received = receiver.recv(timeout=2.0)
    assert received is not None
    assert key(received) == key(message)
    assert received.channel == "1.0" and received.is_rx
    assert abs(received.timestamp - time.time()) < 10


def test_frames_keep_their_order_both_ways(pair):
    sender, receiver = pair
    for source, sink in ((sender, receiver), (receiver, sender)):
        sent = [message(0x100 + i, data=[i]) for i in range(40)]
        for frame in sent:
            source.send(frame)
        assert [key(m) for m in drain(sink)] == [key(m) for m in sent]


def test_recv_returns_none_once_its_timeout_is_over(pair):
    _, receiver = pair
    assert receiver.recv(timeout=0) is None
    start = time.monotonic()
    assert receiver.recv(timeout=0.3) is None
    assert time.monotonic() - start >= 0.3


def test_recv_waits_without_spinning_to_a_fraction_of_a_millisecond(pair):
    _, receiver = pair
    calls = 200
    cpu, start = time.thread_time(), time.monotonic()
    for _ in range(calls):
        assert receiver.recv(timeout=0.0005) is None
    wall, cpu = time.monotonic() - start, time.thread_time() - cpu
    assert wall >= calls * 0.0005
    assert cpu < 0.5 * wall, f"{cpu:.3f} s of CPU in {wall:.3f} s"


def test_a_new_bus_does_not_hand_out_frames_of_an_earlier_one(sim):
    with open_bus("0.0") as sender:
        with open_bus("1.0") as earlier:
            sender.send(can.Message(arbitration_id=0x10, is_extended_id=False))
            await_waiting(earlier, 1)  # received, never taken
        with open_bus("1.0") as receiver:
            assert receiver.recv(timeout=0.3) is None


ID_STD_123, ID_STD_124, ID_EXT_123, ID_EXT_BIG, ID_STD_1FF = (
    (0x123, False), (0x124, False), (0x123, True), (0x1ABCDEF0, True), (0x1FF, False))
TRAFFIC = [ID_STD_123, ID_STD_124, ID_EXT_123, ID_EXT_BIG, ID_STD_1FF]
FILTERS = {
    # A single filter that names its format also goes to the controller.
    "one standard id": ([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], [ID_STD_123]),
    "one extended id": ([{"can_id": 0x1ABCDEF0, "can_mask": 0x1FFFFFFF, "extended": True}],
                        [ID_EXT_BIG]),
    "standard range": ([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}],
                       [ID_STD_123, ID_STD_124]),
    # Software only.
    "range of both formats": ([{"can_id": 0x100, "can_mask": 0x700}],
                              [ID_STD_123, ID_STD_124, ID_EXT_123, ID_STD_1FF]),
    "two filters": ([{"can_id": 0x124, "can_mask": 0x7FF, "extended": False},
                     {"can_id": 0x123, "can_mask": 0x1FFFFFFF, "extended": True}],
                    [ID_STD_124, ID_EXT_123]),
    "none": (None, TRAFFIC),
}


@pytest.mark.parametrize("when", ["at open", "later"])
@pytest.mark.parametrize("filters,expected", FILTERS.values(), ids=FILTERS.keys())
def test_can_filters_pass_exactly_the_matching_frames(sim, filters, expected, when):
    with open_bus("0.0") as sender, \
            open_bus("1.0", can_filters=filters if when == "at open" else None) as receiver:
        if when == "later":
            receiver.set_filters(filters)
        for can_id, extended in TRAFFIC:
            sender.send(can.Message(arbitration_id=can_id, is_extended_id=extended, data=[1, 2]))
        received = [(m.arbitration_id, m.is_extended_id) for m in drain(receiver)]
    assert received == expected


def test_set_filters_on_an_open_bus_loses_no_frame(pair):
    sender, receiver = pair
    narrow = [{"can_id": 0x100, "can_mask": 0x7FF, "extended": False}]
    wide = [{"can_id": 0x100, "can_mask": 0x700, "extended": False}]
    for i in range(3000):
        sender.send(message(0x100, data=i.to_bytes(2, "little")))
        if i % 300 == 150:
            receiver.set_filters(narrow if i % 600 == 150 else wide)
    received = [int.from_bytes(m.data, "little") for m in drain(receiver, quiet=0.5)]
    assert received == list(range(3000))


def test_state_follows_listen_only_and_the_error_counters(sim):
    with open_bus("1.0") as bus:
        assert bus.state == BusState.ACTIVE
        sim.ctl("counters", "1", "0", "0", "128")
        assert bus.state == BusState.PASSIVE
        sim.ctl("counters", "1", "0", "0", "0")
        assert bus.state == BusState.ACTIVE

        bus.state = BusState.PASSIVE
        sim.wait_for("sim01 ")
        assert "ch0=can0,listen" in sim.ctl("list").splitlines()[2]
        assert bus.state == BusState.PASSIVE
        with pytest.raises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=1, is_extended_id=False))
        bus.state = BusState.ACTIVE
        assert "ch0=can0,started" in sim.ctl("list").splitlines()[2]
        with pytest.raises(ValueError):
            bus.state = BusState.ERROR
    with open_bus("1.0", listen_only=True) as bus:
        assert bus.state == BusState.PASSIVE


def test_receive_own_messages(sim):
    # A frame is received back once it was on the bus, that is acknowledged.
    with open_bus("0.0", receive_own_messages=True) as bus, open_bus("1.0"):
        bus.send(can.Message(arbitration_id=0x77, data=b"\x01", is_extended_id=False))
        echoed = bus.recv(timeout=2.0)
    assert echoed is not None and echoed.arbitration_id == 0x77


def test_the_two_channels_of_a_device_share_it_until_the_last_shuts_down(sim):
    first = open_bus("0.0")
    second = open_bus("0.1")
    third = open_bus("0.1")  # a further bus on a channel shares it
    first.shutdown()
    assert "ch0=can0,reset" in adapter_line(sim, "sim00")
    assert "ch1=can0,started" in adapter_line(sim, "sim00")
    with open_bus("1.0") as other:
        other.send(message(0x55))
        assert second.recv(timeout=2.0).arbitration_id == 0x55
        assert third.recv(timeout=2.0).arbitration_id == 0x55
    third.shutdown()
    assert "ch1=can0,started" in adapter_line(sim, "sim00")
    second.shutdown()
    second.shutdown()  # a second shutdown does nothing
    assert "ch1=can0,reset" in adapter_line(sim, "sim00")
    # The device was closed: it opens again.
    with open_bus("0.1"):
        pass


@pytest.mark.parametrize("kwargs,error", [
    ({"channel": "0.2"}, ValueError),
    ({"channel": "32.0"}, ValueError),
    ({"channel": "zero"}, ValueError),
    ({"channel": "0.0", "bitrate": 33333}, ValueError),
    ({"channel": "0.0", "fd": True}, can.CanInterfaceNotImplementedError),
    ({"channel": "9.0"}, can.CanInitializationError),  # no such adapter
])
def test_bad_arguments_are_refused(sim, kwargs, error):
    with pytest.raises(error):
        open_bus(**kwargs)


def test_bus_timing_registers_win_over_the_bit_rate(sim):
    # python-can 4.1 takes btr0 and btr1 only together with a bit rate.
    with can.Bus(interface="korlin", channel="1.0", bitrate=500000, btr0=0x00, btr1=0x16):
        assert "ch0=can0,started,800000" in adapter_line(sim, "sim01")


def test_available_configs_name_every_channel(sim):
    with open_bus("0.0"):
        configs = can.detect_available_configs(interfaces=["korlin"])
    channels = {config["channel"] for config in configs}
    assert channels == {"0.0", "0.1", "1.0", "1.1"}
    assert all(config["interface"] == "korlin" for config in configs)


def test_channel_status_reports_the_bus_load(pair):
    sender, receiver = pair
    for i in range(300):
        sender.send(can.Message(arbitration_id=0x200, data=bytes(8), is_extended_id=False))
    drain(receiver, quiet=0.1)
    assert receiver.channel_status()["busLoad"] > 0


def test_buses_on_one_channel_each_get_their_own_copy_of_every_frame(sim):
    # python-can's back-to-back test_unique_message_instances: bus3 shares
    # bus2's channel and receives its own messages.
    with open_bus("0.0") as bus1, open_bus("1.0") as bus2, \
            open_bus("1.0", receive_own_messages=True) as bus3:
        bus3.send(message(0x300, data=[2, 1, 3]))
        got1, got2, got3 = (bus.recv(timeout=2.0) for bus in (bus1, bus2, bus3))
        assert None not in (got1, got2, got3)
        assert key(got1) == key(got2) == key(got3) == (0x300, False, False, 3, b"\2\1\3")
        got1.data[0] = 4
        assert got1.data != got2.data and got2.data == got3.data
        # As on Linux: a frame of this host is not received from the bus.
        assert (got1.is_rx, got2.is_rx, got3.is_rx) == (True, False, False)
        assert bus2.recv(timeout=0.2) is None  # once each

        for i in range(50):
            bus1.send(message(0x400 + i, data=[i]))
        two, three = drain(bus2), drain(bus3)
        assert [key(m) for m in two] == [key(m) for m in three] == \
            [(0x400 + i, False, False, 1, bytes([i])) for i in range(50)]
        assert all(a is not b and a.is_rx and b.is_rx for a, b in zip(two, three))


def test_a_further_bus_on_a_channel_takes_its_settings_and_refuses_others(sim):
    with open_bus("1.0", bitrate=250000) as first:
        with pytest.raises(can.CanInitializationError, match="bus timing"):
            open_bus("1.0", bitrate=500000)
        with pytest.raises(can.CanInitializationError, match="listen_only"):
            open_bus("1.0", bitrate=250000, listen_only=True)
        with can.Bus(interface="korlin", channel="1.0") as second:  # no bit rate: the channel's
            assert "ch0=can0,started,250000" in adapter_line(sim, "sim01")
            with open_bus("0.0", bitrate=250000) as other:
                other.send(message(0x12))
                assert first.recv(timeout=2.0).arbitration_id == 0x12
                assert second.recv(timeout=2.0).arbitration_id == 0x12


def test_frames_the_controllers_filter_hides_widen_it_with_a_warning(sim):
    only_0x123 = [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}]
    with open_bus("0.0") as sender, open_bus("1.0", can_filters=only_0x123) as narrow:
        with pytest.warns(UserWarning, match="widening it restarts the controller"):
            wide = open_bus("1.0")
        with wide:
            for can_id in (0x124, 0x123):
                sender.send(message(can_id))
            assert [m.arbitration_id for m in drain(wide)] == [0x124, 0x123]
            assert [m.arbitration_id for m in drain(narrow)] == [0x123]


def test_threads_that_read_one_bus_get_each_frame_once(pair):
    sender, receiver = pair
    got = []

    def read():
        while (received := receiver.recv(timeout=1.0)) is not None:
            got.append(int.from_bytes(received.data, "little"))

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    for i in range(2000):
        sender.send(message(0x10, data=i.to_bytes(2, "little")))
    for thread in threads:
        thread.join()
    assert sorted(got) == list(range(2000))
