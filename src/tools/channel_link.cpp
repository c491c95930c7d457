// SPDX-License-Identifier: MIT

#include "tools/channel_link.h"

#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/error_frame.h"
#include "tools/report.h"

namespace korlin::tools {
namespace {

// Carries one channel's traffic between the command and the library: ChannelReader supplies
// received frames and status reports, and VCI_Transmit takes the outgoing ones. Receive turns both
// kinds into LinkFrames, the status reports as error frames with a note in words. Clock warnings
// reach it through the callback given to the reader, which stores them while Next runs and leaves
// Receive to append them. The caller starts the channel first and keeps the device alive, since
// only a reference is held.
class Library final : public ChannelLink {
 public:
  Library(const Device& device, int channel, double stampUnit)
      : ChannelLink(InterfaceName(device.Index(), static_cast<std::uint32_t>(channel))),
        device_(device),
        channel_(channel),
        reader_(device, channel, stampUnit,
                [this](const std::string& text) { warnings_.push_back(text); }) {}

  bool Receive(std::vector<LinkFrame>* frames, std::string* why) override {
    entries_.clear();
    const ChannelReader::Result result = reader_.Next(&entries_);
    for (const ReceivedEntry& e : entries_) {
      if (e.isStatus) {
        frames->push_back(
            {e.micros, ErrorFrameOf(e.frame), Name() + " status: " + StatusFrameText(e.frame)});
      } else {
        frames->push_back({e.micros, SocketCanFrameOf(e.frame), ""});
      }
    }
    // Warnings and error records carry no frame, so hasFrame is false and their time stays 0; a
    // consumer must test hasFrame before using either.
    for (const std::string& w : warnings_) {
      frames->push_back({0, {}, "korlinctl: " + Name() + ": " + w, false});
    }
    warnings_.clear();
    // Error records only for what no status frame tells (each status frame
    // also sets the record).
    const ErrorInfo error = device_.ReadError(channel_);
    if (error.code != 0 && error.code > KORLIN_ERR_BUS) {
      frames->push_back({0, {}, Name() + " error: " + ErrorText(error), false});
    }
    // Judged only after the entries are handed over, so frames read by the call that found the
    // adapter gone still reach the caller.
    switch (result) {
      case ChannelReader::Result::kRead:
        return true;
      case ChannelReader::Result::kLost:
        *why = "adapter " + std::to_string(device_.Index()) + " was unplugged";
        return false;
      case ChannelReader::Result::kSilent:
        *why = "the adapter does not answer";
        return false;
    }
    return false;
  }

  std::uint32_t Transmit(const CanFrame* frames, std::uint32_t count, std::string* why) override {
    const std::uint32_t sent =
        std::min(count, VCI_Transmit(kDeviceType, device_.Index(),
                                     static_cast<std::uint32_t>(channel_), frames, count));
    if (sent < count) *why = TransmitFailureText(device_, channel_, sent, count);
    return sent;
  }

  const Device* Adapter() const override { return &device_; }

 private:
  const Device& device_;
  const int channel_;
  ChannelReader reader_;
  std::vector<ReceivedEntry> entries_;
  std::vector<std::string> warnings_;
};

}  // namespace

std::unique_ptr<ChannelLink> LibraryLink(const Device& device, int channel, double stampUnit) {
  return std::make_unique<Library>(device, channel, stampUnit);
}

}  // namespace korlin::tools
