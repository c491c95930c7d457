// korlinctl dump D[.C]...: received frames on standard output in the candump
// log format (or as a pcap capture), with the adapter's status reports as
// error frames among them and in words on standard error. One thread per
// channel waits in VCI_Receive; Ctrl-C (or --count, --duration) ends them,
// and the devices are reset and closed on the way out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/error_frame.h"
#include "tools/frame_filter.h"
#include "tools/pcap_writer.h"
#include "tools/report.h"
#include "tools/stamp_clock.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

constexpr std::uint32_t kReceiveBatch = 64;
constexpr std::uint32_t kWaitMs = 50;  // how soon a stop request is seen
// Seconds of silence between checks that the adapter is there.
constexpr double kLivenessEvery = 1.0;
// The pause after a receive that emptied the queue.
constexpr auto kGather = std::chrono::milliseconds(2);

struct Target {
  std::uint32_t device;
  int channel;
};

struct DumpSettings {
  std::uint64_t limit = 0;  // frames; 0: no limit
  std::vector<FrameFilter> filters;
  double stampUnit = 100e-6;
};

// One received frame or error frame on its way out, with its host time.
struct Entry {
  std::int64_t micros;
  bool isError;
  CanFrame frame;
  ErrorFrame error;
};

std::int64_t ToMicros(double seconds) { return static_cast<std::int64_t>(seconds * 1e6 + 0.5); }

class Dump {
 public:
  // pcap: null for the candump log on standard output.
  Dump(const DumpSettings& settings, std::FILE* out, PcapWriter* pcap)
      : settings_(settings), out_(out), pcap_(pcap) {}

  // Runs in the channel's own thread until a stop request.
  void Receive(const Device& device, int channel) {
    CanFrame frames[kReceiveBatch];
    const std::uint32_t d = device.Index();
    const auto ch = static_cast<std::uint32_t>(channel);
    const std::string name = InterfaceName(d, ch);
    StampClock clock(settings_.stampUnit, [&](const std::string& text) { Warn(name, text); });
    std::optional<double> drainedAt;  // start of the last receive that emptied the queue
    double lastSeen = SteadySeconds();
    double newest = 0;  // host time of the newest data frame
    std::vector<Entry> entries;
    while (!StopRequested()) {
      const double started = WallClockMicroseconds() / 1e6;
      const std::uint32_t n = VCI_Receive(0, d, ch, frames, kReceiveBatch, kWaitMs);
      const double readTime = WallClockMicroseconds() / 1e6;
      const std::optional<double> arrivedAfter = drainedAt;
      drainedAt = n < kReceiveBatch ? std::optional<double>(started) : std::nullopt;
      entries.clear();
      // The newest frame bounds the clock first, so that a late read keeps
      // the spacing of the frames before it.
      if (n > 0) clock.Map(frames[n - 1].timestamp, readTime, arrivedAfter);
      for (std::uint32_t i = 0; i < n; ++i) {
        // In the order they came, even when a tighter offset came between.
        newest = std::max(newest, Stamp(clock, frames[i], readTime, arrivedAfter));
        if (!Passes(settings_.filters, frames[i])) continue;
        entries.push_back({ToMicros(newest), false, frames[i], {}});
      }
      const bool reported =
          TakeStatusFrames(device, channel, clock, readTime, arrivedAfter, &entries);
      if (!entries.empty()) Write(d, ch, &entries, reported);
      if (n > 0 || reported) {
        lastSeen = SteadySeconds();
      } else if (SteadySeconds() - lastSeen >= kLivenessEvery) {
        lastSeen = SteadySeconds();
        if (!CheckAdapter(device, channel)) break;
      }
      ReportErrorRecord(device, channel);
      // The stamps come from the adapter, so waiting a little costs no
      // accuracy: frames come in fuller batches, with fewer wake-ups.
      if (n > 0 && n < kReceiveBatch) std::this_thread::sleep_for(kGather);
    }
  }

  std::uint64_t Written() const { return written_.load(); }
  bool Failed() const { return outputFailed_.load() || adapterLost_.load(); }

 private:
  static double Stamp(StampClock& clock, const CanFrame& frame, double readTime,
                      std::optional<double> arrivedAfter) {
    return frame.hasTimestamp ? clock.Map(frame.timestamp, readTime, arrivedAfter) : readTime;
  }

  // Status frames: as error frames into the output, in words on standard error.
  bool TakeStatusFrames(const Device& device, int channel, StampClock& clock, double readTime,
                        std::optional<double> arrivedAfter, std::vector<Entry>* entries) {
    const std::string name = InterfaceName(device.Index(), static_cast<std::uint32_t>(channel));
    bool any = false;
    CanFrame status{};
    while (device.TakeStatusFrame(channel, &status)) {
      any = true;
      entries->push_back(
          {ToMicros(Stamp(clock, status, readTime, arrivedAfter)), true, {}, ErrorFrameOf(status)});
      std::lock_guard<std::mutex> lock(outputLock_);
      std::fprintf(stderr, "%s status: %s\n", name.c_str(), StatusFrameText(status).c_str());
    }
    return any;
  }

  // Error records only for what no status frame tells (each status frame
  // also sets the record).
  void ReportErrorRecord(const Device& device, int channel) {
    const ErrorInfo error = device.ReadError(channel);
    if (error.code != 0 && error.code > KORLIN_ERR_BUS) {
      const std::string name = InterfaceName(device.Index(), static_cast<std::uint32_t>(channel));
      std::lock_guard<std::mutex> lock(outputLock_);
      std::fprintf(stderr, "%s error: %s\n", name.c_str(), ErrorText(error).c_str());
    }
  }

  // False, and the dump stopped, when the adapter is gone or silent.
  bool CheckAdapter(const Device& device, int channel) {
    const Device::Presence presence = device.Check(channel);
    if (presence == Device::Presence::kAnswers) return true;
    const std::string name = InterfaceName(device.Index(), static_cast<std::uint32_t>(channel));
    std::lock_guard<std::mutex> lock(outputLock_);
    if (presence == Device::Presence::kLost) {
      std::fprintf(stderr, "korlinctl dump: %s: adapter %u was unplugged\n", name.c_str(),
                   static_cast<unsigned>(device.Index()));
    } else {
      std::fprintf(stderr, "korlinctl dump: %s: the adapter does not answer\n", name.c_str());
    }
    adapterLost_.store(true);
    RequestStop();
    return false;
  }

  void Warn(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(outputLock_);
    std::fprintf(stderr, "korlinctl dump: %s: %s\n", name.c_str(), text.c_str());
  }

  void Write(std::uint32_t d, std::uint32_t ch, std::vector<Entry>* entries, bool sort) {
    if (sort) {
      std::stable_sort(entries->begin(), entries->end(),
                       [](const Entry& a, const Entry& b) { return a.micros < b.micros; });
    }
    std::string text;
    if (pcap_ == nullptr) {
      text.reserve(entries->size() * 48);
      for (const Entry& e : *entries) {
        text += e.isError ? FormatLogLine(e.micros, d, ch, ErrorFrameText(e.error))
                          : FormatLogLine(e.micros, d, ch, e.frame);
        text += '\n';
      }
    }
    std::lock_guard<std::mutex> lock(outputLock_);
    std::size_t count = entries->size();
    if (settings_.limit != 0) {
      count = static_cast<std::size_t>(std::min<std::uint64_t>(
          count, settings_.limit - std::min(settings_.limit, written_.load())));
    }
    bool ok = true;
    if (pcap_ != nullptr) {
      for (std::size_t i = 0; i < count; ++i) {
        const Entry& e = (*entries)[i];
        e.isError ? pcap_->Error(e.micros, e.error) : pcap_->Data(e.micros, e.frame);
      }
      ok = pcap_->Flush();
    } else {
      std::size_t bytes = 0;
      for (std::size_t i = 0, lines = 0; i < text.size() && lines < count; ++i) {
        if (text[i] == '\n') ++lines;
        bytes = i + 1;
      }
      ok = std::fwrite(text.data(), 1, bytes, out_) == bytes && std::fflush(out_) == 0 &&
           !std::ferror(out_);
    }
    written_ += count;
    if (!ok) {
      outputFailed_.store(true);
      RequestStop();
    }
    if (settings_.limit != 0 && written_.load() >= settings_.limit) RequestStop();
  }

  const DumpSettings settings_;
  std::FILE* const out_;
  PcapWriter* const pcap_;
  std::mutex outputLock_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> outputFailed_{false};
  std::atomic<bool> adapterLost_{false};
};

std::vector<Target> TargetsOf(const Options& options) {
  std::vector<Target> targets;
  for (const std::string& text : options.Positionals()) {
    const ChannelRef ref = ParseChannelRef(text, /*channelRequired=*/false);
    for (int ch = 0; ch < static_cast<int>(kChannelCount); ++ch) {
      if (ref.channel >= 0 && ch != ref.channel) continue;
      bool known = false;
      for (const Target& t : targets) known = known || (t.device == ref.device && t.channel == ch);
      if (!known) targets.push_back({ref.device, ch});
    }
  }
  return targets;
}

}  // namespace

int RunDump(const Arguments& args) {
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  optionList.push_back(
      {"--filter", "ID:MASK", "pass only matching frames, as candump: 123:7FF, or"});
  optionList.push_back({"", "", "  ID~MASK for the others; several separated by commas"});
  optionList.push_back({"--count", "N", "stop after N frames"});
  optionList.push_back({"--duration", "TIME", "stop after this time (seconds, or 500ms, 2min)"});
  optionList.push_back({"--pcap", "FILE", "write a pcap capture (- for standard output) instead"});
  optionList.push_back(
      {"--stamp-unit", "US", "microseconds per tick of the adapter's stamps (100)"});
  Options options(optionList);
  options.Parse(args);
  if (PrintHelpIfAsked(
          options, "dump D[.C]... [options]",
          "Configures and starts the channels (D alone: both channels of device D) and\n"
          "prints every received frame in the candump log format, one line each:\n"
          "  (seconds.microseconds) korlinD.C ID#DATA\n"
          "with 3 hex digits for standard and 8 for extended identifiers and ID#R for\n"
          "remote frames, so that the can-utils and python-can log tools read it. The\n"
          "time is the adapter's own stamp of the frame in host time. The adapter's\n"
          "status reports come as error frames (20000004#..., as candump -e writes\n"
          "them) and in words on standard error. --pcap writes the same frames as a\n"
          "capture for Wireshark (korlinctl dump 0 --pcap - | wireshark -k -i -).\n"
          "Ctrl-C stops; the channels are reset and the devices closed. An adapter\n"
          "that is unplugged or stops answering ends the dump with exit status 1.")) {
    return 0;
  }
  ExpectPositionals(options, 1, 64, "D[.C] (device and channel)");
  const ChannelSetup setup = ChannelSetupFrom(options);
  DumpSettings settings;
  if (options.Has("--count")) {
    settings.limit = ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX);
  }
  if (options.Has("--filter")) settings.filters = ParseFrameFilters(options.Value("--filter"));
  if (options.Has("--stamp-unit")) {
    settings.stampUnit = static_cast<double>(ParseUnsigned(options.Value("--stamp-unit"),
                                                           "--stamp-unit", 1, 1000000)) *
                         1e-6;
  }
  const double duration =
      options.Has("--duration") ? ParseSeconds(options.Value("--duration"), "--duration") : 0;
  const std::vector<Target> targets = TargetsOf(options);

  std::FILE* out = stdout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pcapFile(nullptr, std::fclose);
  std::unique_ptr<PcapWriter> pcap;
  if (options.Has("--pcap")) {
    const std::string path = options.Value("--pcap");
    if (path != "-") {
      pcapFile.reset(std::fopen(path.c_str(), "wb"));
      if (!pcapFile) throw DeviceError("--pcap: " + path + " cannot be written");
      out = pcapFile.get();
    }
    pcap = std::make_unique<PcapWriter>(out);
    if (!pcap->Flush()) throw DeviceError("--pcap: the capture cannot be written");
  }

  InstallStopHandler();
  std::map<std::uint32_t, std::unique_ptr<Device>> devices;
  for (const Target& t : targets) {
    auto& device = devices[t.device];
    if (!device) device = std::make_unique<Device>(t.device);
    device->StartChannel(t.channel, setup);
  }
  if (IsTerminal(stderr)) {
    std::string names;
    for (const Target& t : targets) {
      names += (names.empty() ? "" : ", ") +
               InterfaceName(t.device, static_cast<std::uint32_t>(t.channel));
    }
    std::fprintf(stderr, "dump: %s at %s%s; Ctrl-C stops\n", names.c_str(),
                 TimingText(setup.timing).c_str(), setup.listenOnly ? ", listen only" : "");
  }

  Dump dump(settings, out, pcap.get());
  std::vector<std::thread> threads;
  for (const Target& t : targets) {
    const Device* device = devices.at(t.device).get();
    threads.emplace_back([&dump, device, t] { dump.Receive(*device, t.channel); });
  }
  if (duration > 0) {
    SleepUnlessStopped(duration);
    RequestStop();
  }
  for (std::thread& thread : threads) thread.join();
  devices.clear();  // resets and closes
  if (IsTerminal(stderr)) {
    std::fprintf(stderr, "dump: %llu frames\n", static_cast<unsigned long long>(dump.Written()));
  }
  return dump.Failed() ? 1 : 0;
}

}  // namespace korlin::tools
