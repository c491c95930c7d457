// korlinctl dump D[.C]...: received frames on standard output in candump's
// log format (or its screen format, a log file, a pcapng capture), with the
// adapter's status reports as error frames among them (with -e or an error
// mask) and in words on standard error. One thread per channel waits in
// VCI_Receive; Ctrl-C (or --count, --duration, --timeout) ends them, and the
// devices are reset and closed on the way out.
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
#include "tools/dump_format.h"
#include "tools/dump_options.h"
#include "tools/error_frame.h"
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

// One received frame or error frame on its way out, with its host time.
struct Entry {
  std::int64_t micros;
  SocketCanFrame frame;
};

std::int64_t ToMicros(double seconds) { return static_cast<std::int64_t>(seconds * 1e6 + 0.5); }

// Where the frames go: text lines, the -l log file, a capture; each may be
// absent. The printers keep the state of their lines, so lines are made
// under the output lock, in the order they are written.
struct Outputs {
  std::FILE* text = nullptr;
  std::optional<DumpPrinter> textLines;
  std::FILE* log = nullptr;
  std::optional<DumpPrinter> logLines;
  PcapWriter* pcap = nullptr;
};

class Dump {
 public:
  Dump(const DumpSettings& settings, Outputs outputs)
      : settings_(settings), outputs_(std::move(outputs)), lastWritten_(SteadySeconds()) {}

  // Runs in the channel's own thread until a stop request. `interface`: the
  // target's number, in the capture.
  void Receive(const Device& device, const DumpTarget& target, std::uint32_t interface) {
    CanFrame frames[kReceiveBatch];
    const std::uint32_t d = device.Index();
    const int channel = target.channel;
    const auto ch = static_cast<std::uint32_t>(channel);
    const std::string name = InterfaceName(d, ch);
    StampClock clock(settings_.stampUnit, [&](const std::string& text) { Warn(name, text); });
    std::optional<double> drainedAt;  // start of the last receive that emptied the queue
    double lastSeen = SteadySeconds();
    double newest = 0;  // host time of the newest data frame
    std::vector<Entry> entries;
    while (!StopRequested()) {
      const double started = WallClockMicroseconds() / 1e6;
      const std::uint32_t n = VCI_Receive(kDeviceType, d, ch, frames, kReceiveBatch, kWaitMs);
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
        const SocketCanFrame frame = SocketCanFrameOf(frames[i]);
        if (Passes(target.frames, frame)) entries.push_back({ToMicros(newest), frame});
      }
      const bool reported =
          TakeStatusFrames(device, target, clock, readTime, arrivedAfter, &entries);
      if (!entries.empty()) Write(name, interface, &entries, reported);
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
  // The steady time of the last frame written (of the start before any).
  double LastWritten() const { return lastWritten_.load(); }
  bool Failed() const { return outputFailed_.load() || adapterLost_.load(); }

 private:
  static double Stamp(StampClock& clock, const CanFrame& frame, double readTime,
                      std::optional<double> arrivedAfter) {
    return frame.hasTimestamp ? clock.Map(frame.timestamp, readTime, arrivedAfter) : readTime;
  }

  // Status frames: in words on standard error, and as error frames into the
  // output where the target's error mask passes them. True when any came.
  bool TakeStatusFrames(const Device& device, const DumpTarget& target, StampClock& clock,
                        double readTime, std::optional<double> arrivedAfter,
                        std::vector<Entry>* entries) {
    const std::string name =
        InterfaceName(device.Index(), static_cast<std::uint32_t>(target.channel));
    bool any = false;
    CanFrame status{};
    while (device.TakeStatusFrame(target.channel, &status)) {
      any = true;
      const SocketCanFrame error = ErrorFrameOf(status);
      if (PassesErrors(target.errorMask, error)) {
        entries->push_back({ToMicros(Stamp(clock, status, readTime, arrivedAfter)), error});
      }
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

  static bool WriteText(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 &&
           !std::ferror(out);
  }

  void Write(const std::string& name, std::uint32_t interface, std::vector<Entry>* entries,
             bool sort) {
    if (sort) {
      std::stable_sort(entries->begin(), entries->end(),
                       [](const Entry& a, const Entry& b) { return a.micros < b.micros; });
    }
    std::lock_guard<std::mutex> lock(outputLock_);
    std::size_t count = entries->size();
    if (settings_.limit != 0) {
      count = static_cast<std::size_t>(std::min<std::uint64_t>(
          count, settings_.limit - std::min(settings_.limit, written_.load())));
    }
    std::string text, log;
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = (*entries)[i];
      if (outputs_.textLines) text += outputs_.textLines->Line(e.micros, name, e.frame);
      if (outputs_.logLines) log += outputs_.logLines->Line(e.micros, name, e.frame);
      if (outputs_.pcap != nullptr) outputs_.pcap->Frame(interface, e.micros, e.frame);
    }
    bool ok = true;
    if (outputs_.text != nullptr) ok = WriteText(outputs_.text, text) && ok;
    if (outputs_.log != nullptr) ok = WriteText(outputs_.log, log) && ok;
    if (outputs_.pcap != nullptr) ok = outputs_.pcap->Flush() && ok;
    written_ += count;
    if (count > 0) lastWritten_.store(SteadySeconds());
    if (!ok) {
      outputFailed_.store(true);
      RequestStop();
    }
    if (settings_.limit != 0 && written_.load() >= settings_.limit) RequestStop();
  }

  const DumpSettings& settings_;
  Outputs outputs_;
  std::mutex outputLock_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<double> lastWritten_;
  std::atomic<bool> outputFailed_{false};
  std::atomic<bool> adapterLost_{false};
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// -l's file, made afresh: a log of the same second is not overwritten.
File OpenLogFile(std::string* name) {
  *name = CandumpLogName(WallClockMicroseconds() / 1000000);
  File file(CreateNewFile(*name), std::fclose);
  if (!file)
    throw DeviceError("--log-file: " + *name + " cannot be made (it exists, or no permission)");
  return file;
}

// Until --duration, --timeout or a stop request.
void WaitForTheEnd(const DumpSettings& settings, const Dump& dump) {
  if (settings.duration == 0 && settings.idle == 0) return;
  const double start = SteadySeconds();
  while (!StopRequested()) {
    const double now = SteadySeconds();
    if (settings.duration > 0 && now - start >= settings.duration) break;
    if (settings.idle > 0 && now - dump.LastWritten() >= settings.idle) break;
    SleepUnlessStopped(0.005);
  }
  RequestStop();
}

}  // namespace

int RunDump(const Arguments& args) {
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  for (const OptionSpec& option : DumpOptions()) optionList.push_back(option);
  const CommandLine line(
      args, optionList,
      {"dump D[.C][,FILTER...]... [options]",
       "Configures and starts the channels (D alone: both channels of device D) and\n"
       "prints every received frame in candump's log format, one line each:\n"
       "  (seconds.microseconds) korlinD.C ID#DATA\n"
       "with 3 hex digits for standard and 8 for extended identifiers and ID#R for\n"
       "remote frames, so that the can-utils and python-can log tools read it. The\n"
       "time is the adapter's own stamp of the frame in host time. -t or -a print\n"
       "candump's screen format instead, -l writes the log into a file as candump\n"
       "-l does. The adapter's status reports come in words on standard error and,\n"
       "with -e (or an error mask: #FFFFFFFF), as error frames (20000004#...).\n"
       "--pcap writes the frames as a pcapng capture, one interface per channel\n"
       "(korlinctl dump 0 --pcap - | wireshark -k -i -). candump's one-letter\n"
       "options are taken too: -e -n -L -t -a -x -l -T. Ctrl-C stops; the channels\n"
       "are reset and the devices closed. An adapter that is unplugged or stops\n"
       "answering ends the dump with exit status 1.",
       1, 64, "D[.C] (device and channel)"});
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  const ChannelSetup setup = ChannelSetupFrom(options);
  const DumpSettings settings = DumpSettingsFrom(options);

  Outputs outputs;
  if (settings.text) {
    outputs.text = stdout;
    outputs.textLines.emplace(settings.format);
  }
  File logFile(nullptr, std::fclose);
  if (settings.logFile) {
    std::string name;
    logFile = OpenLogFile(&name);
    std::fprintf(stderr, "Disabled standard output while logging.\nEnabling Logfile '%s'\n",
                 name.c_str());
    DumpFormat logFormat = settings.format;
    logFormat.screen = false;
    outputs.log = logFile.get();
    outputs.logLines.emplace(logFormat);
  }
  File pcapFile(nullptr, std::fclose);
  std::unique_ptr<PcapWriter> pcap;
  if (!settings.pcap.empty()) {
    std::FILE* out = stdout;
    if (settings.pcap != "-") {
      pcapFile.reset(std::fopen(settings.pcap.c_str(), "wb"));
      if (!pcapFile) throw DeviceError("--pcap: " + settings.pcap + " cannot be written");
      out = pcapFile.get();
    }
    std::vector<std::string> interfaces;
    for (const DumpTarget& t : settings.targets) {
      interfaces.push_back(InterfaceName(t.device, static_cast<std::uint32_t>(t.channel)));
    }
    pcap = std::make_unique<PcapWriter>(out, interfaces);
    if (!pcap->Flush()) throw DeviceError("--pcap: the capture cannot be written");
    outputs.pcap = pcap.get();
  }

  InstallStopHandler();
  std::map<std::uint32_t, std::unique_ptr<Device>> devices;
  for (const DumpTarget& t : settings.targets) {
    auto& device = devices[t.device];
    if (!device) device = std::make_unique<Device>(t.device);
    device->StartChannel(t.channel, setup);
  }
  if (IsTerminal(stderr)) {
    std::string names;
    for (const DumpTarget& t : settings.targets) {
      names += (names.empty() ? "" : ", ") +
               InterfaceName(t.device, static_cast<std::uint32_t>(t.channel));
    }
    std::fprintf(stderr, "dump: %s at %s%s; Ctrl-C stops\n", names.c_str(),
                 TimingText(setup.timing).c_str(), setup.listenOnly ? ", listen only" : "");
  }

  Dump dump(settings, std::move(outputs));
  std::vector<std::thread> threads;
  for (std::uint32_t i = 0; i < settings.targets.size(); ++i) {
    const DumpTarget* target = &settings.targets[i];
    const Device* device = devices.at(target->device).get();
    threads.emplace_back([&dump, device, target, i] { dump.Receive(*device, *target, i); });
  }
  WaitForTheEnd(settings, dump);
  for (std::thread& thread : threads) thread.join();
  devices.clear();  // resets and closes
  if (IsTerminal(stderr)) {
    std::fprintf(stderr, "dump: %llu frames\n", static_cast<unsigned long long>(dump.Written()));
  }
  return dump.Failed() ? 1 : 0;
}

}  // namespace korlin::tools
