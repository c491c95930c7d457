// SPDX-License-Identifier: MIT

#include "sim/register_file.h"

namespace korlin::sim {

// Holds the registers of a simulated SJA1000 CAN controller as the host sees them. HostRead and
// HostWrite apply the chip's access rules, while the other methods record mode changes, error
// counts and captured codes in the same array. The error code and arbitration lost captures each
// keep their first value until the host reads it, which arms the capture again. Bus timing
// survives Reset; everything else returns to fixed values.
void RegisterFile::Reset() {
  const std::uint8_t btr0 = regs_[kRegBusTiming0];
  const std::uint8_t btr1 = regs_[kRegBusTiming1];
  regs_.fill(0);
  regs_[kRegMode] = kModeReset;
  regs_[kRegStatus] = 0x3C;  // SJA1000 reset value
  regs_[kRegBusTiming0] = btr0;
  regs_[kRegBusTiming1] = btr1;
  regs_[kRegErrorWarningLimit] = 96;
  regs_[kRegClockDivider] = 0x80;  // PeliCAN mode
  for (int i = 0; i < 4; ++i) regs_[kRegAcceptance0 + 4 + i] = 0xFF;
  eccArmed_ = alcArmed_ = true;
}

void RegisterFile::EnterResetMode() { regs_[kRegMode] |= kModeReset; }

void RegisterFile::EnterOperatingMode(bool listenOnly) {
  // Both mode bits are cleared first, so an earlier listen-only setting does not linger; the other
  // mode bits stay.
  std::uint8_t mode = regs_[kRegMode] & ~(kModeReset | kModeListenOnly);
  if (listenOnly) mode |= kModeListenOnly;
  regs_[kRegMode] = mode;
  // Only the error and bus-off flags carry over; a pending data overrun is dropped.
  regs_[kRegStatus] =
      static_cast<std::uint8_t>((regs_[kRegStatus] & (kStatusError | kStatusBusOff)) |
                                kStatusTransmitComplete | kStatusTransmitBufferFree);
}

std::uint8_t RegisterFile::HostRead(std::uint8_t reg) {
  // Register numbers wrap at 128: 0x82 reads register 2.
  reg &= 0x7F;
  if (reg == kRegCommand) return 0xFF;  // write-only
  if (reg == kRegErrorCode) eccArmed_ = true;
  if (reg == kRegArbitrationLost) alcArmed_ = true;
  // Reading the interrupt register clears it, so a second read gives 0 until new bits are set.
  if (reg == kRegInterrupt) {
    const std::uint8_t v = regs_[reg];
    regs_[reg] = 0;
    return v;
  }
  return regs_[reg];
}

void RegisterFile::HostWrite(std::uint8_t reg, std::uint8_t value) {
  reg &= 0x7F;
  switch (reg) {
    case kRegMode:
      regs_[reg] = value & 0x1F;
      break;
    case kRegCommand:
      if (value & 0x08) regs_[kRegStatus] &= ~kStatusDataOverrun;  // clear data overrun
      break;
    case kRegInterruptEnable:
    case kRegOutputControl:
    case kRegClockDivider:
      regs_[reg] = value;
      break;
    case kRegBusTiming0:
    case kRegBusTiming1:
    case kRegErrorWarningLimit:
      // Outside reset mode the write is silently ignored.
      if (InResetMode()) regs_[reg] = value;
      break;
    case kRegRxErrorCounter:
    case kRegTxErrorCounter:
      if (InResetMode()) {
        regs_[reg] = value;
        // Called to bring the warning flag in line with the new count; the returned events are not
        // used.
        SetErrorCounters(RxErrors(), TxErrors());
      }
      break;
    default:
      if (reg >= kRegAcceptance0 && reg < kRegAcceptance0 + 13) regs_[reg] = value;
      break;
  }
}

// Returns only the thresholds newly crossed. With a limit of 96, going from 90 to 130 reports both
// warning and passive; going on to 140 reports nothing.
int RegisterFile::SetErrorCounters(std::uint8_t rx, std::uint8_t tx) {
  const std::uint8_t limit = regs_[kRegErrorWarningLimit];
  const bool wasWarning = (regs_[kRegStatus] & kStatusError) != 0;
  const bool wasPassive = RxErrors() >= 128 || TxErrors() >= 128;
  regs_[kRegRxErrorCounter] = rx;
  regs_[kRegTxErrorCounter] = tx;
  const bool warning = rx >= limit || tx >= limit;
  const bool passive = rx >= 128 || tx >= 128;
  if (warning) {
    regs_[kRegStatus] |= kStatusError;
  } else {
    regs_[kRegStatus] &= ~kStatusError;
  }
  return (warning && !wasWarning ? kWarningReached : 0) |
         (passive && !wasPassive ? kPassiveReached : 0);
}

// The counters are set directly, so no warning or passive event is reported from here.
void RegisterFile::EnterBusOff() {
  regs_[kRegStatus] |= kStatusBusOff | kStatusError;
  regs_[kRegMode] |= kModeReset;
  regs_[kRegTxErrorCounter] = 127;
  regs_[kRegRxErrorCounter] = 0;
}

// Reset mode stays set until EnterOperatingMode or a host write to the mode register clears it.
void RegisterFile::LeaveBusOff() {
  regs_[kRegStatus] &= ~(kStatusBusOff | kStatusError);
  regs_[kRegTxErrorCounter] = 0;
  regs_[kRegRxErrorCounter] = 0;
}

void RegisterFile::CaptureErrorCode(std::uint8_t ecc) {
  if (!eccArmed_) return;
  regs_[kRegErrorCode] = ecc;
  eccArmed_ = false;
}

void RegisterFile::CaptureArbitrationLost(std::uint8_t bit) {
  if (!alcArmed_) return;
  regs_[kRegArbitrationLost] = bit & 0x1F;
  alcArmed_ = false;
}

}  // namespace korlin::sim
