// SPDX-License-Identifier: MIT

#include "tools/device.h"

#include <chrono>
#include <cstdio>

#include "tools/published_adapters.h"

namespace korlin::tools {
namespace {

std::string ChannelName(std::uint32_t device, int channel) {
  return std::to_string(device) + "." + std::to_string(channel);
}

}  // namespace

// The entries without a name only continue the help text of --acceptance over further lines.
std::vector<OptionSpec> ChannelSetupOptions(bool listenOnly) {
  std::vector<OptionSpec> optionList = {
      {"--bitrate", "RATE", "bit rate: " + BitRateNames() + " (default 500k)"},
      {"--btr", "B0,B1", "bus timing registers instead, for example 0x00,0x1C"},
      {"--acceptance", "CODE:MASK", "the controller's acceptance code and mask (SJA1000 single"},
      {"", "", "  filter, mask bit 1 = don't care); standard id 0x123: 0x24600000:0x001FFFFF"},
      {"", "", "  (and extended 0x048C0000-0x048FFFFF: one filter cannot tell the formats apart)"},
  };
  if (listenOnly) {
    optionList.push_back(
        {"--listen-only", "", "do not take part in the bus (no acknowledgements)"});
  }
  return optionList;
}

ChannelSetup ChannelSetupFrom(const Options& options) {
  ChannelSetup setup;
  // Both options set the same timing, so without this test --btr, read last, would silently
  // replace --bitrate. Options not given leave the defaults of ChannelSetup in place.
  if (options.Has("--bitrate") && options.Has("--btr")) {
    throw UsageError("--btr: give either --bitrate or --btr");
  }
  if (options.Has("--bitrate")) setup.timing = ParseBitRate(options.Value("--bitrate"));
  if (options.Has("--btr")) setup.timing = ParseBusTiming(options.Value("--btr"));
  if (options.Has("--acceptance")) {
    setup.acceptance = ParseAcceptanceFilter(options.Value("--acceptance"));
  }
  setup.listenOnly = options.Has("--listen-only");
  return setup;
}

void RefuseChannelSetup(const Options& options) {
  for (const char* name : {"--bitrate", "--btr", "--acceptance", "--listen-only"}) {
    if (options.Has(name)) {
      throw UsageError(std::string(name) + ": korlin-hub's configuration sets the channel; " +
                       "leave it out with --hub");
    }
  }
}

std::string TimingText(const BusTiming& timing) {
  const std::string name = BitRateName(timing);
  if (!name.empty()) return name;
  char text[32];
  std::snprintf(text, sizeof text, "BTR 0x%02X,0x%02X", timing.btr0, timing.btr1);
  return text;
}

std::string OpenFailureText(std::uint32_t index) {
  const std::string cause = OpenFailureCause(index);
  return "device " + std::to_string(index) + " cannot be opened: " +
         (cause.empty() ? "no adapter has that index, or another program has it open" : cause);
}

Device::Device(std::uint32_t index) : index_(index) {
  if (VCI_OpenDevice(kDeviceType, index, 0) != 1) throw DeviceError(OpenFailureText(index));
}

Device::~Device() {
  if (started_[1]) VCI_ResetCAN(kDeviceType, index_, 1);
  VCI_CloseDevice(kDeviceType, index_);
}

void Device::StartChannel(int channel, const ChannelSetup& setup) {
  ChannelConfig config{};
  config.acceptCode = setup.acceptance.code;
  config.acceptMask = setup.acceptance.mask;
  config.filterMode = 1;  // one 32-bit filter
  config.btr0 = setup.timing.btr0;
  config.btr1 = setup.timing.btr1;
  config.workMode = setup.listenOnly ? 1 : 0;
  const auto ch = static_cast<std::uint32_t>(channel);
  if (VCI_InitCAN(kDeviceType, index_, ch, &config) != 1) {
    throw DeviceError("channel " + ChannelName(index_, channel) +
                      " cannot be configured: the adapter did not answer");
  }
  // Marked before the start: a start whose reply was lost may still have
  // put the channel on the bus.
  started_[ch] = true;
  if (VCI_StartCAN(kDeviceType, index_, ch) != 1) {
    throw DeviceError("channel " + ChannelName(index_, channel) +
                      " cannot be started: the adapter did not answer");
  }
}

BoardInfo Device::ReadBoardInfo() const {
  BoardInfo info{};
  if (VCI_ReadBoardInfo(kDeviceType, index_, &info) != 1) {
    throw DeviceError("device " + std::to_string(index_) +
                      ": no board information, the adapter did not answer");
  }
  return info;
}

bool Device::ReadStatus(int channel, ChannelStatus* status) const {
  return VCI_ReadCANStatus(kDeviceType, index_, static_cast<std::uint32_t>(channel), status) == 1;
}

ErrorInfo Device::ReadError(int channel) const {
  ErrorInfo error{};
  VCI_ReadErrInfo(kDeviceType, index_,
                  channel < 0 ? KORLIN_DEVICE_ERROR : static_cast<std::uint32_t>(channel), &error);
  return error;
}

Device::Presence Device::Check(int channel) const {
  // A failed write returns at once; an unanswered query waits 1000 ms.
  constexpr double kLostWithin = 0.5;
  std::uint8_t statistics[2] = {};
  const auto started = std::chrono::steady_clock::now();
  if (VCI_GetReference(kDeviceType, index_, static_cast<std::uint32_t>(channel),
                       KORLIN_REF_BUS_STATISTICS, statistics) == 1) {
    return Presence::kAnswers;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return took.count() < kLostWithin ? Presence::kLost : Presence::kSilent;
}

bool Device::TakeStatusFrame(int channel, CanFrame* frame) const {
  return VCI_GetReference(kDeviceType, index_, static_cast<std::uint32_t>(channel),
                          KORLIN_REF_STATUS_FRAME, frame) == 1;
}

}  // namespace korlin::tools
