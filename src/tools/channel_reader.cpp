// SPDX-License-Identifier: MIT

#include "tools/channel_reader.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace korlin::tools {
namespace {

constexpr std::uint32_t kReceiveBatch = 64;
// Seconds of silence between checks that the adapter is there; after a wait
// that ended early with nothing, sooner.
constexpr double kLivenessEvery = 1.0;
constexpr double kEarlyCheckEvery = 0.1;
// The pause after a receive that emptied the queue.
constexpr auto kGather = std::chrono::milliseconds(2);

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t ToMicros(double seconds) { return static_cast<std::int64_t>(seconds * 1e6 + 0.5); }

}  // namespace

ChannelReader::ChannelReader(const Device& device, int channel, double stampUnit,
                             std::function<void(const std::string&)> warn, std::uint32_t waitMs)
    : device_(device),
      channel_(channel),
      waitMs_(waitMs),
      clock_(stampUnit, std::move(warn)),
      lastSeen_(SteadyNow()),
      frames_(kReceiveBatch) {}

std::int64_t ChannelReader::NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ChannelReader::Stamp(const CanFrame& frame, double readTime) {
  return frame.hasTimestamp ? clock_.Map(frame.timestamp, readTime, arrivedAfter_) : readTime;
}

ChannelReader::Result ChannelReader::Next(std::vector<ReceivedEntry>* entries) {
  // The pause after a partial batch comes before the next receive, once the
  // caller has passed the last one on.
  if (gather_) std::this_thread::sleep_for(kGather);
  gather_ = false;
  const std::uint32_t d = device_.Index();
  const auto ch = static_cast<std::uint32_t>(channel_);
  const double started = static_cast<double>(NowMicros()) / 1e6;
  const double steadyStarted = SteadyNow();
  const std::uint32_t n = VCI_Receive(kDeviceType, d, ch, frames_.data(), kReceiveBatch, waitMs_);
  const double readTime = static_cast<double>(NowMicros()) / 1e6;
  arrivedAfter_ = drainedAt_;
  drainedAt_ = n < kReceiveBatch ? std::optional<double>(started) : std::nullopt;
  const std::size_t first = entries->size();
  // The newest frame bounds the clock first, so that a late read keeps the
  // spacing of the frames before it.
  if (n > 0) clock_.Map(frames_[n - 1].timestamp, readTime, arrivedAfter_);
  for (std::uint32_t i = 0; i < n; ++i) {
    // In the order they came, even when a tighter offset came between.
    newest_ = std::max(newest_, Stamp(frames_[i], readTime));
    entries->push_back({ToMicros(newest_), false, frames_[i]});
  }
  bool reported = false;
  CanFrame status{};
  while (device_.TakeStatusFrame(channel_, &status)) {
    reported = true;
    entries->push_back({ToMicros(Stamp(status, readTime)), true, status});
  }
  if (reported) {
    std::stable_sort(
        entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
        [](const ReceivedEntry& a, const ReceivedEntry& b) { return a.micros < b.micros; });
  }
  const double now = SteadyNow();
  if (n > 0 || reported) {
    lastSeen_ = now;
  } else if (const bool endedEarly = now - steadyStarted < static_cast<double>(waitMs_) / 2e3;
             now - lastSeen_ >= (endedEarly ? kEarlyCheckEvery : kLivenessEvery)) {
    lastSeen_ = now;
    switch (device_.Check(channel_)) {
      case Device::Presence::kAnswers:
        break;
      case Device::Presence::kLost:
        return Result::kLost;
      case Device::Presence::kSilent:
        return Result::kSilent;
    }
  }
  gather_ = n > 0 && n < kReceiveBatch;
  return Result::kRead;
}

}  // namespace korlin::tools
