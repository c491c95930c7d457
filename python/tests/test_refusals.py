# SPDX-License-Identifier: MIT
"""KorlinBus over a library of the test's making, for what korlin-sim cannot
show: a channel that is bus-off, frames that come without a stamp."""

import ctypes
import time

import can
import pytest

from korlin_can import bus as bus_module
from korlin_can import error_frames as E
from korlin_can import library


def _record(pointer, kind):
    return ctypes.cast(pointer, ctypes.POINTER(kind)).contents


class FakeLibrary:
    """One adapter whose channel takes no frame while `bus_off` is set."""

    def __init__(self):
        self.bus_off = False
        self.sent = []
        self.incoming = []  # CanFrame records VCI_Receive hands out
        self.restarts = 0  # VCI_ResetCAN and VCI_InitCAN calls
        self.transmit_seconds = 0.0  # how long one VCI_Transmit takes

    def VCI_OpenDevice(self, *_):
        return 1

    def VCI_CloseDevice(self, *_):
        return 1

    def VCI_ReadBoardInfo(self, _type, _device, info):
        _record(info, library.BoardInfo).channelCount = 2
        return 1

    def VCI_ClearBuffer(self, *_):
        return 1

    def VCI_InitCAN(self, *_):
        self.restarts += 1
        return 1

    def VCI_StartCAN(self, *_):
        return 1

    def VCI_ResetCAN(self, *_):
        self.restarts += 1
        return 1

    def VCI_GetReference(self, _type, _device, _channel, kind, _buffer):
        return 1 if kind == library.REF_BUS_STATISTICS else 0

    def VCI_ReadErrInfo(self, *_):
        return 1

    def VCI_ReadCANStatus(self, _type, _device, _channel, status):
        record = _record(status, library.ChannelStatus)
        record.status = 0x80 if self.bus_off else 0x0C
        record.txErrorCounter = 255 if self.bus_off else 0
        return 1

    def VCI_Transmit(self, _type, _device, _channel, frames, count):
        time.sleep(self.transmit_seconds)
        if self.bus_off:
            return 0
        array = ctypes.cast(frames, ctypes.POINTER(library.CanFrame))
        self.sent.extend(array[i].canId for i in range(count))
        return count

    def VCI_Receive(self, _type, _device, _channel, frames, room, wait):
        if not self.incoming:
            time.sleep(wait / 1000)
        taken, self.incoming = self.incoming[:room], self.incoming[room:]
        for i, frame in enumerate(taken):
            frames[i] = frame
        return len(taken)


@pytest.fixture
def fake(monkeypatch):
    lib = FakeLibrary()
    monkeypatch.setattr(library, "load", lambda: lib)
    return lib


def test_a_bus_off_channel_refuses_frames_at_once(fake):
    with bus_module.KorlinBus(channel="0.0") as bus:
        bus.send(can.Message(arbitration_id=1, is_extended_id=False))
        end = time.monotonic() + 5
        while not fake.sent and time.monotonic() < end:
            time.sleep(0.01)
        fake.bus_off = True
        bus.send(can.Message(arbitration_id=2, is_extended_id=False))
        report = bus.recv(timeout=2.0)
        assert report.is_error_frame and report.arbitration_id & E.CAN_ERR_BUSOFF
        assert report.data[6] == 255
        with pytest.raises(can.CanOperationError, match="bus-off"):
            bus.send(can.Message(arbitration_id=3, is_extended_id=False))  # the refused one
        with pytest.raises(can.CanOperationError, match="is bus-off: nothing can be sent"):
            bus.send(can.Message(arbitration_id=4, is_extended_id=False))
        assert bus.state == can.BusState.ERROR
        fake.bus_off = False
        time.sleep(0.3)  # the state is read again
        bus.send(can.Message(arbitration_id=5, is_extended_id=False))
    assert fake.sent == [1, 5]


def test_a_frame_without_a_stamp_gets_the_time_it_was_read(fake):
    fake.incoming = [library.CanFrame(canId=0x10, length=0, hasTimestamp=0, timestamp=12345)]
    before = time.time()
    with bus_module.KorlinBus(channel="0.0") as bus:
        message = bus.recv(timeout=1.0)
    assert before <= message.timestamp <= time.time()
    assert message.adapter_timestamp is None


def test_set_filters_on_an_open_bus_never_restarts_the_controller(fake):
    # A restart loses the frames on the bus meanwhile.
    with bus_module.KorlinBus(channel="0.0") as bus:
        restarts = fake.restarts
        for can_id, mask in ((0x100, 0x7FF), (0x100, 0x7F0), (0x123, 0x7FF)):
            bus.set_filters([{"can_id": can_id, "can_mask": mask, "extended": False}])
        bus.set_filters(None)
        assert fake.restarts == restarts


def test_a_send_on_a_full_queue_goes_on_once_there_is_room_for_its_frame(fake):
    fake.transmit_seconds = 0.06  # a batch of three frames
    with bus_module.KorlinBus(channel="0.0", tx_queue_size=60) as bus:
        for i in range(63):  # the queue and the batch the sender thread has
            bus.send(can.Message(arbitration_id=i, is_extended_id=False))
        # Room for one frame comes with the next batch, long before the
        # queue is half empty (ten batches).
        bus.send(can.Message(arbitration_id=63, is_extended_id=False), timeout=0.5)
        fake.transmit_seconds = 0
    assert fake.sent == list(range(64))
