"""The adapter's status frames as SocketCAN error frames.

An error frame has the error flag and an error class in its identifier and
the details in its eight data bytes, as Linux's <linux/can/error.h> lays them
out, so that python-can's and can-utils' readers decode them:

    data[0] the bit where arbitration was lost   data[1] controller state
    data[2] protocol error type                  data[3] protocol error location
    data[6] transmit error counter               data[7] receive error counter
"""

from typing import Sequence, Tuple

CAN_ERR_FLAG = 0x20000000

CAN_ERR_TX_TIMEOUT = 0x001
CAN_ERR_LOSTARB = 0x002
CAN_ERR_CRTL = 0x004
CAN_ERR_PROT = 0x008
CAN_ERR_ACK = 0x020
CAN_ERR_BUSOFF = 0x040
CAN_ERR_BUSERROR = 0x080
CAN_ERR_CNT = 0x200

CRTL_RX_OVERFLOW = 0x01
CRTL_RX_WARNING = 0x04
CRTL_TX_WARNING = 0x08
CRTL_RX_PASSIVE = 0x10
CRTL_TX_PASSIVE = 0x20

PROT_BIT = 0x01
PROT_FORM = 0x02
PROT_STUFF = 0x04
PROT_TX = 0x80
PROT_LOC_ACK = 0x19

WARNING_LIMIT = 96
PASSIVE_LIMIT = 128

# Status codes of the adapter's status frames.
STATUS_OVERRUN = 0xE1
STATUS_WARNING = 0xE2
STATUS_PASSIVE = 0xE3
STATUS_ARBITRATION_LOST = 0xE4
STATUS_BUS_ERROR = 0xE5
STATUS_ADAPTER_OVERRUN = 0xEF


def _counter_state(rx: int, tx: int, limit: int, rx_bit: int, tx_bit: int) -> int:
    bits = (rx_bit if rx >= limit else 0) | (tx_bit if tx >= limit else 0)
    if bits == 0:  # the controller's own limit may be lower: name the larger counter
        bits = rx_bit if rx > tx else tx_bit
    return bits


def _protocol(ecc: int) -> Tuple[int, int]:
    """SJA1000 error code capture: bits 7-6 the type, bit 5 set for receive, 4-0 the segment."""
    kind = {0x00: PROT_BIT, 0x40: PROT_FORM, 0x80: PROT_STUFF}.get(ecc & 0xC0, 0)
    if not ecc & 0x20:
        kind |= PROT_TX
    return kind, ecc & 0x1F


def error_frame(status_code: int, data: Sequence[int]) -> Tuple[int, bytes]:
    """(identifier with CAN_ERR_FLAG, 8 data bytes) of a status frame and its data bytes.

    Data of a status frame: E2 rx, tx, status; E3 and E5 error code capture,
    rx, tx; E4 the arbitration-lost bit.
    """
    d = list(data[:8]) + [0] * (8 - min(len(data), 8))
    out = bytearray(8)
    if status_code == STATUS_WARNING:
        rx, tx = d[0], d[1]
        error_class = CAN_ERR_CRTL | CAN_ERR_CNT
        out[1] = _counter_state(rx, tx, WARNING_LIMIT, CRTL_RX_WARNING, CRTL_TX_WARNING)
        out[6], out[7] = tx, rx
    elif status_code == STATUS_PASSIVE:
        rx, tx = d[1], d[2]
        error_class = CAN_ERR_CRTL | CAN_ERR_CNT
        out[1] = _counter_state(rx, tx, PASSIVE_LIMIT, CRTL_RX_PASSIVE, CRTL_TX_PASSIVE)
        out[6], out[7] = tx, rx
    elif status_code == STATUS_BUS_ERROR:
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
    return CAN_ERR_FLAG | error_class, bytes(out)


def transmit_error_frame(bus_off: bool, tx_errors: int, rx_errors: int) -> Tuple[int, bytes]:
    """Frames the adapter refused: a transmit time-out, or bus-off."""
    error_class = (CAN_ERR_BUSOFF if bus_off else CAN_ERR_TX_TIMEOUT) | CAN_ERR_CNT
    return CAN_ERR_FLAG | error_class, bytes([0, 0, 0, 0, 0, 0, tx_errors, rx_errors])
