// SPDX-License-Identifier: MIT

#include "hub/fanout/recorder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "tools/can_text.h"
#include "tools/error_frame.h"
#include "tools/pcap_writer.h"
#include "tools/socketcan.h"

namespace korlin::hub {
namespace {

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file of our own in the temporary directory, for the writers that take
// a FILE*; removed when done. Get() is null, with Error(), when there is
// none to be had.
class ScratchFile {
 public:
  ScratchFile() {
    std::random_device random;
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) {
      error_ = "no temporary folder: " + ec.message();
      return;
    }
    for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
      path_ = folder / ("korlin-hub-" + std::to_string(random()) + std::to_string(random()));
#ifdef _WIN32
      file_ = std::fopen(path_.string().c_str(), "w+b");  // the per-user temporary folder
#else
      file_ = std::fopen(path_.string().c_str(), "w+bx");  // exclusive: never another's file
#endif
    }
    if (file_ == nullptr) error_ = folder.string() + ": " + std::strerror(errno);
  }
  ~ScratchFile() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::FILE* Get() const { return file_; }
  const std::string& Error() const { return error_; }
  // Everything written; false, with Error(), when a write or the read failed.
  bool Contents(std::string* text) {
    char buffer[65536];
    if (std::fflush(file_) == 0 && !std::ferror(file_) && std::fseek(file_, 0, SEEK_SET) == 0) {
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
        text->append(buffer, n);
      if (!std::ferror(file_)) return true;
    }
    error_ = path_.string() + ": " + std::strerror(errno);
    return false;
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

}  // namespace

class Recorder::Tap : public Sink {
 public:
  explicit Tap(Recorder& recorder) : recorder_(recorder) {}
  void Deliver(const Event* events, std::size_t count) override { recorder_.Append(events, count); }
  void Sent(const SendOutcome&) override {}
  void Ended(const std::string&) override { ended_ = true; }
  bool HasEnded() const { return ended_; }

 private:
  Recorder& recorder_;
  std::atomic<bool> ended_{false};
};

Recorder::Recorder(FanOut& fanout, std::uint64_t limit) : fanout_(fanout), limit_(limit) {
  status_.limit = limit;
}

Recorder::~Recorder() { Stop(); }

void Recorder::Subscribe(std::size_t channel) {
  taps_[channel] = std::make_unique<Tap>(*this);
  std::string why;
  subscriptions_[channel] =
      fanout_.Subscribe(static_cast<int>(channel), taps_[channel].get(), {}, &why);
}

void Recorder::Start() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(lock_);
    blocks_.clear();
    status_ = RecordingStatus{};
    status_.limit = limit_;
    status_.running = true;
    status_.startedMicros = NowMicros();
  }
  const auto channels = static_cast<std::size_t>(fanout_.ChannelCount());
  taps_.resize(channels);
  subscriptions_.assign(channels, 0);
  for (std::size_t c = 0; c < channels; ++c) Subscribe(c);
}

void Recorder::Stop() {
  for (SubscriberId& id : subscriptions_) {
    if (id != 0) fanout_.Unsubscribe(id);
    id = 0;
  }
  taps_.clear();
  subscriptions_.clear();
  std::lock_guard<std::mutex> lock(lock_);
  if (status_.running) {
    status_.running = false;
    status_.stoppedMicros = NowMicros();
  }
}

void Recorder::Maintain() {
  for (std::size_t c = 0; c < subscriptions_.size(); ++c) {
    const bool gone = subscriptions_[c] == 0 || taps_[c]->HasEnded();
    if (!gone || !fanout_.Channel(static_cast<int>(c)).available) continue;
    if (subscriptions_[c] != 0) fanout_.Unsubscribe(subscriptions_[c]);
    Subscribe(c);
  }
}

void Recorder::Append(const Event* events, std::size_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!status_.running) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (status_.events >= limit_) {
      status_.lost += count - i;
      return;
    }
    const std::size_t slot = static_cast<std::size_t>(status_.events % kBlock);
    if (slot == 0) blocks_.push_back(std::make_shared<Block>());
    (*blocks_.back())[slot] = events[i];
    ++status_.events;
  }
}

RecordingStatus Recorder::Status() const {
  std::lock_guard<std::mutex> lock(lock_);
  return status_;
}

bool Recorder::Export(Format format, std::string* text, std::string* error) const {
  std::vector<std::shared_ptr<Block>> blocks;
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    blocks = blocks_;
    count = status_.events;
  }
  std::vector<tools::ChannelRef> refs;
  for (int c = 0; c < fanout_.ChannelCount(); ++c) refs.push_back(fanout_.Channel(c).settings.ref);

  ScratchFile scratch;
  if (scratch.Get() == nullptr) {
    *error = scratch.Error();
    return false;
  }
  std::FILE* out = scratch.Get();
  std::unique_ptr<tools::PcapWriter> pcap;
  if (format == Format::kPcap) {
    std::vector<std::string> interfaces;  // one per channel, by index
    for (const tools::ChannelRef& ref : refs) {
      interfaces.push_back(
          tools::InterfaceName(ref.device, static_cast<std::uint32_t>(ref.channel)));
    }
    pcap = std::make_unique<tools::PcapWriter>(out, interfaces);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const Event& e = (*blocks[static_cast<std::size_t>(i / kBlock)])[i % kBlock];
    if (e.channel >= refs.size()) continue;
    const tools::ChannelRef& ref = refs[e.channel];
    const tools::SocketCanFrame frame = e.kind == Event::Kind::kStatus
                                            ? tools::ErrorFrameOf(e.frame)
                                            : tools::SocketCanFrameOf(e.frame);
    if (pcap) {
      pcap->Frame(e.channel, e.micros, frame);
      continue;
    }
    const std::string line =
        tools::FormatLogLine(e.micros, ref.device, static_cast<std::uint32_t>(ref.channel),
                             tools::LogFrameText(frame)) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
  if (pcap) pcap->Flush();
  text->clear();
  if (!scratch.Contents(text)) {
    *error = scratch.Error();
    return false;
  }
  return true;
}

}  // namespace korlin::hub
