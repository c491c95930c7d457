// The frames of korlinctl gen: identifier, length and data each fixed,
// counting up, or random.
#ifndef KORLIN_TOOLS_FRAME_PATTERN_H_
#define KORLIN_TOOLS_FRAME_PATTERN_H_

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "korlin.h"

namespace korlin::tools {

class FramePattern {
 public:
  // idText: a hex identifier, "inc" (0, 1, 2 ... wrapping) or "random";
  // lengthText: 0 to 8, "random", or "" for the fixed data's length (8 for
  // "inc" and "random" data); dataText: hex bytes, "inc" (the frame number,
  // least significant byte first) or "random". Throws UsageError naming
  // --id, --length or --data.
  FramePattern(const std::string& idText, bool extended, const std::string& lengthText,
               const std::string& dataText, std::uint32_t seed = 1);

  CanFrame Next();

 private:
  enum class Mode { kFixed, kCount, kRandom };
  Mode idMode_ = Mode::kFixed;
  Mode lengthMode_ = Mode::kFixed;
  Mode dataMode_ = Mode::kCount;
  bool extended_ = false;
  std::uint32_t id_ = 0;
  std::uint8_t length_ = 8;
  std::array<std::uint8_t, 8> data_{};
  std::uint64_t number_ = 0;
  std::mt19937 random_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_FRAME_PATTERN_H_
