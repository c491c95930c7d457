"""KorlinBus: a python-can bus on one channel of a Korlin adapter.

    import can
    with can.Bus(interface="korlin", channel="0.0", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x11\\x22", is_extended_id=False))
        print(bus.recv(timeout=1.0))

The channel is "D.C": device index D (0 to 31) and channel C (0 or 1); "D"
alone means channel 0. The two channels of one adapter may be opened as two
buses of one process; the device is opened with the first and closed with
the last.
"""

import atexit
import ctypes
import threading
import time
from collections import deque
from typing import Any, Deque, Dict, List, Optional, Set, Tuple

import can
from can import BusState

from . import library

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

# Device type 0: a close resets channel 0 only; channel 1 is reset by its own
# call while the device still answers (a close with type 4 would wait for a
# reply that nobody dispatches any more).
_TYPE = 0
_RECEIVE_BATCH = 64
_WAIT_SLICE_MS = 100  # a recv without time-out still sees shutdown and Ctrl-C

# SJA1000 register bits.
_STATUS_BUS_OFF = 0x80
_MODE_LISTEN_ONLY = 0x02
_SEND_SELF_RECEPTION = 2


def parse_channel(channel: Any) -> Tuple[int, int]:
    """ "D.C" (or "D", or an int D) to (device index, channel index)."""
    text = str(channel).strip()
    device_text, _, channel_text = text.partition(".")
    try:
        device = int(device_text, 10)
        index = int(channel_text, 10) if channel_text else 0
    except ValueError:
        raise ValueError(f"channel {channel!r}: write 'D.C', for example '0.1'") from None
    if not 0 <= device < library.DEVICE_COUNT or not 0 <= index < library.CHANNEL_COUNT:
        raise ValueError(f"channel {channel!r}: a device is 0 to 31 and a channel 0 or 1")
    return device, index


def bus_timing(bitrate: Optional[int], timing: Optional[can.BitTiming]) -> Tuple[int, int]:
    """BTR0 and BTR1 from a can.BitTiming (btr0/btr1) or from the bit rate table."""
    if timing is not None:
        return timing.btr0, timing.btr1
    rate = 500000 if bitrate is None else int(bitrate)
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
                        f"device {device} cannot be opened: no adapter has that index, "
                        "or another program has it open")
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


class KorlinBus(can.BusABC):
    """One channel of a Korlin adapter as a python-can bus."""

    def __init__(
        self,
        channel: Any = "0.0",
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = 500000,
        timing: Optional[can.BitTiming] = None,
        listen_only: bool = False,
        receive_own_messages: bool = False,
        fd: bool = False,
        **kwargs: Any,
    ) -> None:
        """
        :param channel: "D.C", device index and channel index ("0.1").
        :param can_filters: see :meth:`can.BusABC.set_filters`.
        :param bitrate: 10000 to 1000000, from the table of a 16 MHz SJA1000.
        :param timing: a :class:`can.BitTiming` with btr0 and btr1 instead.
        :param listen_only: take part in the bus without acknowledging or sending.
        :param receive_own_messages: frames this bus sends are received by it too.
        """
        if fd:
            raise can.CanInterfaceNotImplementedError("Korlin adapters have no CAN FD")
        try:
            self._lib = library.load()
        except library.LibraryNotFound as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        self._device, self._channel = parse_channel(channel)
        self._btr = bus_timing(bitrate, timing)
        self._listen_only = bool(listen_only)
        self._send_mode = _SEND_SELF_RECEPTION if receive_own_messages else 0
        self._filter = (0, 0xFFFFFFFF)
        self._started = False
        self._closed = False
        self._pending: Deque[can.Message] = deque()
        self._buffer = (library.CanFrame * _RECEIVE_BATCH)()
        self._name = f"{self._device}.{self._channel}"

        _open_devices.acquire(self._lib, self._device, self._channel)
        try:
            info = library.BoardInfo()
            if self._lib.VCI_ReadBoardInfo(_TYPE, self._device, ctypes.byref(info)) != 1:
                raise can.CanInitializationError(
                    f"device {self._device}: no board information, the adapter did not answer")
            self.board_info = info
            self.channel_info = (f"Korlin {_text(info.hardwareType)} {_text(info.serialNumber)} "
                                 f"channel {self._name}")
            # Frames the library kept from an earlier bus on this channel.
            self._lib.VCI_ClearBuffer(_TYPE, self._device, self._channel)
            super().__init__(channel=self._name, can_filters=can_filters, **kwargs)
            self._configure()
        except BaseException:
            _open_devices.release(self._lib, self._device, self._channel)
            self._closed = True
            raise

    # ------------------------------------------------------------ set-up

    def _configure(self) -> None:
        config = library.ChannelConfig(
            acceptCode=self._filter[0], acceptMask=self._filter[1], filterMode=1,
            btr0=self._btr[0], btr1=self._btr[1], workMode=1 if self._listen_only else 0)
        if self._started:
            self._lib.VCI_ResetCAN(_TYPE, self._device, self._channel)
            self._started = False
        if self._lib.VCI_InitCAN(_TYPE, self._device, self._channel, ctypes.byref(config)) != 1:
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

    # ------------------------------------------------------------ frames

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends one frame; the adapter's own time-outs apply (about 3 s at most)."""
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("only classic data and remote frames can be sent")
        if self._listen_only:
            raise can.CanOperationError(f"channel {self._name} is listen-only")
        frame = library.CanFrame()
        frame.canId = msg.arbitration_id
        frame.isExtended = 1 if msg.is_extended_id else 0
        frame.isRemote = 1 if msg.is_remote_frame else 0
        frame.length = min(msg.dlc, 8)
        frame.sendMode = self._send_mode
        for i, byte in enumerate(bytes(msg.data or b"")[:8]):
            frame.data[i] = byte
        if self._lib.VCI_Transmit(_TYPE, self._device, self._channel, ctypes.byref(frame), 1) != 1:
            error = self._read_error()
            reason = _error_text(error) if error.code else "the adapter did not take it"
            raise can.CanOperationError(f"frame not sent on {self._name}: {reason}")

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if self._pending:
            return self._pending.popleft(), False
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        while not self._closed:
            left_ms = _WAIT_SLICE_MS
            if deadline is not None:
                left_ms = min(left_ms, max(0, int((deadline - time.monotonic()) * 1000)))
            count = self._lib.VCI_Receive(_TYPE, self._device, self._channel, self._buffer,
                                          _RECEIVE_BATCH, left_ms)
            if count:
                now = time.time()
                for frame in self._buffer[:count]:
                    self._pending.append(self._message(frame, now))
                return self._pending.popleft(), False
            if deadline is not None and time.monotonic() >= deadline:
                break
        return None, False

    def _message(self, frame: library.CanFrame, timestamp: float) -> can.Message:
        length = min(frame.length, 8)
        remote = bool(frame.isRemote)
        return can.Message(
            timestamp=timestamp,
            arbitration_id=frame.canId,
            is_extended_id=bool(frame.isExtended),
            is_remote_frame=remote,
            dlc=length,
            data=b"" if remote else bytes(frame.data[:length]),
            channel=self._name,
            is_rx=True,
        )

    # ------------------------------------------------------------ status

    def channel_status(self) -> Dict[str, int]:
        """The controller's registers, error counters and bus load (whole percent)."""
        status = library.ChannelStatus()
        if self._lib.VCI_ReadCANStatus(_TYPE, self._device, self._channel,
                                       ctypes.byref(status)) != 1:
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
        listen_only = new_state == BusState.PASSIVE
        if listen_only != self._listen_only:
            self._listen_only = listen_only
            self._configure()

    # ------------------------------------------------------------ life

    def shutdown(self) -> None:
        if self._closed:
            return
        self._closed = True
        super().shutdown()
        _open_devices.release(self._lib, self._device, self._channel)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """Every channel of every adapter that opens (or that this process has open)."""
        try:
            lib = library.load()
        except library.LibraryNotFound:
            return []
        configs: List[can.typechecking.AutoDetectedConfig] = []
        for device in range(library.DEVICE_COUNT):
            count = library.CHANNEL_COUNT
            if _open_devices.channels(device) is None:
                if lib.VCI_OpenDevice(_TYPE, device, 0) != 1:
                    continue
                info = library.BoardInfo()
                if lib.VCI_ReadBoardInfo(_TYPE, device, ctypes.byref(info)) == 1:
                    count = min(max(info.channelCount, 1), library.CHANNEL_COUNT)
                lib.VCI_CloseDevice(_TYPE, device)
            for channel in range(count):
                configs.append({"interface": "korlin", "channel": f"{device}.{channel}"})
        return configs
