# SPDX-License-Identifier: MIT
"""KorlinBus: a python-can bus on one channel of a Korlin adapter.

    import can
    with can.Bus(interface="korlin", channel="0.0", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x11\\x22", is_extended_id=False))
        print(bus.recv(timeout=1.0))

The channel is "D.C": device index D (0 to 31) and channel C (0 or 1); "D"
alone means channel 0, and the name korlinctl prints ("korlin0.1") is taken
too. The two channels of one adapter may be opened as two buses of one
process, and one channel as several buses, each receiving every frame; the
device is opened with the first bus and closed with the last.
"""

import atexit
import ctypes
import os
import sys
import threading
import time
import warnings
from typing import Any, Dict, List, Optional, Set, Tuple

import can
from can import BusState

from . import config, library
from .channel import FRAME, EchoKey, KorlinMessage, Settings, SharedChannel, Subscriber
from .transmit import DEFAULT_QUEUE_SIZE, Transmitter

__all__ = ["KorlinBus", "KorlinMessage", "parse_channel", "bus_timing", "acceptance_filter"]

if sys.platform != "win32":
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
DEFAULT_BITRATE = 500000
DEFAULT_TIMESTAMP_UNIT = 100e-6

# A close resets channel 0 only; channel 1 is reset by its own call while the
# device still answers (a close with DEVICE_TYPE would wait for a reply that
# nobody dispatches any more).
_TYPE = library.DEVICE_TYPE_CHANNEL0_ONLY
_DEFAULT_SETTINGS = Settings(BIT_RATES[DEFAULT_BITRATE], False, DEFAULT_TIMESTAMP_UNIT)

# SJA1000 register bits.
_STATUS_BUS_OFF = 0x80
_MODE_LISTEN_ONLY = 0x02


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
               btr1: Any = None) -> Optional[Tuple[int, int]]:
    """BTR0 and BTR1: given, from a can.BitTiming, or from the bit rate table;
    None when none of them is given."""
    if (btr0 is None) != (btr1 is None):
        raise ValueError("btr0 and btr1: give both, or neither")
    if btr0 is not None:
        return config.integer("btr0", btr0, 0, 0xFF), config.integer("btr1", btr1, 0, 0xFF)
    if timing is not None:
        return timing.btr0, timing.btr1
    if bitrate is None:
        return None
    rate = config.integer("bitrate", bitrate, 1, 10**7)
    if rate not in BIT_RATES:
        names = ", ".join(str(r) for r in BIT_RATES)
        raise ValueError(f"bitrate {rate}: one of {names}, or give btr0 and btr1")
    return BIT_RATES[rate]


def acceptance_filter(filters: Optional[can.typechecking.CanFilters]) -> Tuple[int, int]:
    """The controller's acceptance code and mask (single filter) for the filters.

    Only one filter that names its frame format can be given to the
    controller; anything else opens the filter wide. The bus filters every
    received frame in software as well, so the controller's filter only
    lightens the load and never decides alone.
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
    """The devices this process has open, and the channels of them in use,
    each shared by the buses on it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._channels: Dict[int, Dict[int, SharedChannel]] = {}

    def join(self, lib: ctypes.CDLL, device: int, index: int, wanted: Settings,
             acceptance: Tuple[int, int], subscriber: Subscriber) -> SharedChannel:
        """The channel, opened and started with the settings when no bus of
        this process has it yet. A setting that is None is the default or, on
        a channel that runs, the channel's own."""
        with self._lock:
            in_use = self._channels.get(device)
            if in_use is None:
                if lib.VCI_OpenDevice(_TYPE, device, 0) != 1:
                    raise can.CanInitializationError(
                        f"device {device} cannot be opened: {_failed_open_text(device)}")
                in_use = self._channels[device] = {}
            shared = in_use.get(index)
            base = _DEFAULT_SETTINGS if shared is None else shared.settings
            settings = Settings(*(b if w is None else w for w, b in zip(wanted, base)))
            try:
                if shared is None:
                    shared = SharedChannel(lib, device, index, settings, acceptance,
                                           warn=lambda text: warnings.warn(
                                               f"korlin {device}.{index}: {text}"))
                    shared.subscribe(subscriber)
                    shared.start()
                    in_use[index] = shared
                else:
                    shared.admit(settings, acceptance)
                    shared.subscribe(subscriber)
            except BaseException:
                if not in_use:
                    lib.VCI_CloseDevice(_TYPE, device)
                    del self._channels[device]
                raise
            return shared

    def leave(self, shared: SharedChannel, subscriber: Subscriber) -> None:
        with self._lock:
            in_use = self._channels.get(shared.device)
            if in_use is None or in_use.get(shared.index) is not shared:
                return
            if not shared.unsubscribe(subscriber):
                return
            shared.stop()
            lib, device = shared.lib, shared.device
            del in_use[shared.index]
            if shared.index != 0 or in_use:
                lib.VCI_ResetCAN(_TYPE, device, shared.index)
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
                for shared in in_use.values():
                    shared.stop()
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


_SHUTDOWN_SEND_LIMIT = 5.0

_KNOWN_KEYWORDS = {"single_handle", "busy"}  # passed by python-can's tools and detect


class KorlinBus(can.BusABC):
    """One channel of a Korlin adapter as a python-can bus."""

    def __init__(
        self,
        channel: Any = "0.0",
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = None,
        timing: Optional[can.BitTiming] = None,
        listen_only: Any = None,
        receive_own_messages: Any = False,
        fd: Any = False,
        btr0: Any = None,
        btr1: Any = None,
        error_frames: Any = True,
        timestamp_unit: Any = None,
        tx_queue_size: Any = DEFAULT_QUEUE_SIZE,
        send_queued_at_shutdown: Any = True,
        **kwargs: Any,
    ) -> None:
        """
        :param channel: "D.C", device index and channel index ("0.1").
        :param can_filters: see :meth:`can.BusABC.set_filters`.
        :param bitrate: 10000 to 1000000, from the table of a 16 MHz SJA1000
            (default 500000, or what the channel runs at when another bus of
            this process has it open).
        :param timing: a :class:`can.BitTiming` with btr0 and btr1 instead.
        :param btr0: the bus timing registers instead (with btr1); no bit rate needed.
        :param listen_only: take part in the bus without acknowledging or sending
            (default False).
        :param receive_own_messages: frames this bus sends are received by it too
            (with ``is_rx`` False).
        :param error_frames: deliver the adapter's status reports as error frames
            (SocketCAN's layout); on by default.
        :param timestamp_unit: seconds per tick of the adapter's time stamps
            (default 0.0001).
        :param tx_queue_size: frames :meth:`send` may queue ahead of the adapter.
        :param send_queued_at_shutdown: :meth:`shutdown` sends what is queued
            (True) or throws it away (False).
        """
        self._closed = True  # until the channel is ours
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
        self._name = f"{self._device}.{self._channel}"
        wanted = Settings(
            bus_timing(bitrate, timing, btr0, btr1),
            None if listen_only is None else config.flag("listen_only", listen_only),
            None if timestamp_unit is None else config.real("timestamp_unit", timestamp_unit))
        own_messages = config.flag("receive_own_messages", receive_own_messages)
        self._subscriber = Subscriber(self._name, config.flag("error_frames", error_frames),
                                      own_messages)
        self._inbox = self._subscriber.messages
        self._send_at_shutdown = config.flag("send_queued_at_shutdown", send_queued_at_shutdown)
        queue_size = config.integer("tx_queue_size", tx_queue_size, 1, 1 << 20)
        self._tx_error: Optional[can.CanOperationError] = None
        self._transmitter: Optional[Transmitter] = None

        self._shared = _open_devices.join(self._lib, self._device, self._channel, wanted,
                                          acceptance_filter(can_filters), self._subscriber)
        self._closed = False
        try:
            info = library.BoardInfo()
            if self._lib.VCI_ReadBoardInfo(_TYPE, self._device, ctypes.byref(info)) != 1:
                raise can.CanInitializationError(
                    f"device {self._device}: no board information, the adapter did not answer")
            self.board_info = info
            self.channel_info = (f"Korlin {_text(info.hardwareType)} {_text(info.serialNumber)} "
                                 f"channel {self._name}")
            super().__init__(channel=self._name, can_filters=can_filters, **kwargs)
            self._transmitter = Transmitter(
                lambda batch: self._shared.transmit(self._subscriber, batch), self._name,
                self._refused, queue_size)
        except BaseException:
            self._closed = True
            _open_devices.leave(self._shared, self._subscriber)
            raise

    # ------------------------------------------------------------ filters

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        # The bus filters in software: a change never restarts the controller,
        # so no frame is lost. Only frames the controller's filter (set when
        # the channel was opened) hides make it open wider.
        shared = getattr(self, "_shared", None)
        if shared is not None:
            shared.widen(acceptance_filter(filters))

    def _matches_filters(self, msg: can.Message) -> bool:
        # Error frames pass every filter, as SocketCAN's do.
        return self._filters is None or msg.is_error_frame or super()._matches_filters(msg)

    # ------------------------------------------------------------ sending

    def _check_usable(self) -> None:
        if self._closed:
            raise can.CanOperationError("bus is closed")
        if self._shared.lost:
            raise can.CanOperationError(f"adapter {self._device} was unplugged")

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Queues one frame for the adapter and returns.

        Waits up to `timeout` seconds (None: as long as it takes) for room in
        a full transmit queue. Raises ValueError for a frame that a classic
        CAN controller cannot send, and CanOperationError while the channel is
        bus-off, after the adapter refused queued frames, once its adapter was
        unplugged and after shutdown.
        """
        self._check_usable()
        error, self._tx_error = self._tx_error, None
        if error is not None:
            raise error
        if self._shared.still_bus_off():
            raise can.CanOperationError(f"channel {self._name} is bus-off: nothing can be sent")
        entry = self._encode(msg)
        assert self._transmitter is not None
        self._transmitter.put(entry, timeout)

    def _encode(self, msg: can.Message) -> Tuple[bytes, Optional[EchoKey]]:
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("only classic data and remote frames can be sent")
        if self._shared.settings.listen_only:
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
        mode = self._shared.send_mode(self._subscriber)
        frame = FRAME.pack(can_id, 0, 0, mode, remote, extended, dlc, data, 0, 0, 0)
        return frame, (can_id, extended, remote, dlc, data) if mode else None

    def _refused(self, refused: int, batch: int) -> None:
        """In the sender thread: the adapter did not take `refused` of `batch` frames."""
        error = self._read_error()
        status = self._shared.read_status()
        if status is None:
            self._shared.probe()
        bus_off = self._shared.refused(status)
        if bus_off:
            reason = "the channel is bus-off"
        elif self._shared.lost:
            reason = f"adapter {self._device} was unplugged"
        elif error.code == library.ERR_COMMAND_FAILED:
            reason = "the adapter did not take them in time"
        else:
            reason = "the adapter refused them"
            if error.code:
                reason += f" ({_error_text(error)})"
        self._tx_error = can.CanOperationError(
            f"{refused} of {batch} queued frames not sent on {self._name}: {reason}")

    def flush_tx_buffer(self) -> None:
        """Throws away the frames queued for the adapter and not yet handed to it."""
        if self._transmitter is not None:
            self._transmitter.discard()

    # ------------------------------------------------------------ receiving

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if self._closed:
            raise can.CanOperationError("bus is closed")
        inbox = self._inbox
        try:
            return inbox.popleft(), False
        except IndexError:  # empty, or another thread took the last one
            pass
        # The channel's reader thread fills the inbox; this waits for it
        # without polling, to the microsecond.
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        arrived = self._subscriber.arrived
        with arrived:
            while True:
                try:
                    return inbox.popleft(), False
                except IndexError:
                    pass
                self._check_usable()
                if deadline is None:
                    arrived.wait()
                    continue
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                arrived.wait(left)

    # ------------------------------------------------------------ status

    def channel_status(self) -> Dict[str, int]:
        """The controller's registers, error counters and bus load (whole percent)."""
        self._check_usable()
        status = self._shared.read_status()
        if status is None:
            self._shared.probe()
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
        """ACTIVE takes part in the bus, PASSIVE listens only (for every bus on
        the channel: the controller's mode)."""
        if new_state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise ValueError(f"{new_state} cannot be set; ACTIVE or PASSIVE")
        self._check_usable()
        self._shared.set_listen_only(new_state == BusState.PASSIVE)

    # ------------------------------------------------------------ life

    def shutdown(self) -> None:
        """Sends what is queued (or throws it away, as send_queued_at_shutdown
        says); the channel's last bus resets it, and the device's last bus
        closes the device."""
        if self._closed:
            return
        if self._transmitter is not None:
            if self._send_at_shutdown and not self._shared.lost:
                self._transmitter.wait_until_sent(_SHUTDOWN_SEND_LIMIT)
            self._transmitter.stop()
        self._closed = True
        self._subscriber.wake()
        super().shutdown()
        _open_devices.leave(self._shared, self._subscriber)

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
