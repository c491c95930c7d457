"""KorlinBus: a python-can bus on one channel of a Korlin adapter.

    import can
    with can.Bus(interface="korlin", channel="0.0", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x11\\x22", is_extended_id=False))
        print(bus.recv(timeout=1.0))

The channel is "D.C": device index D (0 to 31) and channel C (0 or 1); "D"
alone means channel 0, and the name korlinctl prints ("korlin0.1") is taken
too. The two channels of one adapter may be opened as two
buses of one process; the device is opened with the first and closed with
the last.
"""

import atexit
import ctypes
import os
import struct
import threading
import time
import warnings
from collections import deque
from typing import Any, Deque, Dict, List, Optional, Set, Tuple

import can
from can import BusState

from . import config, error_frames, library
from .timestamps import StampClock
from .transmit import DEFAULT_QUEUE_SIZE, Transmitter

if os.name == "posix":
    from . import device_directory
else:
    device_directory = None

# BTR0/BTR1 of an SJA1000 clocked at 16 MHz.
BIT_RATES: Dict[int, Tuple[int, int]] = {
    10000: (0x31, 0x1C),
    20000: (0x18, 0x1C),
    50000: (0x09, 0x1C),
    100000: (0x04, 0x1C),
    125000: (0x03, 0x1C),
    250000: (0x01, 0x1C),
    500000: (0x00, 0x1C),
    800000: (0x00, 0x16),
    1000000: (0x00, 0x14),
}

# A close resets channel 0 only; channel 1 is reset by its own call while the
# device still answers (a close with DEVICE_TYPE would wait for a reply that
# nobody dispatches any more).
_TYPE = library.DEVICE_TYPE_CHANNEL0_ONLY
_RECEIVE_BATCH = 64
_WAIT_SLICE_MS = 100  # a recv without time-out still sees shutdown and Ctrl-C

# SJA1000 register bits.
_STATUS_BUS_OFF = 0x80
_MODE_LISTEN_ONLY = 0x02
_SEND_SELF_RECEPTION = 2


def parse_channel(channel: Any) -> Tuple[int, int]:
    """ "D.C" (or "D", or an int D) to (device index, channel index)."""
    text = str(channel).strip()
    if text.startswith("korlin"):
        text = text[len("korlin"):]
    device_text, _, channel_text = text.partition(".")
    try:
        device = int(device_text, 10)
        index = int(channel_text, 10) if channel_text else 0
    except ValueError:
        raise ValueError(f"channel {channel!r}: write 'D.C', for example '0.1'") from None
    if not 0 <= device < library.DEVICE_COUNT or not 0 <= index < library.CHANNEL_COUNT:
        raise ValueError(f"channel {channel!r}: a device is 0 to 31 and a channel 0 or 1")
    return device, index


def bus_timing(bitrate: Any, timing: Optional[can.BitTiming], btr0: Any = None,
               btr1: Any = None) -> Tuple[int, int]:
    """BTR0 and BTR1: given, from a can.BitTiming, or from the bit rate table."""
    if (btr0 is None) != (btr1 is None):
        raise ValueError("btr0 and btr1: give both, or neither")
    if btr0 is not None:
        return config.integer("btr0", btr0, 0, 0xFF), config.integer("btr1", btr1, 0, 0xFF)
    if timing is not None:
        return timing.btr0, timing.btr1
    rate = 500000 if bitrate is None else config.integer("bitrate", bitrate, 1, 10**7)
    if rate not in BIT_RATES:
        names = ", ".join(str(r) for r in BIT_RATES)
        raise ValueError(f"bitrate {rate}: one of {names}, or give btr0 and btr1")
    return BIT_RATES[rate]


def acceptance_filter(filters: Optional[can.typechecking.CanFilters]) -> Tuple[int, int]:
    """The controller's acceptance code and mask (single filter) for the filters.

    Only one filter that names its frame format can be given to the
    controller; anything else opens the filter wide. python-can filters every
    received frame in software as well, so the hardware filter only lightens
    the load and never decides alone.
    """
    if not filters or len(filters) != 1 or "extended" not in filters[0]:
        return 0, 0xFFFFFFFF
    can_id, can_mask = filters[0]["can_id"], filters[0]["can_mask"]
    if filters[0]["extended"]:
        # ID.28..0 in bits 31-3; RTR and the two unused bits are don't-care.
        mask = ~((can_mask & 0x1FFFFFFF) << 3) & 0xFFFFFFFF
        code = ((can_id & 0x1FFFFFFF) << 3) & ~mask & 0xFFFFFFFF
    else:
        # ID.10..0 in bits 31-21; RTR and the first two data bytes don't-care.
        mask = ~((can_mask & 0x7FF) << 21) & 0xFFFFFFFF
        code = ((can_id & 0x7FF) << 21) & ~mask & 0xFFFFFFFF
    return code, mask


def _text(field: bytes) -> str:
    return field.split(b"\0", 1)[0].decode("ascii", "replace")


def _error_text(error: library.ErrorInfo) -> str:
    names = {
        library.ERR_OVERRUN: "overrun",
        library.ERR_WARNING: "error warning",
        library.ERR_PASSIVE: "error passive",
        library.ERR_ARBITRATION_LOST: "arbitration lost",
        library.ERR_BUS: "bus error",
        library.ERR_COMMAND_FAILED: "the adapter did not answer in time",
    }
    return names.get(error.code, f"error code 0x{error.code:04X}")


class _OpenDevices:
    """The devices this process has open, and which of their channels are in use."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._channels: Dict[int, Set[int]] = {}

    def acquire(self, lib: ctypes.CDLL, device: int, channel: int) -> None:
        with self._lock:
            in_use = self._channels.get(device)
            if in_use is None:
                if lib.VCI_OpenDevice(_TYPE, device, 0) != 1:
                    raise can.CanInitializationError(
                        f"device {device} cannot be opened: {_failed_open_text(device)}")
                in_use = self._channels[device] = set()
            elif channel in in_use:
                raise can.CanInitializationError(
                    f"channel {device}.{channel} is already in use in this process")
            in_use.add(channel)

    def release(self, lib: ctypes.CDLL, device: int, channel: int) -> None:
        with self._lock:
            in_use = self._channels.get(device)
            if in_use is None or channel not in in_use:
                return
            in_use.discard(channel)
            if channel != 0 or in_use:
                lib.VCI_ResetCAN(_TYPE, device, channel)
            if not in_use:
                lib.VCI_CloseDevice(_TYPE, device)  # resets channel 0
                del self._channels[device]

    def channels(self, device: int) -> Optional[Set[int]]:
        with self._lock:
            in_use = self._channels.get(device)
            return None if in_use is None else set(in_use)

    def close_all(self, lib: ctypes.CDLL) -> None:
        with self._lock:
            for device, in_use in self._channels.items():
                if 1 in in_use:
                    lib.VCI_ResetCAN(_TYPE, device, 1)
                lib.VCI_CloseDevice(_TYPE, device)
            self._channels.clear()


_open_devices = _OpenDevices()


@atexit.register
def _close_left_open() -> None:
    if library._library is not None:
        _open_devices.close_all(library._library)


def _failed_open_text(device: int) -> str:
    """Why `device` did not open, where the system shows it (POSIX: the device
    directory and the adapter's driver)."""
    if device_directory is None:
        return "no adapter has that index, or another program has it open"
    return device_directory.explain_failed_open(device)


def _held_elsewhere() -> Set[int]:
    """Device indices another program holds (POSIX; nothing to tell elsewhere)."""
    return set() if device_directory is None else device_directory.held_elsewhere()


class KorlinMessage(can.Message):
    """A received frame: `timestamp` in host time (seconds since the epoch), and
    `adapter_timestamp`, the adapter's own stamp in its ticks (None when the
    frame came without one)."""

    __slots__ = ("adapter_timestamp",)

    def __init__(self, adapter_timestamp: Optional[int] = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.adapter_timestamp = adapter_timestamp


# CanFrame as bytes: canId, timestamp, hasTimestamp, sendMode, isRemote,
# isExtended, length, data, statusCode, statusData, spare.
_FRAME = struct.Struct("<IIBBBBB8sBBB")
_LOST_WITHIN = 0.5  # a query that fails sooner found the adapter's pipes gone
_PROBE_EVERY = 1.0  # seconds of silence between checks that the adapter is there
_BUS_OFF_RECHECK = 0.2
_SHUTDOWN_SEND_LIMIT = 5.0
_ECHO_SEARCH = 16
_DRAIN_BATCHES = 64  # receives of _RECEIVE_BATCH frames one fetch takes at most

_KNOWN_KEYWORDS = {"single_handle", "busy"}  # passed by python-can's tools and detect


class KorlinBus(can.BusABC):
    """One channel of a Korlin adapter as a python-can bus."""

    def __init__(
        self,
        channel: Any = "0.0",
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = 500000,
        timing: Optional[can.BitTiming] = None,
        listen_only: Any = False,
        receive_own_messages: Any = False,
        fd: Any = False,
        btr0: Any = None,
        btr1: Any = None,
        error_frames: Any = True,
        timestamp_unit: Any = 100e-6,
        tx_queue_size: Any = DEFAULT_QUEUE_SIZE,
        send_queued_at_shutdown: Any = True,
        **kwargs: Any,
    ) -> None:
        """
        :param channel: "D.C", device index and channel index ("0.1").
        :param can_filters: see :meth:`can.BusABC.set_filters`.
        :param bitrate: 10000 to 1000000, from the table of a 16 MHz SJA1000.
        :param timing: a :class:`can.BitTiming` with btr0 and btr1 instead.
        :param btr0: the bus timing registers instead (with btr1); no bit rate needed.
        :param listen_only: take part in the bus without acknowledging or sending.
        :param receive_own_messages: frames this bus sends are received by it too
            (with ``is_rx`` False).
        :param error_frames: deliver the adapter's status reports as error frames
            (SocketCAN's layout); on by default.
        :param timestamp_unit: seconds per tick of the adapter's time stamps.
        :param tx_queue_size: frames :meth:`send` may queue ahead of the adapter.
        :param send_queued_at_shutdown: :meth:`shutdown` sends what is queued
            (True) or throws it away (False).
        """
        self._closed = True  # until the device is ours
        config.warn_unknown(set(kwargs) - _KNOWN_KEYWORDS)
        for name in _KNOWN_KEYWORDS:
            kwargs.pop(name, None)
        if config.flag("fd", fd):
            raise can.CanInterfaceNotImplementedError("Korlin adapters have no CAN FD")
        try:
            self._lib = library.load()
        except library.LibraryNotFound as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        self._device, self._channel = parse_channel(channel)
        self._btr = bus_timing(bitrate, timing, btr0, btr1)
        self._listen_only = config.flag("listen_only", listen_only)
        self._echo = config.flag("receive_own_messages", receive_own_messages)
        self._send_mode = _SEND_SELF_RECEPTION if self._echo else 0
        self._error_frames = config.flag("error_frames", error_frames)
        self._send_at_shutdown = config.flag("send_queued_at_shutdown", send_queued_at_shutdown)
        queue_size = config.integer("tx_queue_size", tx_queue_size, 1, 1 << 20)
        self._clock = StampClock(config.real("timestamp_unit", timestamp_unit),
                                 warn=lambda text: warnings.warn(f"korlin {self._name}: {text}"))
        self._filter = (0, 0xFFFFFFFF)
        self._started = False
        self._lost = False
        self._bus_off = False
        self._bus_off_checked = 0.0
        self._tx_error: Optional[can.CanOperationError] = None
        self._pending: Deque[can.Message] = deque()
        self._tx_reports: Deque[can.Message] = deque()
        self._echoes: Deque[tuple] = deque(maxlen=4 * queue_size)
        self._buffer = (library.CanFrame * _RECEIVE_BATCH)()
        self._status = library.CanFrame()
        self._last_call: Optional[float] = None  # start of the last receive that emptied the queue
        self._last_seen = time.monotonic()
        self._newest = 0.0  # host time of the newest data frame
        self._name = f"{self._device}.{self._channel}"
        self._transmitter: Optional[Transmitter] = None

        _open_devices.acquire(self._lib, self._device, self._channel)
        self._closed = False
        try:
            info = library.BoardInfo()
            if self._lib.VCI_ReadBoardInfo(_TYPE, self._device, ctypes.byref(info)) != 1:
                raise can.CanInitializationError(
                    f"device {self._device}: no board information, the adapter did not answer")
            self.board_info = info
            self.channel_info = (f"Korlin {_text(info.hardwareType)} {_text(info.serialNumber)} "
                                 f"channel {self._name}")
            # Frames and reports the library kept from an earlier bus on this channel.
            self._lib.VCI_ClearBuffer(_TYPE, self._device, self._channel)
            while self._take_status_frame():
                pass
            super().__init__(channel=self._name, can_filters=can_filters, **kwargs)
            self._configure()
            self._transmitter = Transmitter(self._lib, self._device, self._channel, self._name,
                                            self._refused, queue_size)
        except BaseException:
            self._closed = True
            _open_devices.release(self._lib, self._device, self._channel)
            raise

    # ------------------------------------------------------------ set-up

    def _configure(self) -> None:
        config_record = library.ChannelConfig(
            acceptCode=self._filter[0], acceptMask=self._filter[1], filterMode=1,
            btr0=self._btr[0], btr1=self._btr[1], workMode=1 if self._listen_only else 0)
        if self._started:
            self._lib.VCI_ResetCAN(_TYPE, self._device, self._channel)
            self._started = False
        if self._lib.VCI_InitCAN(_TYPE, self._device, self._channel,
                                 ctypes.byref(config_record)) != 1:
            raise can.CanInitializationError(f"channel {self._name} cannot be configured")
        if self._lib.VCI_StartCAN(_TYPE, self._device, self._channel) != 1:
            raise can.CanInitializationError(f"channel {self._name} cannot be started")
        self._started = True

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        wanted = acceptance_filter(filters)
        if wanted != self._filter:
            self._filter = wanted
            if self._started:
                self._configure()

    def _matches_filters(self, msg: can.Message) -> bool:
        # Error frames pass every filter, as SocketCAN's do.
        return msg.is_error_frame or super()._matches_filters(msg)

    # ------------------------------------------------------------ sending

    def _check_usable(self) -> None:
        if self._closed:
            raise can.CanOperationError("bus is closed")
        if self._lost:
            raise can.CanOperationError(f"adapter {self._device} was unplugged")

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Queues one frame for the adapter and returns.

        Waits up to `timeout` seconds (None: as long as it takes) while the
        transmit queue is full. Raises ValueError for a frame that a classic
        CAN controller cannot send, and CanOperationError while the channel is
        bus-off, after the adapter refused queued frames, once its adapter was
        unplugged and after shutdown.
        """
        self._check_usable()
        error, self._tx_error = self._tx_error, None
        if error is not None:
            raise error
        if self._bus_off and not self._still_bus_off():
            self._bus_off = False
        if self._bus_off:
            raise can.CanOperationError(f"channel {self._name} is bus-off: nothing can be sent")
        frame, echo = self._encode(msg)
        assert self._transmitter is not None
        self._transmitter.put(frame, timeout)
        if self._echo:
            self._echoes.append(echo)

    def _encode(self, msg: can.Message) -> Tuple[bytes, tuple]:
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("only classic data and remote frames can be sent")
        if self._listen_only:
            raise can.CanOperationError(f"channel {self._name} is listen-only")
        can_id = msg.arbitration_id
        extended = bool(msg.is_extended_id)
        limit = 0x1FFFFFFF if extended else 0x7FF
        if not 0 <= can_id <= limit:
            kind = "an extended" if extended else "a standard"
            raise ValueError(f"arbitration_id 0x{can_id:X}: {kind} identifier is 0 to 0x{limit:X}")
        data = bytes(msg.data or b"")
        if len(data) > 8:
            raise ValueError(f"data: {len(data)} bytes; a classic CAN frame carries at most 8")
        remote = bool(msg.is_remote_frame)
        dlc = msg.dlc
        if not 0 <= dlc <= 8:
            raise ValueError(f"dlc {dlc}: a classic CAN frame's length is 0 to 8")
        if remote:
            data = b""
        elif dlc != len(data):
            raise ValueError(f"dlc {dlc}: the frame has {len(data)} data bytes")
        frame = _FRAME.pack(can_id, 0, 0, self._send_mode, remote, extended, dlc, data, 0, 0, 0)
        return frame, (can_id, extended, remote, dlc, data)

    def _still_bus_off(self) -> bool:
        now = time.monotonic()
        if now - self._bus_off_checked < _BUS_OFF_RECHECK:
            return True
        self._bus_off_checked = now
        status = library.ChannelStatus()
        if self._lib.VCI_ReadCANStatus(_TYPE, self._device, self._channel,
                                       ctypes.byref(status)) != 1:
            return True
        return bool(status.status & _STATUS_BUS_OFF)

    def _refused(self, refused: int, batch: int) -> None:
        """In the sender thread: the adapter did not take `refused` of `batch` frames."""
        error = self._read_error()
        status = library.ChannelStatus()
        answered = self._lib.VCI_ReadCANStatus(_TYPE, self._device, self._channel,
                                               ctypes.byref(status)) == 1
        if not answered:
            self._probe()
        bus_off = answered and bool(status.status & _STATUS_BUS_OFF)
        if bus_off:
            self._bus_off, self._bus_off_checked = True, time.monotonic()
            reason = "the channel is bus-off"
        elif self._lost:
            reason = f"adapter {self._device} was unplugged"
        elif error.code == library.ERR_COMMAND_FAILED:
            reason = "the adapter did not take them in time"
        else:
            reason = "the adapter refused them"
            if error.code:
                reason += f" ({_error_text(error)})"
        self._tx_error = can.CanOperationError(
            f"{refused} of {batch} queued frames not sent on {self._name}: {reason}")
        if self._error_frames:
            can_id, data = error_frames.transmit_error_frame(
                bus_off, status.txErrorCounter if answered else 0,
                status.rxErrorCounter if answered else 0)
            self._tx_reports.append(self._error_message(can_id, data, time.time(), None))

    def flush_tx_buffer(self) -> None:
        """Throws away the frames queued for the adapter and not yet handed to it."""
        if self._transmitter is not None:
            self._transmitter.discard()

    # ------------------------------------------------------------ receiving

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if self._closed:
            raise can.CanOperationError("bus is closed")
        if self._pending:
            return self._pending.popleft(), False
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        while True:
            left_ms = _WAIT_SLICE_MS
            if deadline is not None:
                left_ms = min(left_ms, max(0, int((deadline - time.monotonic()) * 1000)))
            # Frames received before a loss are still handed out.
            self._fetch(0 if self._lost else left_ms)
            if self._pending:
                return self._pending.popleft(), False
            self._check_usable()
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _fetch(self, wait_ms: int) -> None:
        """Takes what the library holds for the channel into the pending messages."""
        started = time.time()
        count = self._lib.VCI_Receive(_TYPE, self._device, self._channel, self._buffer,
                                      _RECEIVE_BATCH, wait_ms)
        raw = ctypes.string_at(self._buffer, count * _FRAME.size)
        # A late reader takes all that waits (up to a bound): the newest
        # frames, read as they came, pin the clock for the older ones.
        batches = 1
        while count == _RECEIVE_BATCH and batches < _DRAIN_BATCHES:
            count = self._lib.VCI_Receive(_TYPE, self._device, self._channel, self._buffer,
                                          _RECEIVE_BATCH, 0)
            raw += ctypes.string_at(self._buffer, count * _FRAME.size)
            batches += 1
        read_time = time.time()
        arrived_after = self._last_call
        self._last_call = started if count < _RECEIVE_BATCH else None
        count = len(raw) // _FRAME.size
        messages = []
        if count:
            frames = list(_FRAME.iter_unpack(raw))
            newest = frames[-1]
            if newest[2]:
                # The newest frame bounds the clock first, so that a late read
                # keeps the spacing of the frames before it.
                self._clock.map(newest[1], read_time, arrived_after)
            messages = [self._data_message(fields, read_time, arrived_after) for fields in frames]
            # In the order they came, even when a tighter offset came between.
            for message in messages:
                if message.timestamp < self._newest:
                    message.timestamp = self._newest
                self._newest = message.timestamp
        reports = []
        while self._take_status_frame():
            report = self._status_message(read_time, arrived_after)
            if report is not None:
                reports.append(report)
        while self._tx_reports:
            reports.append(self._tx_reports.popleft())
        if reports:
            messages = sorted(messages + reports, key=lambda m: m.timestamp)
        self._pending.extend(messages)
        now = time.monotonic()
        if count or reports:
            self._last_seen = now
        elif now - self._last_seen >= _PROBE_EVERY:
            self._last_seen = now
            self._probe()

    def _take_status_frame(self) -> bool:
        return self._lib.VCI_GetReference(_TYPE, self._device, self._channel,
                                          library.REF_STATUS_FRAME,
                                          ctypes.byref(self._status)) == 1

    def _stamp(self, raw: int, has_stamp: int, read_time: float,
               arrived_after: Optional[float]) -> Tuple[float, Optional[int]]:
        if not has_stamp:
            return read_time, None
        return self._clock.map(raw, read_time, arrived_after), raw

    def _data_message(self, fields: tuple, read_time: float,
                      arrived_after: Optional[float]) -> can.Message:
        can_id, raw, has_stamp, _, remote, extended, length, data, _, _, _ = fields
        length = min(length, 8)
        data = b"" if remote else data[:length]
        is_rx = True
        if self._echoes:
            is_rx = not self._take_echo((can_id, bool(extended), bool(remote), length, data))
        timestamp, adapter_stamp = self._stamp(raw, has_stamp, read_time, arrived_after)
        return KorlinMessage(timestamp=timestamp, adapter_timestamp=adapter_stamp,
                             arbitration_id=can_id, is_extended_id=bool(extended),
                             is_remote_frame=bool(remote), dlc=length, data=data,
                             channel=self._name, is_rx=is_rx, check=False)

    def _take_echo(self, key: tuple) -> bool:
        """True when the frame is one this bus sent: its echo comes back in order;
        frames that never came back (not acknowledged) are passed over."""
        for index in range(min(len(self._echoes), _ECHO_SEARCH)):
            if self._echoes[index] == key:
                for _ in range(index + 1):
                    self._echoes.popleft()
                return True
        return False

    def _status_message(self, read_time: float,
                        arrived_after: Optional[float]) -> Optional[can.Message]:
        frame = self._status
        code = frame.statusCode
        data = bytes(frame.data[:min(frame.length, 8)])
        if not self._error_frames:
            return None
        can_id, payload = error_frames.error_frame(code, data)
        timestamp, adapter_stamp = self._stamp(frame.timestamp, frame.hasTimestamp, read_time,
                                               arrived_after)
        return self._error_message(can_id, payload, timestamp, adapter_stamp)

    def _error_message(self, can_id: int, data: bytes, timestamp: float,
                       adapter_stamp: Optional[int]) -> can.Message:
        return KorlinMessage(timestamp=timestamp, adapter_timestamp=adapter_stamp,
                             arbitration_id=can_id, is_extended_id=True, is_error_frame=True,
                             dlc=8, data=data, channel=self._name, is_rx=True, check=False)

    def _probe(self) -> None:
        """Asks the adapter for its bus statistics. The library fails a query at
        once when the receiver found the adapter gone and released its pipes;
        an adapter that is there but silent makes it wait out its time-out."""
        statistics = (ctypes.c_uint8 * 2)()
        started = time.monotonic()
        if self._lib.VCI_GetReference(_TYPE, self._device, self._channel,
                                      library.REF_BUS_STATISTICS, statistics) == 1:
            return
        if time.monotonic() - started < _LOST_WITHIN:
            self._lost = True

    # ------------------------------------------------------------ status

    def channel_status(self) -> Dict[str, int]:
        """The controller's registers, error counters and bus load (whole percent)."""
        self._check_usable()
        status = library.ChannelStatus()
        if self._lib.VCI_ReadCANStatus(_TYPE, self._device, self._channel,
                                       ctypes.byref(status)) != 1:
            self._probe()
            self._check_usable()
            raise can.CanOperationError(f"channel {self._name}: no status, the adapter did not answer")
        return {name: getattr(status, name) for name, _ in library.ChannelStatus._fields_}

    def _read_error(self) -> library.ErrorInfo:
        error = library.ErrorInfo()
        self._lib.VCI_ReadErrInfo(_TYPE, self._device, self._channel, ctypes.byref(error))
        return error

    @property
    def state(self) -> BusState:
        """ERROR when bus-off, PASSIVE when listen-only or error-passive, else ACTIVE."""
        status = self.channel_status()
        if status["status"] & _STATUS_BUS_OFF:
            return BusState.ERROR
        if status["mode"] & _MODE_LISTEN_ONLY or max(status["rxErrorCounter"],
                                                      status["txErrorCounter"]) >= 128:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        """ACTIVE takes part in the bus, PASSIVE listens only."""
        if new_state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise ValueError(f"{new_state} cannot be set; ACTIVE or PASSIVE")
        self._check_usable()
        listen_only = new_state == BusState.PASSIVE
        if listen_only != self._listen_only:
            self._listen_only = listen_only
            self._configure()

    # ------------------------------------------------------------ life

    def shutdown(self) -> None:
        """Sends what is queued (or throws it away, as send_queued_at_shutdown
        says), resets the channel and closes the device with its last bus."""
        if self._closed:
            return
        if self._transmitter is not None:
            if self._send_at_shutdown and not self._lost:
                self._transmitter.wait_until_sent(_SHUTDOWN_SEND_LIMIT)
            self._transmitter.stop()
        self._closed = True
        super().shutdown()
        _open_devices.release(self._lib, self._device, self._channel)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """Every channel of every adapter that opens or that this process has open,
        and both channels of every device index another program holds, marked
        ``"busy": True``."""
        try:
            lib = library.load()
        except library.LibraryNotFound:
            return []
        configs: List[can.typechecking.AutoDetectedConfig] = []
        held = _held_elsewhere()
        for device in range(library.DEVICE_COUNT):
            count = library.CHANNEL_COUNT
            busy = False
            if _open_devices.channels(device) is None:
                if lib.VCI_OpenDevice(_TYPE, device, 0) != 1:
                    if device not in held:
                        continue
                    busy = True
                else:
                    info = library.BoardInfo()
                    if lib.VCI_ReadBoardInfo(_TYPE, device, ctypes.byref(info)) == 1:
                        count = min(max(info.channelCount, 1), library.CHANNEL_COUNT)
                    lib.VCI_CloseDevice(_TYPE, device)
            for channel in range(count):
                entry: Dict[str, Any] = {"interface": "korlin", "channel": f"{device}.{channel}"}
                if busy:
                    entry["busy"] = True
                configs.append(entry)  # type: ignore[arg-type]
        return configs
