"""KorlinBus against korlin-sim: two adapters whose channels share one bus."""

import time

import can
import pytest
from can import BusState

from korlin_can import library


def open_bus(channel, **kwargs):
    kwargs.setdefault("bitrate", 500000)
    return can.Bus(interface="korlin", channel=channel, **kwargs)


def drain(bus, quiet=0.3):
    """Every message until the bus stays quiet for `quiet` seconds."""
    messages = []
    while (message := bus.recv(timeout=quiet)) is not None:
        messages.append(message)
    return messages


def await_queued(device, channel, count, seconds=20.0):
    """Until the library holds `count` frames of the channel that no reader has taken."""
    end = time.monotonic() + seconds
    while library.load().VCI_GetReceiveNum(library.DEVICE_TYPE, device, channel) < count:
        assert time.monotonic() < end, f"{count} frames never reached {device}.{channel}"
        time.sleep(0.01)


def key(message):
    data = b"" if message.is_remote_frame else bytes(message.data)
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame,
            message.dlc, data)


@pytest.fixture
def pair(sim):
    with open_bus("0.0") as sender, open_bus("1.0") as receiver:
        yield sender, receiver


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
        sent = [can.Message(arbitration_id=0x100 + i, data=[i], is_extended_id=False)
                for i in range(40)]
        for message in sent:
            source.send(message)
        assert [key(m) for m in drain(sink)] == [key(m) for m in sent]


def test_recv_returns_none_once_its_timeout_is_over(pair):
    _, receiver = pair
    assert receiver.recv(timeout=0) is None
    start = time.monotonic()
    assert receiver.recv(timeout=0.3) is None
    assert time.monotonic() - start >= 0.3


def test_a_new_bus_does_not_hand_out_frames_of_an_earlier_one(sim):
    with open_bus("0.0") as sender:
        with open_bus("1.0"):
            sender.send(can.Message(arbitration_id=0x10, is_extended_id=False))
            await_queued(1, 0, 1)  # received into the library's queue, never taken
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


def adapter_line(sim, name):
    return next(line for line in sim.ctl("list").splitlines() if line.startswith(name + " "))


def test_the_two_channels_of_a_device_share_it_until_the_last_shuts_down(sim):
    first = open_bus("0.0")
    second = open_bus("0.1")
    with pytest.raises(can.CanInitializationError):
        open_bus("0.1")
    first.shutdown()
    assert "ch0=can0,reset" in adapter_line(sim, "sim00")
    assert "ch1=can0,started" in adapter_line(sim, "sim00")
    with open_bus("1.0") as other:
        other.send(can.Message(arbitration_id=0x55, is_extended_id=False))
        assert second.recv(timeout=2.0).arbitration_id == 0x55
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
