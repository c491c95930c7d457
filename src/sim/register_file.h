// SPDX-License-Identifier: MIT
// One channel's SJA1000 in PeliCAN mode, as far as the adapter exposes it to
// command codes 12 and 13. Not locked: the device model guards it.
#ifndef KORLIN_SIM_REGISTER_FILE_H_
#define KORLIN_SIM_REGISTER_FILE_H_

#include <array>
#include <cstdint>

namespace korlin::sim {

enum Register : std::uint8_t {
  kRegMode = 0,
  kRegCommand = 1,
  kRegStatus = 2,
  kRegInterrupt = 3,
  kRegInterruptEnable = 4,
  kRegBusTiming0 = 6,
  kRegBusTiming1 = 7,
  kRegOutputControl = 8,
  kRegArbitrationLost = 11,
  kRegErrorCode = 12,
  kRegErrorWarningLimit = 13,
  kRegRxErrorCounter = 14,
  kRegTxErrorCounter = 15,
  kRegAcceptance0 = 16,  // ACR0..3 at 16-19, AMR0..3 at 20-23 in reset mode
  kRegRxMessageCounter = 29,
  kRegClockDivider = 31,
};

// Mode register bits.
inline constexpr std::uint8_t kModeReset = 0x01;
inline constexpr std::uint8_t kModeListenOnly = 0x02;
inline constexpr std::uint8_t kModeSingleFilter = 0x08;
// Status register bits.
inline constexpr std::uint8_t kStatusBusOff = 0x80;
inline constexpr std::uint8_t kStatusError = 0x40;
inline constexpr std::uint8_t kStatusTransmitComplete = 0x08;
inline constexpr std::uint8_t kStatusTransmitBufferFree = 0x04;
inline constexpr std::uint8_t kStatusDataOverrun = 0x02;

// What a rise of the error counters reached, as the adapter reports it.
enum CounterEvent : int {
  kWarningReached = 1,
  kPassiveReached = 2,
};

// Error code capture: "other" error in the ACK slot while transmitting.
inline constexpr std::uint8_t kEccAckError = 0xD9;

class RegisterFile {
 public:
  RegisterFile() { Reset(); }

  // Hardware reset: reset mode, counters 0, warning limit 96.
  void Reset();
  // Reset mode entered by command 15; timing and filter stay.
  void EnterResetMode();
  void EnterOperatingMode(bool listenOnly);

  // Host read (code 13): reading a capture register releases it for the next
  // capture, as on the SJA1000.
  std::uint8_t HostRead(std::uint8_t reg);
  // Host write (code 12): registers the controller lets a host write; the
  // error counters only in reset mode. Others are ignored.
  void HostWrite(std::uint8_t reg, std::uint8_t value);

  std::uint8_t Get(std::uint8_t reg) const { return regs_[reg & 0x7F]; }
  void Set(std::uint8_t reg, std::uint8_t value) { regs_[reg & 0x7F] = value; }

  bool InResetMode() const { return (regs_[kRegMode] & kModeReset) != 0; }
  std::uint8_t RxErrors() const { return regs_[kRegRxErrorCounter]; }
  std::uint8_t TxErrors() const { return regs_[kRegTxErrorCounter]; }
  // Sets the counters and the error status bit; returns the CounterEvents
  // this crosses into.
  int SetErrorCounters(std::uint8_t rx, std::uint8_t tx);
  // Bus-off, as after a transmit error count past 255: the bus and error
  // status bits set, reset mode, the transmit counter at 127 (it counts the
  // recovery) and the receive counter 0.
  void EnterBusOff();
  bool BusOff() const { return (regs_[kRegStatus] & kStatusBusOff) != 0; }
  // The recovery once the host has left reset mode: error active again,
  // counters 0.
  void LeaveBusOff();
  // Captures unless a capture is waiting to be read.
  void CaptureErrorCode(std::uint8_t ecc);
  void CaptureArbitrationLost(std::uint8_t bit);

 private:
  std::array<std::uint8_t, 128> regs_{};
  bool eccArmed_ = true;
  bool alcArmed_ = true;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_REGISTER_FILE_H_
