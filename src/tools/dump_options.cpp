// SPDX-License-Identifier: MIT

#include "tools/dump_options.h"

#include <algorithm>

#include "tools/can_text.h"

namespace korlin::tools {
namespace {

constexpr std::uint32_t kAllErrorClasses = kExtendedIdMask;  // candump's #FFFFFFFF

// "1.0,123:7FF,#FFFFFFFF": the channels with the filters of their own.
std::vector<DumpTarget> TargetsOf(const Options& options, const ReceiveFilter& common,
                                  std::uint32_t errorMask) {
  std::vector<DumpTarget> targets;
  for (const std::string& text : options.Positionals()) {
    const std::size_t comma = text.find(',');
    const ChannelRef ref = ParseChannelRef(text.substr(0, comma), /*channelRequired=*/false);
    const ReceiveFilter own = comma == std::string::npos
                                  ? ReceiveFilter{}
                                  : ParseReceiveFilter(text.substr(comma + 1), "'" + text + "'");
    for (int ch = 0; ch < static_cast<int>(kChannelCount); ++ch) {
      if (ref.channel >= 0 && ch != ref.channel) continue;
      const bool named = std::any_of(targets.begin(), targets.end(), [&](const DumpTarget& t) {
        return t.device == ref.device && t.channel == ch;
      });
      if (named) {
        throw UsageError("'" + text +
                         "': " + InterfaceName(ref.device, static_cast<std::uint32_t>(ch)) +
                         " is named twice");
      }
      targets.push_back({ref.device, ch, own.frames.empty() ? common.frames : own.frames,
                         own.errorMask.value_or(errorMask)});
    }
  }
  return targets;
}

}  // namespace

std::vector<OptionSpec> DumpOptions() {
  return {
      {"--filter", "ID:MASK", "pass only matching frames, as candump: 123:7FF, ID~MASK for"},
      {"", "", "  the others, #ERRMASK for error frames; comma lists, also after a"},
      {"", "", "  channel (1.0,123:7FF); several --filter: any of them passes"},
      {"--error-frames", "", "the adapter's status reports as error frames too (#1FFFFFFF)", "-e"},
      {"--count", "N", "stop after N frames", "-n"},
      {"--timeout", "MS", "stop after MS milliseconds without a frame", "-T"},
      {"--duration", "TIME", "stop after this time (seconds, or 500ms, 2min)"},
      {"--log-format", "", "candump's log format (the default)", "-L"},
      {"--timestamp", "a|d|z|A", "candump's screen format, stamped: absolute, since the line",
       "-t"},
      {"", "", "  before, since the first, absolute with the date"},
      {"--ascii", "", "candump's screen format with the data as ASCII too", "-a"},
      {"--extra", "", "the direction too (R, or RX on the screen), as candump -x", "-x"},
      {"--log-file", "", "the log format into candump-DATE_TIME.log here, not on the screen", "-l"},
      {"--pcap", "FILE", "a pcapng capture instead (- for standard output)"},
      {"--stamp-unit", "US", "microseconds per tick of the adapter's stamps (100)"},
  };
}

DumpSettings DumpSettingsFrom(const Options& options) {
  DumpSettings s;
  ReceiveFilter common;
  for (const std::string& text : options.Values("--filter")) {
    const ReceiveFilter one = ParseReceiveFilter(text, "--filter");
    common.frames.insert(common.frames.end(), one.frames.begin(), one.frames.end());
    if (one.errorMask) common.errorMask = common.errorMask.value_or(0) | *one.errorMask;
  }
  const std::uint32_t errorMask =
      common.errorMask.value_or(0) | (options.Has("--error-frames") ? kAllErrorClasses : 0);
  s.targets = TargetsOf(options, common, errorMask);

  if (options.Has("--count")) {
    s.limit = ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX);
  }
  if (options.Has("--timeout")) {
    s.idle =
        static_cast<double>(ParseUnsigned(options.Value("--timeout"), "--timeout", 1, 1000000000)) /
        1000;
  }
  if (options.Has("--duration"))
    s.duration = ParseSeconds(options.Value("--duration"), "--duration");
  if (options.Has("--stamp-unit")) {
    s.stampUnit = static_cast<double>(
                      ParseUnsigned(options.Value("--stamp-unit"), "--stamp-unit", 1, 1000000)) *
                  1e-6;
  }

  DumpFormat& f = s.format;
  if (options.Has("--timestamp")) {
    const std::string stamps = options.Value("--timestamp");
    if (stamps.size() != 1 || std::string("adzA").find(stamps[0]) == std::string::npos) {
      throw UsageError("--timestamp: '" + stamps +
                       "' is not a (absolute), d (delta), z (from zero) or A (with the date)");
    }
    f.stamps = stamps[0];
  }
  f.ascii = options.Has("--ascii");
  // As candump: -L keeps the log format whatever -t says; -a has no place in it.
  if (options.Has("--log-format") && f.ascii) {
    throw UsageError("--ascii: not with --log-format (the log format has no ASCII column)");
  }
  f.screen = !options.Has("--log-format") && (f.stamps != 0 || f.ascii);
  f.errorWords = options.Has("--error-frames");
  f.direction = options.Has("--extra");
  for (const DumpTarget& t : s.targets) {
    f.nameWidth = std::max(f.nameWidth,
                           InterfaceName(t.device, static_cast<std::uint32_t>(t.channel)).size());
  }

  s.logFile = options.Has("--log-file");
  s.pcap = options.Value("--pcap");
  if (options.Has("--pcap") && s.pcap.empty()) throw UsageError("--pcap: an empty file name");
  if (!s.pcap.empty()) {
    for (const char* text : {"--log-format", "--timestamp", "--ascii"}) {
      if (options.Has(text)) {
        throw UsageError(std::string(text) + ": not with --pcap (it writes a capture, not text)");
      }
    }
  }
  // As candump -l: nothing on standard output while the log file is written.
  s.text = s.pcap.empty() && !s.logFile;
  return s;
}

}  // namespace korlin::tools
