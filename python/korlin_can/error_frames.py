# SPDX-License-Identifier: MIT
"""The adapter's status frames as SocketCAN error frames.

An error frame is what python-can's socketcan interface makes of a Linux
error frame: `is_error_frame` set, the error class in `arbitration_id` (the
kernel's identifier without CAN_ERR_FLAG, which python-can's socketcan
interface leaves out too, as it leaves out the flags of every frame, and an
11-bit identifier: `is_extended_id` False) and the details in eight data
bytes, as <linux/can/error.h> lays them out:

    data[0] the bit where arbitration was lost   data[1] controller state
    data[2] protocol error type                  data[3] protocol error location
    data[6] transmit error counter               data[7] receive error counter

The controller's state is reported as the kernel's CAN drivers report it:
one frame for each change of state (error active, warning, passive,
bus-off), naming the state it changed to (CAN_ERR_CRTL_ACTIVE for the return
to error active), for the counter that is higher (both when equal).
`ControllerState` follows the state from the adapter's status frames and
from reads of the controller's registers.
"""

from typing import Optional, Sequence, Tuple

CAN_ERR_FLAG = 0x20000000  # in the kernel's identifier only; arbitration_id has the class

CAN_ERR_TX_TIMEOUT = 0x001
CAN_ERR_LOSTARB = 0x002
CAN_ERR_CRTL = 0x004
CAN_ERR_PROT = 0x008
CAN_ERR_ACK = 0x020
CAN_ERR_BUSOFF = 0x040
CAN_ERR_BUSERROR = 0x080
CAN_ERR_RESTARTED = 0x100
CAN_ERR_CNT = 0x200

CRTL_RX_OVERFLOW = 0x01
CRTL_RX_WARNING = 0x04
CRTL_TX_WARNING = 0x08
CRTL_RX_PASSIVE = 0x10
CRTL_TX_PASSIVE = 0x20
CRTL_ACTIVE = 0x40

PROT_BIT = 0x01
PROT_FORM = 0x02
PROT_STUFF = 0x04
PROT_TX = 0x80
PROT_LOC_ACK = 0x19

PASSIVE_LIMIT = 128

# Status codes of the adapter's status frames.
STATUS_OVERRUN = 0xE1
STATUS_WARNING = 0xE2
STATUS_PASSIVE = 0xE3
STATUS_ARBITRATION_LOST = 0xE4
STATUS_BUS_ERROR = 0xE5
STATUS_ADAPTER_OVERRUN = 0xEF

# SJA1000 status register bits.
SR_ERROR = 0x40
SR_BUS_OFF = 0x80

# Controller states, in the kernel's order.
ACTIVE, WARNING, PASSIVE, BUS_OFF = range(4)

_TX_STATE_BITS = {ACTIVE: CRTL_ACTIVE, WARNING: CRTL_TX_WARNING, PASSIVE: CRTL_TX_PASSIVE}
_RX_STATE_BITS = {ACTIVE: CRTL_ACTIVE, WARNING: CRTL_RX_WARNING, PASSIVE: CRTL_RX_PASSIVE}

ErrorFrame = Tuple[int, bytes]  # (arbitration_id: the error class, 8 data bytes)


def _padded(data: Sequence[int]) -> list:
    return list(data[:8]) + [0] * (8 - min(len(data), 8))


def _protocol(ecc: int) -> Tuple[int, int]:
    """SJA1000 error code capture: bits 7-6 the type, bit 5 set for receive, 4-0 the segment."""
    kind = {0x00: PROT_BIT, 0x40: PROT_FORM, 0x80: PROT_STUFF}.get(ecc & 0xC0, 0)
    if not ecc & 0x20:
        kind |= PROT_TX
    return kind, ecc & 0x1F


def state_of(status: int, rx: int, tx: int) -> int:
    """The state that the controller's status register and error counters show."""
    if status & SR_BUS_OFF:
        return BUS_OFF
    if max(rx, tx) >= PASSIVE_LIMIT:
        return PASSIVE
    return WARNING if status & SR_ERROR else ACTIVE


def state_frame(state: int, rx: int, tx: int) -> ErrorFrame:
    """The frame by which the kernel's drivers report a change to `state`."""
    if state == BUS_OFF:
        return CAN_ERR_BUSOFF | CAN_ERR_CNT, bytes([0, 0, 0, 0, 0, 0, tx, rx])
    bits = (_TX_STATE_BITS[state] if tx >= rx else 0) | (_RX_STATE_BITS[state] if tx <= rx else 0)
    return CAN_ERR_CRTL | CAN_ERR_CNT, bytes([0, bits, 0, 0, 0, 0, tx, rx])


def event_frame(status_code: int, data: Sequence[int]) -> Optional[ErrorFrame]:
    """The error frame of a status frame that reports an event rather than a
    state: a bus error, lost arbitration, an overrun, or a code not known here.
    None for the state reports (0xE2, 0xE3), which ControllerState handles.

    Data of a status frame: E5 error code capture, rx, tx; E4 the
    arbitration-lost bit.
    """
    d = _padded(data)
    out = bytearray(8)
    if status_code in (STATUS_WARNING, STATUS_PASSIVE):
        return None
    if status_code == STATUS_BUS_ERROR:
        error_class = CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT
        out[2], out[3] = _protocol(d[0])
        if out[3] == PROT_LOC_ACK:
            error_class |= CAN_ERR_ACK
        out[6], out[7] = d[2], d[1]
    elif status_code == STATUS_ARBITRATION_LOST:
        error_class = CAN_ERR_LOSTARB
        out[0] = d[0] & 0x1F
    elif status_code in (STATUS_OVERRUN, STATUS_ADAPTER_OVERRUN):
        error_class = CAN_ERR_CRTL
        out[1] = CRTL_RX_OVERFLOW
    else:
        error_class = CAN_ERR_CRTL  # unspecified controller problem
    return error_class, bytes(out)


def transmit_timeout_frame(tx_errors: int, rx_errors: int) -> ErrorFrame:
    """Frames the adapter did not take, on a channel that is not bus-off."""
    return CAN_ERR_TX_TIMEOUT | CAN_ERR_CNT, bytes([0, 0, 0, 0, 0, 0, tx_errors, rx_errors])


class ControllerState:
    """One channel's controller state, and the frame each change of it gives.

    The adapter reports entering error warning (0xE2: counters and status
    register) and error passive (0xE3); it does not report leaving them, so
    the owner reads the registers while the state is not error active and
    passes them to `registers`. The caller serialises the calls.
    """

    def __init__(self) -> None:
        self.state = ACTIVE

    def _change(self, state: int, rx: int, tx: int) -> Optional[ErrorFrame]:
        if state == self.state:
            return None
        was, self.state = self.state, state
        if was == BUS_OFF:
            # As the kernel's restart after bus-off: one frame, whatever
            # state the counters show now.
            return CAN_ERR_RESTARTED, bytes(8)
        return state_frame(state, rx, tx)

    def status_frame(self, status_code: int, data: Sequence[int]) -> Optional[ErrorFrame]:
        """The error frame of one status frame, if it gives one."""
        d = _padded(data)
        if status_code == STATUS_WARNING:
            rx, tx, status = d[0], d[1], d[2]
            state = BUS_OFF if status & SR_BUS_OFF else \
                PASSIVE if max(rx, tx) >= PASSIVE_LIMIT else WARNING
            return self._change(state, rx, tx)
        if status_code == STATUS_PASSIVE:
            return self._change(PASSIVE, d[1], d[2])
        return event_frame(status_code, data)

    def registers(self, status: int, rx: int, tx: int) -> Optional[ErrorFrame]:
        """The error frame, if any, of the state that a read of the registers shows."""
        return self._change(state_of(status, rx, tx), rx, tx)
