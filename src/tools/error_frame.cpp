#include "tools/error_frame.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/report.h"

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

ErrorFrame ErrorFrameOf(const CanFrame& status) {
  std::uint8_t d[8] = {};
  const unsigned length = status.length > 8 ? 8u : status.length;
  for (unsigned i = 0; i < length; ++i) d[i] = status.data[i];
  ErrorFrame out;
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

std::string ErrorFrameText(const ErrorFrame& frame) {
  char id[16];
  std::snprintf(id, sizeof id, "%08" PRIX32 "#", frame.id);
  std::string text = id;
  for (const std::uint8_t byte : frame.data) text += Hex2(byte);
  return text;
}

}  // namespace korlin::tools
