# SPDX-License-Identifier: MIT
"""One channel of an adapter as this process shares it among its buses.

Every KorlinBus on a channel is a `Subscriber` of the channel's one
`SharedChannel`. The channel's reader thread takes the frames from the
library as they arrive (VCI_Receive waits in the library, without the
interpreter's lock), so the host time of each read is close to the moment
the frames came in, whenever the application reads them: the stamp clock
always has prompt anchors. It turns each frame into one message for every
subscriber (each its own instance), with the adapter's status frames as
error frames, and wakes the subscribers that wait.

A frame one bus sends reaches the other buses of the channel as it reaches
other programs' sockets on Linux: once it was on the bus (the adapter's
self-reception hands it back), with `is_rx` False; the sender itself gets
it only with receive_own_messages.
"""

import ctypes
import struct
import threading
import time
from collections import deque
from typing import Any, Callable, Deque, List, NamedTuple, Optional, Sequence, Tuple

import can

from . import error_frames, library
from .timestamps import StampClock

_TYPE = library.DEVICE_TYPE_CHANNEL0_ONLY  # as bus.py's
_RECEIVE_BATCH = 64
_DRAIN_BATCHES = 64  # receives of _RECEIVE_BATCH frames one turn takes at most
_WAIT_MS = 20  # a turn of the reader without frames: status frames, stop, probes
_PROBE_EVERY = 1.0  # seconds of silence between checks that the adapter is there
_LOST_WITHIN = 0.5  # a query that fails sooner found the adapter's pipes gone
_STATE_READ_EVERY = 0.25  # while not error active: the adapter does not report the return
_BUS_OFF_RECHECK = 0.2
_ECHO_SEARCH = 16
_ECHOES_KEPT = 4096
_SEND_SELF_RECEPTION = 2

# CanFrame as bytes: canId, timestamp, hasTimestamp, sendMode, isRemote,
# isExtended, length, data, statusCode, statusData, spare.
FRAME = struct.Struct("<IIBBBBB8sBBB")

EchoKey = Tuple[int, bool, bool, int, bytes]  # id, extended, remote, length, data


class KorlinMessage(can.Message):
    """A received frame: `timestamp` in host time (seconds since the epoch), and
    `adapter_timestamp`, the adapter's own stamp in its ticks (None when the
    frame came without one)."""

    __slots__ = ("adapter_timestamp",)

    def __init__(self, adapter_timestamp: Optional[int] = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.adapter_timestamp = adapter_timestamp


_new_message = KorlinMessage.__new__
_init_message = can.Message.__init__


def _message(timestamp: float, adapter_stamp: Optional[int], can_id: int, extended: bool,
             remote: bool, dlc: int, data: bytes, channel: str, is_rx: bool,
             is_error_frame: bool = False) -> KorlinMessage:
    # Message's own initialisation, without the keyword layer of
    # KorlinMessage.__init__: a third of the time per received frame.
    message = _new_message(KorlinMessage)
    _init_message(message, timestamp=timestamp, arbitration_id=can_id, is_extended_id=extended,
                  is_remote_frame=remote, is_error_frame=is_error_frame, dlc=dlc, data=data,
                  channel=channel, is_rx=is_rx)
    message.adapter_timestamp = adapter_stamp
    return message


class Settings(NamedTuple):
    btr: Tuple[int, int]
    listen_only: bool
    timestamp_unit: float


class Subscriber:
    """What one bus receives: its own messages, in order, and the wait for them."""

    def __init__(self, name: str, error_frames_wanted: bool, own_messages: bool) -> None:
        self.name = name
        self.error_frames = error_frames_wanted
        self.own_messages = own_messages
        self.messages: Deque[can.Message] = deque()
        self.arrived = threading.Condition(threading.Lock())

    def deliver(self, messages: Sequence[can.Message]) -> None:
        with self.arrived:
            self.messages.extend(messages)
            self.arrived.notify_all()

    def wake(self) -> None:
        with self.arrived:
            self.arrived.notify_all()


def covers(outer: Tuple[int, int], inner: Tuple[int, int]) -> bool:
    """True when acceptance filter `outer` passes every frame `inner` passes
    (code and mask, mask bit 1 = don't care)."""
    outer_code, outer_mask = outer
    inner_code, inner_mask = inner
    cared = ~outer_mask & 0xFFFFFFFF
    return inner_mask & cared == 0 and (outer_code ^ inner_code) & cared == 0


def union(first: Tuple[int, int], second: Tuple[int, int]) -> Tuple[int, int]:
    """The narrowest single acceptance filter that passes what either passes."""
    mask = (first[1] | second[1] | (first[0] ^ second[0])) & 0xFFFFFFFF
    return first[0] & ~mask & 0xFFFFFFFF, mask


class SharedChannel:
    """A started channel, its reader thread and its subscribers.

    Created, joined and left only under the lock of the process's table of
    open devices (bus.py); the reader thread and the buses' sender threads
    use the locks below.
    """

    def __init__(self, lib: ctypes.CDLL, device: int, index: int, settings: Settings,
                 acceptance: Tuple[int, int], warn: Callable[[str], None]) -> None:
        self.lib = lib
        self.device = device
        self.index = index
        self.name = f"{device}.{index}"
        self.settings = settings
        self.acceptance = acceptance
        self.lost = False
        self._warn = warn
        self._subscribers: Tuple[Subscriber, ...] = ()
        self._clock = StampClock(settings.timestamp_unit, warn=self._warn)
        self._newest = 0.0  # host time of the newest data frame handed out
        self._state = error_frames.ControllerState()
        self._state_lock = threading.Lock()  # guards _state: reader and sender threads
        self._state_read = 0.0
        self._bus_off_checked = 0.0
        self._echoes: Deque[Tuple[EchoKey, Subscriber]] = deque(maxlen=_ECHOES_KEPT)
        self._echo_lock = threading.Lock()
        self._transmit_lock = threading.Lock()  # one transmit at a time: echoes in order
        self._transmit_frames = (library.CanFrame * 3)()
        self._stopping = False
        self._started = False
        self._configure_lock = threading.Lock()  # buses that change the set-up at once
        # Frames and reports the library kept from an earlier bus on this channel.
        lib.VCI_ClearBuffer(_TYPE, device, index)
        status = library.CanFrame()
        while self._take_status_frame(status):
            pass
        self.configure()
        self._thread = threading.Thread(target=self._run, name=f"korlin {self.name} reader",
                                        daemon=True)

    def start(self) -> None:
        """Starts the reader thread: after the first subscriber, which gets every frame."""
        self._thread.start()

    # ------------------------------------------------------------ set-up

    def configure(self) -> None:
        """Initialises and starts the controller with the settings; a started
        one is reset first (frames on the bus meanwhile are lost)."""
        settings = self.settings
        record = library.ChannelConfig(
            acceptCode=self.acceptance[0], acceptMask=self.acceptance[1], filterMode=1,
            btr0=settings.btr[0], btr1=settings.btr[1], workMode=1 if settings.listen_only else 0)
        if self._started:
            self.lib.VCI_ResetCAN(_TYPE, self.device, self.index)
            self._started = False
        if self.lib.VCI_InitCAN(_TYPE, self.device, self.index, ctypes.byref(record)) != 1:
            raise can.CanInitializationError(f"channel {self.name} cannot be configured")
        if self.lib.VCI_StartCAN(_TYPE, self.device, self.index) != 1:
            raise can.CanInitializationError(f"channel {self.name} cannot be started")
        self._started = True

    def set_listen_only(self, listen_only: bool) -> None:
        with self._configure_lock:
            if listen_only != self.settings.listen_only:
                self.settings = self.settings._replace(listen_only=listen_only)
                self.configure()

    def admit(self, settings: Settings, acceptance: Tuple[int, int]) -> None:
        """A further bus on the running channel: its settings must be the
        channel's; its acceptance filter widens the controller's if needed."""
        for what, mine, theirs in (("bus timing (BTR0, BTR1)", self.settings.btr, settings.btr),
                                   ("listen_only", self.settings.listen_only,
                                    settings.listen_only),
                                   ("timestamp_unit", self.settings.timestamp_unit,
                                    settings.timestamp_unit)):
            if mine != theirs:
                raise can.CanInitializationError(
                    f"channel {self.name} is open in this process with {what} {mine}, "
                    f"not {theirs}: give the same, or leave it out")
        self.widen(acceptance)

    def widen(self, acceptance: Tuple[int, int]) -> None:
        """Lets the controller pass what `acceptance` passes too. Only when its
        filter hides such frames, since that restarts the controller."""
        with self._configure_lock:
            if covers(self.acceptance, acceptance):
                return
            self.acceptance = union(self.acceptance, acceptance)
            self._warn("the controller's acceptance filter, set from the filters the channel "
                       "was opened with, hid frames now wanted: widening it restarts the "
                       "controller, and frames on the bus meanwhile are lost")
            self.configure()

    def subscribe(self, subscriber: Subscriber) -> None:
        self._subscribers += (subscriber,)

    def unsubscribe(self, subscriber: Subscriber) -> bool:
        """True when it was the last subscriber."""
        self._subscribers = tuple(s for s in self._subscribers if s is not subscriber)
        return not self._subscribers

    @property
    def shared(self) -> bool:
        return len(self._subscribers) > 1

    def stop(self) -> None:
        self._stopping = True
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join()

    # ------------------------------------------------------------ sending

    def send_mode(self, sender: Subscriber) -> int:
        """Frames come back from the adapter when the sender or another bus of
        the channel wants them."""
        return _SEND_SELF_RECEPTION if sender.own_messages or self.shared else 0

    def transmit(self, sender: Subscriber, batch: List[Tuple[bytes, Optional[EchoKey]]]) -> int:
        """Hands up to three encoded frames to the adapter; how many it took.
        A frame with a key comes back and is recognised by it."""
        count = len(batch)
        with self._transmit_lock:
            keyed = [(key, sender) for _, key in batch if key is not None]
            if keyed:
                with self._echo_lock:
                    self._echoes.extend(keyed)
            raw = b"".join(frame for frame, _ in batch)
            ctypes.memmove(self._transmit_frames, raw, len(raw))
            sent = self.lib.VCI_Transmit(_TYPE, self.device, self.index,
                                         self._transmit_frames, count)
            refused_keyed = sum(1 for _, key in batch[sent:] if key is not None)
            if refused_keyed:
                with self._echo_lock:  # the newest entries: none of them comes back
                    for _ in range(refused_keyed):
                        if self._echoes and self._echoes[-1][1] is sender:
                            self._echoes.pop()
        return sent

    def _owner_of(self, key: EchoKey) -> Optional[Subscriber]:
        """The bus whose frame this is, when it is an echo; frames that never
        came back (not acknowledged) are passed over."""
        with self._echo_lock:
            echoes = self._echoes
            for position in range(min(len(echoes), _ECHO_SEARCH)):
                if echoes[position][0] == key:
                    owner = echoes[position][1]
                    for _ in range(position + 1):
                        echoes.popleft()
                    return owner
        return None

    # ------------------------------------------------------------ state

    def read_status(self) -> Optional[library.ChannelStatus]:
        status = library.ChannelStatus()
        if self.lib.VCI_ReadCANStatus(_TYPE, self.device, self.index,
                                      ctypes.byref(status)) != 1:
            return None
        return status

    def _registers_read(self, status: library.ChannelStatus) -> None:
        with self._state_lock:
            frame = self._state.registers(status.status, status.rxErrorCounter,
                                          status.txErrorCounter)
        if frame is not None:
            self._report([frame], time.time())

    @property
    def bus_off(self) -> bool:
        return self._state.state == error_frames.BUS_OFF

    def still_bus_off(self) -> bool:
        """Whether a bus-off channel still is, read again at most every 0.2 s."""
        if not self.bus_off:
            return False
        now = time.monotonic()
        if now - self._bus_off_checked >= _BUS_OFF_RECHECK:
            self._bus_off_checked = now
            status = self.read_status()
            if status is not None:
                self._registers_read(status)
        return self.bus_off

    def refused(self, status: Optional[library.ChannelStatus]) -> bool:
        """In a sender thread: the adapter did not take frames. Reports it as an
        error frame (bus-off, or a transmit time-out); True when bus-off."""
        if status is None:
            frame: Optional[error_frames.ErrorFrame] = error_frames.transmit_timeout_frame(0, 0)
        elif status.status & error_frames.SR_BUS_OFF:
            self._bus_off_checked = time.monotonic()
            with self._state_lock:
                frame = self._state.registers(status.status, status.rxErrorCounter,
                                              status.txErrorCounter)
        else:
            frame = error_frames.transmit_timeout_frame(status.txErrorCounter,
                                                        status.rxErrorCounter)
        if frame is not None:
            self._report([frame], time.time())
        return status is not None and bool(status.status & error_frames.SR_BUS_OFF)

    def _report(self, frames: Sequence[error_frames.ErrorFrame], when: float,
                adapter_stamp: Optional[int] = None) -> None:
        for subscriber in self._subscribers:
            if subscriber.error_frames:
                subscriber.deliver([self._error_message(frame, when, adapter_stamp, subscriber)
                                    for frame in frames])

    @staticmethod
    def _error_message(frame: error_frames.ErrorFrame, when: float,
                       adapter_stamp: Optional[int], subscriber: Subscriber) -> can.Message:
        can_id, data = frame
        return _message(when, adapter_stamp, can_id, False, False, 8, data, subscriber.name,
                        True, is_error_frame=True)

    def probe(self) -> None:
        """Asks the adapter for its bus statistics. The library fails a query at
        once when the receiver found the adapter gone and released its pipes;
        an adapter that is there but silent makes it wait out its time-out."""
        statistics = (ctypes.c_uint8 * 2)()
        started = time.monotonic()
        if self.lib.VCI_GetReference(_TYPE, self.device, self.index,
                                     library.REF_BUS_STATISTICS, statistics) == 1:
            return
        if time.monotonic() - started < _LOST_WITHIN:
            self.lost = True

    # ------------------------------------------------------------ receiving

    def _take_status_frame(self, record: library.CanFrame) -> bool:
        return self.lib.VCI_GetReference(_TYPE, self.device, self.index,
                                         library.REF_STATUS_FRAME, ctypes.byref(record)) == 1

    def _run(self) -> None:
        lib, device, index = self.lib, self.device, self.index
        buffer = (library.CanFrame * _RECEIVE_BATCH)()
        status = library.CanFrame()
        last_call: Optional[float] = None  # start of the last receive that emptied the queue
        last_seen = time.monotonic()
        while not self._stopping:
            started = time.time()
            # Frames received before a loss are still handed out.
            count = lib.VCI_Receive(_TYPE, device, index, buffer, _RECEIVE_BATCH,
                                    0 if self.lost else _WAIT_MS)
            raw = ctypes.string_at(buffer, count * FRAME.size)
            batches = 1
            while count == _RECEIVE_BATCH and batches < _DRAIN_BATCHES:
                count = lib.VCI_Receive(_TYPE, device, index, buffer, _RECEIVE_BATCH, 0)
                raw += ctypes.string_at(buffer, count * FRAME.size)
                batches += 1
            read_time = time.time()
            arrived_after = last_call
            last_call = started if count < _RECEIVE_BATCH else None
            subscribers = self._subscribers
            outgoing: List[List[can.Message]] = [[] for _ in subscribers]
            if raw:
                self._data_messages(raw, read_time, arrived_after, subscribers, outgoing)
            reports = False
            while self._take_status_frame(status):
                reports |= self._status_messages(status, read_time, arrived_after, subscribers,
                                                 outgoing)
            for subscriber, messages in zip(subscribers, outgoing):
                if messages:
                    if reports:
                        messages.sort(key=lambda m: m.timestamp)
                    subscriber.deliver(messages)
            now = time.monotonic()
            if raw or reports:
                last_seen = now
            elif self.lost:
                break  # nothing more to hand out
            elif now - last_seen >= _PROBE_EVERY:
                last_seen = now
                self.probe()
            if self._state.state != error_frames.ACTIVE and not self.lost and \
                    now - self._state_read >= _STATE_READ_EVERY:
                self._state_read = now
                registers = self.read_status()
                if registers is not None:
                    self._registers_read(registers)
        for subscriber in self._subscribers:
            subscriber.wake()

    def _data_messages(self, raw: bytes, read_time: float, arrived_after: Optional[float],
                       subscribers: Tuple[Subscriber, ...],
                       outgoing: List[List[can.Message]]) -> None:
        clock = self._clock
        frames = list(FRAME.iter_unpack(raw))
        newest_frame = frames[-1]
        if newest_frame[2]:
            # The newest frame bounds the clock first, so that a late read
            # keeps the spacing of the frames before it.
            clock.map(newest_frame[1], read_time, arrived_after)
        newest = self._newest
        targets = [(out.append, s.name, s) for s, out in zip(subscribers, outgoing)]
        for can_id, stamp, has_stamp, _, remote, extended, length, data, _, _, _ in frames:
            length = min(length, 8)
            data = b"" if remote else data[:length]
            extended, remote = bool(extended), bool(remote)
            if has_stamp:
                timestamp = clock.map(stamp, read_time, arrived_after)
            else:
                timestamp, stamp = read_time, None
            # In the order they came, even when a tighter offset came between.
            if timestamp < newest:
                timestamp = newest
            newest = timestamp
            owner = self._owner_of((can_id, extended, remote, length, data)) \
                if self._echoes else None
            for append, name, subscriber in targets:
                if owner is None:
                    append(_message(timestamp, stamp, can_id, extended, remote, length, data,
                                    name, True))
                elif subscriber is not owner or subscriber.own_messages:
                    append(_message(timestamp, stamp, can_id, extended, remote, length, data,
                                    name, False))
        self._newest = newest

    def _status_messages(self, record: library.CanFrame, read_time: float,
                         arrived_after: Optional[float], subscribers: Tuple[Subscriber, ...],
                         outgoing: List[List[can.Message]]) -> bool:
        data = bytes(record.data[:min(record.length, 8)])
        with self._state_lock:
            frame = self._state.status_frame(record.statusCode, data)
        if frame is None:
            return False
        if record.hasTimestamp:
            when: float = self._clock.map(record.timestamp, read_time, arrived_after)
            stamp: Optional[int] = record.timestamp
        else:
            when, stamp = read_time, None
        for subscriber, out in zip(subscribers, outgoing):
            if subscriber.error_frames:
                out.append(self._error_message(frame, when, stamp, subscriber))
        return True
