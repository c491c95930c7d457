// SPDX-License-Identifier: MIT
// The lines of korlinctl dump, in the two forms candump prints:
//
//   the log format (korlinctl's default, candump -L and -l), which the
//   can-utils' log tools and python-can read:
//     (1700000000.123456) korlin0.1 123#DEADBEEF
//   the screen format (candump's own default, here with -t or -a):
//     (1700000000.123456)  korlin0.1  123   [4]  DE AD BE EF
//
// exactly as candump 2020.11 lays them out: interface names right-aligned
// to the longest, standard identifiers indented once an extended one was
// shown, -x's direction ("R" in the log, "RX - -" on the screen), -a's
// ASCII column, and an error frame's meaning below it with -e.
#ifndef KORLIN_TOOLS_DUMP_FORMAT_H_
#define KORLIN_TOOLS_DUMP_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/socketcan.h"

namespace korlin::tools {

struct DumpFormat {
  bool screen = false;  // the screen format instead of the log format
  // Screen stamps (-t): 'a' absolute, 'A' absolute with the local date, 'd'
  // since the line before, 'z' since the first line; 0 none.
  char stamps = 0;
  bool ascii = false;         // screen: the data as ASCII too (-a)
  bool errorWords = false;    // screen: what an error frame says, below it (-e)
  bool direction = false;     // -x: whether the frame was received or sent
  std::size_t nameWidth = 0;  // interface names are right-aligned to this
};

// Keeps what a line depends on of the lines before it (the indent, the
// previous stamp): one printer per output, fed the lines in their order.
class DumpPrinter {
 public:
  explicit DumpPrinter(DumpFormat format) : format_(format) {}

  // The frame's line (and, with errorWords, the lines below it), ending in
  // a line end. `micros`: host time in microseconds since the epoch.
  std::string Line(std::int64_t micros, const std::string& name, const SocketCanFrame& frame,
                   bool sent = false);

 private:
  std::string ScreenStamp(std::int64_t micros);

  const DumpFormat format_;
  bool indentStandard_ = false;  // an extended identifier was shown
  bool haveLast_ = false;
  std::int64_t last_ = 0;  // the stamp 'd' and 'z' count from
};

// The frame part of a screen line, "123   [4]  DE AD BE EF" (standard
// identifiers indented to the width of extended ones with indentStandard,
// the ASCII column with ascii), as cangen -v -v prints frames too.
std::string ScreenFrameText(const SocketCanFrame& frame, bool indentStandard, bool ascii);

// "candump-2027-01-02_134501.log": the name candump gives a log it starts
// at that local time.
std::string CandumpLogName(std::int64_t secondsSinceEpoch);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_DUMP_FORMAT_H_
