// SPDX-License-Identifier: MIT

#include "tools/error_frame.h"

#include <iterator>
#include <string>

namespace korlin::tools {
namespace {

// Error classes.
constexpr std::uint32_t kLostArbitration = 0x002;
constexpr std::uint32_t kController = 0x004;
constexpr std::uint32_t kProtocol = 0x008;
constexpr std::uint32_t kNoAck = 0x020;
constexpr std::uint32_t kBusError = 0x080;
constexpr std::uint32_t kCounters = 0x200;
// data[1], controller state.
constexpr std::uint8_t kRxOverflow = 0x01;
constexpr std::uint8_t kRxWarning = 0x04;
constexpr std::uint8_t kTxWarning = 0x08;
constexpr std::uint8_t kRxPassive = 0x10;
constexpr std::uint8_t kTxPassive = 0x20;
// data[2], protocol error type; data[3] takes the SJA1000's segment code,
// whose values the location codes follow (0x19: the ACK slot).
constexpr std::uint8_t kBitError = 0x01;
constexpr std::uint8_t kFormError = 0x02;
constexpr std::uint8_t kStuffError = 0x04;
constexpr std::uint8_t kOnTransmit = 0x80;
constexpr std::uint8_t kAckSlot = 0x19;

constexpr int kWarningLimit = 96;
constexpr int kPassiveLimit = 128;

std::uint8_t CounterState(int rx, int tx, int limit, std::uint8_t rxBit, std::uint8_t txBit) {
  std::uint8_t bits =
      static_cast<std::uint8_t>((rx >= limit ? rxBit : 0) | (tx >= limit ? txBit : 0));
  // The controller's own limit may be lower: name the larger counter.
  if (bits == 0) bits = rx > tx ? rxBit : txBit;
  return bits;
}

}  // namespace

SocketCanFrame ErrorFrameOf(const CanFrame& status) {
  std::uint8_t d[8] = {};
  const unsigned length = status.length > 8 ? 8u : status.length;
  for (unsigned i = 0; i < length; ++i) d[i] = status.data[i];
  SocketCanFrame out;
  out.id = kErrorFlag;
  out.length = 8;
  switch (status.statusCode) {
    case KORLIN_STATUS_ERROR_WARNING:  // error warning: rx, tx, status
      out.id |= kController | kCounters;
      out.data[1] = CounterState(d[0], d[1], kWarningLimit, kRxWarning, kTxWarning);
      out.data[6] = d[1];
      out.data[7] = d[0];
      break;
    case KORLIN_STATUS_ERROR_PASSIVE:  // error passive: error code capture, rx, tx
      out.id |= kController | kCounters;
      out.data[1] = CounterState(d[1], d[2], kPassiveLimit, kRxPassive, kTxPassive);
      out.data[6] = d[2];
      out.data[7] = d[1];
      break;
    case KORLIN_STATUS_BUS_ERROR: {  // bus error: error code capture, rx, tx
      out.id |= kProtocol | kBusError | kCounters;
      const std::uint8_t ecc = d[0];
      const std::uint8_t kinds[4] = {kBitError, kFormError, kStuffError, 0};
      out.data[2] = static_cast<std::uint8_t>(kinds[ecc >> 6] | ((ecc & 0x20) ? 0 : kOnTransmit));
      out.data[3] = ecc & 0x1F;
      if (out.data[3] == kAckSlot) out.id |= kNoAck;
      out.data[6] = d[2];
      out.data[7] = d[1];
      break;
    }
    case KORLIN_STATUS_ARBITRATION_LOST:  // arbitration lost: the bit
      out.id |= kLostArbitration;
      out.data[0] = d[0] & 0x1F;
      break;
    case KORLIN_STATUS_RX_OVERRUN:       // the controller's receive buffer overran
    case KORLIN_STATUS_ADAPTER_OVERRUN:  // the adapter's own buffer overran
      out.id |= kController;
      out.data[1] = kRxOverflow;
      break;
    default:  // a controller problem without details
      out.id |= kController;
      break;
  }
  return out;
}

namespace {

// The names <linux/can/error.h> gives its bits, as candump prints them.
constexpr const char* kClassNames[] = {
    "tx-timeout",
    "lost-arbitration",
    "controller-problem",
    "protocol-violation",
    "transceiver-status",
    "no-acknowledgement-on-tx",
    "bus-off",
    "bus-error",
    "restarted-after-bus-off",
    "error-counter-tx-rx",
};
constexpr const char* kControllerProblems[] = {
    "rx-overflow",      "tx-overflow",      "rx-error-warning",     "tx-error-warning",
    "rx-error-passive", "tx-error-passive", "back-to-error-active",
};
constexpr const char* kProtocolViolations[] = {
    "single-bit-error",       "frame-format-error", "bit-stuffing-error", "tx-dominant-bit-error",
    "tx-recessive-bit-error", "bus-overload",       "active-error",       "error-on-tx",
};
constexpr const char* kProtocolLocations[] = {
    "unspecified",   "unspecified",       "id.28-to-id.28",     "start-of-frame",
    "bit-srtr",      "bit-ide",           "id.20-to-id.18",     "id.17-to-id.13",
    "crc-sequence",  "reserved-bit-0",    "data-field",         "data-length-code",
    "bit-rtr",       "reserved-bit-1",    "id.4-to-id.0",       "id.12-to-id.5",
    "unspecified",   "active-error-flag", "intermission",       "tolerate-dominant-bits",
    "unspecified",   "unspecified",       "passive-error-flag", "error-delimiter",
    "crc-delimiter", "acknowledge-slot",  "end-of-frame",       "acknowledge-delimiter",
    "overload-flag", "unspecified",       "unspecified",        "unspecified",
};

template <std::size_t N>
std::string BitNames(std::uint8_t bits, const char* const (&names)[N]) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (!text.empty()) text += ',';
    text += names[i];
  }
  return text;
}

// "{{TX}{RX}}"
std::string Counters(const SocketCanFrame& frame) {
  std::string text = "{{";
  text += std::to_string(frame.data[6]);
  text += "}{";
  text += std::to_string(frame.data[7]);
  return text += "}}";
}

}  // namespace

std::string ErrorFrameWords(const SocketCanFrame& frame, const std::string& separator) {
  const std::uint32_t classes = frame.id & kExtendedIdMask;
  std::string text;
  for (std::size_t i = 0; i < std::size(kClassNames); ++i) {
    const std::uint32_t bit = 1u << i;
    if ((classes & bit) == 0) continue;
    if (!text.empty()) text += separator;
    text += kClassNames[i];
    // Appended piece by piece: "text" + a temporary trips GCC 12's -Wrestrict.
    if (bit == kLostArbitration) {
      text += "{at bit ";
      text += std::to_string(frame.data[0]);
      text += '}';
    }
    if (bit == kController) {
      text += '{';
      text += BitNames(frame.data[1], kControllerProblems);
      text += '}';
    }
    if (bit == kProtocol) {
      const std::uint8_t location = frame.data[3];
      text += "{{";
      text += BitNames(frame.data[2], kProtocolViolations);
      text += "}{";
      if (location > 0 && location < std::size(kProtocolLocations)) {
        text += kProtocolLocations[location];
      }
      text += "}}";
    }
    if (bit == kCounters) text += Counters(frame);
  }
  if ((classes & kCounters) == 0 && (frame.data[6] != 0 || frame.data[7] != 0)) {
    text += separator;
    text += "error-counter-tx-rx";
    text += Counters(frame);
  }
  return text;
}

}  // namespace korlin::tools
