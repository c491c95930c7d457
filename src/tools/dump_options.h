// SPDX-License-Identifier: MIT
// What korlinctl dump is asked to do, from its arguments, with candump's
// options beside the long ones:
//
//   D[.C][,FILTER...]   the channels (D alone: both), each with candump's
//                       filters of its own (ID:MASK, ID~MASK, #ERRMASK)
//   -n/--count, -T/--timeout, --duration          when to stop
//   -e/--error-frames, --filter (several: any)     what passes
//   -L, -t a|d|z|A, -a, -x, -l, --pcap             how it is written
#ifndef KORLIN_TOOLS_DUMP_OPTIONS_H_
#define KORLIN_TOOLS_DUMP_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/args.h"
#include "tools/dump_format.h"
#include "tools/frame_filter.h"

namespace korlin::tools {

struct DumpTarget {
  std::uint32_t device = 0;
  int channel = 0;
  std::vector<FrameFilter> frames;  // none: every data frame
  std::uint32_t errorMask = 0;      // the error classes whose frames pass; 0: none
};

struct DumpSettings {
  std::vector<DumpTarget> targets;  // each channel once, in the order named
  std::uint64_t limit = 0;          // frames; 0: no limit
  double duration = 0;              // seconds; 0: no limit
  double idle = 0;                  // seconds without a frame that end it; 0: never
  double stampUnit = 100e-6;        // seconds per tick of the adapter's stamps
  DumpFormat format;                // of standard output's lines
  bool text = true;                 // lines on standard output
  bool logFile = false;             // -l: the log format into candump-DATE_TIME.log
  std::string pcap;                 // the capture's file, "-" standard output; empty: none
};

// dump's own options, after the channel set-up's.
std::vector<OptionSpec> DumpOptions();
// Throws UsageError naming the argument at fault.
DumpSettings DumpSettingsFrom(const Options& options);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_DUMP_OPTIONS_H_
