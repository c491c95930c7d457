// SPDX-License-Identifier: MIT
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
#include "tools/channel_link.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/dump_format.h"
#include "tools/dump_options.h"
#include "tools/error_frame.h"
#include "tools/frame_filter.h"
#include "tools/hub_link.h"
#include "tools/pcap_writer.h"
#include "tools/report.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

// One received frame or error frame on its way out, with its host time.
struct Entry {
  std::int64_t micros;
  SocketCanFrame frame;
};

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

// Shared by all channel threads: each runs Receive with its own link and target, while the main
// thread polls LastWritten and reads the totals after joining them. Everything written, including
// the lines on standard error, goes through outputLock_, so lines of different channels do not
// mix. The settings are held by reference and must outlive the object.
class Dump {
 public:
  Dump(const DumpSettings& settings, Outputs outputs)
      : settings_(settings), outputs_(std::move(outputs)), lastWritten_(SteadySeconds()) {}

  // Runs in the channel's own thread until a stop request. `interface`: the
  // target's number, in the capture.
  void Receive(ChannelLink& link, const DumpTarget& target, std::uint32_t interface) {
    std::vector<LinkFrame> received;
    std::vector<Entry> entries;
    // A stop request is seen once the current link.Receive returns, normally within about 50 ms.
    while (!StopRequested()) {
      received.clear();
      entries.clear();
      std::string why;
      const bool open = link.Receive(&received, &why);
      bool errors = false;
      for (const LinkFrame& f : received) {
        // Notes are printed whatever the filters say, so a status report appears in words even
        // when the error mask drops its frame.
        if (!f.note.empty()) {
          std::lock_guard<std::mutex> lock(outputLock_);
          std::fprintf(stderr, "%s\n", f.note.c_str());
        }
        if (!f.hasFrame) continue;
        // Error frames are tested against the target's error mask alone and all others against its
        // frame filters.
        const bool pass = f.frame.IsError() ? PassesErrors(target.errorMask, f.frame)
                                            : Passes(target.frames, f.frame);
        errors = errors || f.frame.IsError();
        if (pass) entries.push_back({f.micros, f.frame});
      }
      // Written before the link's end is handled, so the frames of its last read are not lost.
      if (!entries.empty()) Write(link.Name(), interface, &entries, errors);
      if (!open) {
        std::lock_guard<std::mutex> lock(outputLock_);
        std::fprintf(stderr, "korlinctl dump: %s: %s\n", link.Name().c_str(), why.c_str());
        // One lost channel stops the whole dump, the other channels included, and makes the exit
        // status 1.
        adapterLost_.store(true);
        RequestStop();
        return;
      }
    }
  }

  std::uint64_t Written() const { return written_.load(); }
  // The steady time of the last frame written (of the start before any).
  double LastWritten() const { return lastWritten_.load(); }
  bool Failed() const { return outputFailed_.load() || adapterLost_.load(); }

 private:
  // Flushed for each batch, so that a reader on a pipe sees the lines at once and a full disk
  // shows up here. Empty text passes, since zero bytes written equals its size.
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
    // Cuts the batch to what the limit leaves: with a limit of 100, 90 written and 20 entries, 10
    // go out. Once 100 are written, a batch from another thread gets 0. The inner min keeps the
    // unsigned subtraction from wrapping. The count is read and raised under the same lock, so two
    // threads cannot both claim the remainder.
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
    // The write stands before "&& ok" on each line, so a failure of one output does not keep the
    // batch from the others.
    if (outputs_.text != nullptr) ok = WriteText(outputs_.text, text) && ok;
    if (outputs_.log != nullptr) ok = WriteText(outputs_.log, log) && ok;
    if (outputs_.pcap != nullptr) ok = outputs_.pcap->Flush() && ok;
    // Counts frames, not lines: one that goes to the screen, the log and the capture counts once.
    written_ += count;
    // Only frames that passed the filters restart the idle time; a busy bus whose frames are all
    // filtered out still runs into --timeout.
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
  // CreateNewFile gives null when the name is taken. The name has a resolution of one second, so a
  // second dump started within the same second is refused.
  File file(CreateNewFile(*name), std::fclose);
  if (!file)
    throw DeviceError("--log-file: " + *name + " cannot be made (it exists, or no permission)");
  return file;
}

// Until --duration, --timeout or a stop request.
void WaitForTheEnd(const DumpSettings& settings, const Dump& dump) {
  // With neither limit set, returns without asking for a stop; the caller then waits in join until
  // Ctrl-C, the frame limit or a failure ends the threads.
  if (settings.duration == 0 && settings.idle == 0) return;
  const double start = SteadySeconds();
  while (!StopRequested()) {
    const double now = SteadySeconds();
    if (settings.duration > 0 && now - start >= settings.duration) break;
    if (settings.idle > 0 && now - dump.LastWritten() >= settings.idle) break;
    SleepUnlessStopped(0.005);
  }
  // Needed when a time limit broke the loop: the channel threads end only on a stop request. After
  // any other ending it changes nothing.
  RequestStop();
}

}  // namespace

int RunDump(const Arguments& arguments) {
  Arguments args = arguments;
  const std::optional<HubAddress> hub = TakeHubOption(&args);
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  for (const OptionSpec& option : DumpOptions()) optionList.push_back(option);
  optionList.push_back(HubOptionSpec());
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
       "answering ends the dump with exit status 1. --hub reads the channels\n"
       "through korlin-hub instead, beside its other clients.",
       1, 64, "D[.C] (device and channel)"});
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  // Through a hub this process never calls StartChannel, so set-up options would have no effect
  // and are refused instead.
  if (hub) RefuseChannelSetup(options);
  const ChannelSetup setup = ChannelSetupFrom(options);
  const DumpSettings settings = DumpSettingsFrom(options);

  // Holds bare pointers; logFile, pcapFile and pcap below own what they point to and must live
  // until the threads are joined.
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
    // The log file gets the log format even when the screen format was asked for; the other format
    // settings carry over.
    logFormat.screen = false;
    outputs.log = logFile.get();
    outputs.logLines.emplace(logFormat);
  }
  File pcapFile(nullptr, std::fclose);
  std::unique_ptr<PcapWriter> pcap;
  if (!settings.pcap.empty()) {
    // For "-" the capture goes to standard output and pcapFile stays null, so standard output is
    // not closed at the end.
    std::FILE* out = stdout;
    if (settings.pcap != "-") {
      pcapFile.reset(std::fopen(settings.pcap.c_str(), "wb"));
      if (!pcapFile) throw DeviceError("--pcap: " + settings.pcap + " cannot be written");
      out = pcapFile.get();
    }
    // In the order of the targets, because the index each thread passes to Receive is the
    // interface number in the capture. A different order would put frames under the wrong channel.
    std::vector<std::string> interfaces;
    for (const DumpTarget& t : settings.targets) {
      interfaces.push_back(InterfaceName(t.device, static_cast<std::uint32_t>(t.channel)));
    }
    pcap = std::make_unique<PcapWriter>(out, interfaces);
    // Finds an output that cannot be written before any adapter is opened.
    if (!pcap->Flush()) throw DeviceError("--pcap: the capture cannot be written");
    outputs.pcap = pcap.get();
  }

  // Comes before the devices are opened, so that Ctrl-C during start-up also leads through the
  // orderly way out.
  InstallStopHandler();
  // Declared before the links, which refer to the devices: if an exception leaves this function,
  // the links are destroyed first.
  std::map<std::uint32_t, std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<ChannelLink>> links;
  for (const DumpTarget& t : settings.targets) {
    if (hub) {
      links.push_back(HubLink(*hub, t.device, t.channel));
      continue;
    }
    // One Device for each number, however many of its channels are dumped: for 0.0 and 0.1 the
    // first pass opens device 0 and the second finds it in the map. The unique_ptr keeps its
    // address fixed for the links.
    auto& device = devices[t.device];
    if (!device) device = std::make_unique<Device>(t.device);
    device->StartChannel(t.channel, setup);
    links.push_back(LibraryLink(*device, t.channel, settings.stampUnit));
  }
  if (IsTerminal(stderr) && !hub) {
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
    ChannelLink* link = links[i].get();
    // Link and target are captured as pointer values, as the loop's variables are gone when the
    // thread runs. The two lists must not change until the join.
    threads.emplace_back([&dump, link, target, i] { dump.Receive(*link, *target, i); });
  }
  WaitForTheEnd(settings, dump);
  // The threads use the links, and the links use the devices, so the order is join, clear the
  // links, then close the devices.
  for (std::thread& thread : threads) thread.join();
  links.clear();
  devices.clear();  // resets and closes
  if (IsTerminal(stderr)) {
    std::fprintf(stderr, "dump: %llu frames\n", static_cast<unsigned long long>(dump.Written()));
  }
  return dump.Failed() ? 1 : 0;
}

}  // namespace korlin::tools
