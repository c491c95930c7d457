// SPDX-License-Identifier: MIT
// The frames of korlinctl gen: identifier, length and data each fixed,
// counting up, or random, as cangen makes them.
#ifndef KORLIN_TOOLS_FRAME_PATTERN_H_
#define KORLIN_TOOLS_FRAME_PATTERN_H_

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "korlin.h"

namespace korlin::tools {

struct PatternSpec {
  // A hex identifier (more than 3 digits: extended), "inc" or "i" (0, 1, 2
  // ... wrapping), "random" or "r".
  std::string id = "123";
  bool extended = false;  // 29-bit identifiers
  // 0 to 8, "inc"/"i" (0 to 8 and again), "random"/"r", or "" for the
  // fixed data's length (8 for counting and random data).
  std::string length;
  // Hex bytes, "inc"/"i" (the frame number, least significant byte first)
  // or "random"/"r".
  std::string data = "inc";
  bool remote = false;  // remote frames
  bool mixed = false;   // each frame at random standard or extended, data or remote
};

class FramePattern {
 public:
  // Throws UsageError naming --id, --length or --data.
  explicit FramePattern(const PatternSpec& pattern, std::uint32_t seed = 1);

  CanFrame Next();

 private:
  enum class Mode { kFixed, kCount, kRandom };
  Mode idMode_ = Mode::kFixed;
  Mode lengthMode_ = Mode::kFixed;
  Mode dataMode_ = Mode::kCount;
  bool extended_ = false;
  bool remote_ = false;
  bool mixed_ = false;
  std::uint32_t id_ = 0;
  std::uint8_t length_ = 8;
  std::array<std::uint8_t, 8> data_{};
  std::uint64_t number_ = 0;
  std::mt19937 random_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_FRAME_PATTERN_H_
