// SPDX-License-Identifier: MIT
// An adapter as korlinctl uses it, through the library's public functions
// only: opened for the life of the object, channels configured and started
// on request, and on the way out every channel it started reset and the
// device closed with device type 0. Channel 1 is reset by its own call while
// the device still answers, so the close does not wait for a reply that
// nobody would dispatch any more.
#ifndef KORLIN_TOOLS_DEVICE_H_
#define KORLIN_TOOLS_DEVICE_H_

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "korlin.h"
#include "tools/args.h"

namespace korlin::tools {

// The device type korlinctl passes: its close resets channel 0 only (see
// the class comment).
inline constexpr std::uint32_t kDeviceType = KORLIN_DEVICE_TYPE_CHANNEL0_ONLY;

// A device or command that failed: exit status 1.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChannelSetup {
  BusTiming timing{0x00, 0x1C};  // 500 kbit/s
  AcceptanceFilter acceptance;   // the controller's filter; passes everything
  bool listenOnly = false;
};

// The bus timing and acceptance filter options that dump, send, gen and
// status share; --listen-only only where the channel does not send.
std::vector<OptionSpec> ChannelSetupOptions(bool listenOnly);
// Reads them; --bitrate and --btr exclude each other.
ChannelSetup ChannelSetupFrom(const Options& options);
// Through korlin-hub the hub's configuration sets them: UsageError for any.
void RefuseChannelSetup(const Options& options);
// "500k", or "BTR 0x12,0x34" for a timing outside the table.
std::string TimingText(const BusTiming& timing);

class Device {
 public:
  // Throws DeviceError when the device cannot be opened.
  explicit Device(std::uint32_t index);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::uint32_t Index() const { return index_; }

  // VCI_InitCAN, then VCI_StartCAN; throws DeviceError.
  void StartChannel(int channel, const ChannelSetup& setup);
  // Throws DeviceError when the adapter does not answer.
  BoardInfo ReadBoardInfo() const;
  // False when the bus statistics were not answered.
  bool ReadStatus(int channel, ChannelStatus* status) const;
  ErrorInfo ReadError(int channel) const;  // channel -1: the device's record
  // Whether the adapter answers a query on the channel (one exchange). The
  // library fails a query at once when its receiver found the adapter gone
  // and released the pipes; a silent adapter makes it wait out its time-out.
  enum class Presence { kAnswers, kLost, kSilent };
  Presence Check(int channel) const;
  // The oldest status frame of the channel, if any.
  bool TakeStatusFrame(int channel, CanFrame* frame) const;

 private:
  std::uint32_t index_;
  std::array<bool, kChannelCount> started_{};
};

// Why a device cannot be opened, in words.
std::string OpenFailureText(std::uint32_t index);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_DEVICE_H_
