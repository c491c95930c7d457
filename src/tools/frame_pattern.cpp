// SPDX-License-Identifier: MIT

#include "tools/frame_pattern.h"

#include "tools/args.h"
#include "tools/can_text.h"

namespace korlin::tools {
namespace {

// Generates CAN frames from a textual pattern. The constructor settles a mode for identifier,
// length and data and checks fixed values, so bad input throws before a frame is made. Next then
// builds each frame from those modes, one shared frame number and one random generator, so
// counting fields advance in step and equal seeds repeat the same sequence.
bool IsCounting(const std::string& text) { return text == "inc" || text == "i"; }
bool IsRandom(const std::string& text) { return text == "random" || text == "r"; }

}  // namespace

FramePattern::FramePattern(const PatternSpec& pattern, std::uint32_t seed)
    : extended_(pattern.extended), remote_(pattern.remote), mixed_(pattern.mixed), random_(seed) {
  if (IsCounting(pattern.id)) {
    idMode_ = Mode::kCount;
  } else if (IsRandom(pattern.id)) {
    idMode_ = Mode::kRandom;
  } else {
    std::string digits = pattern.id;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits = digits.substr(2);
    }
    if (!ParseHexIdentifier(digits, &id_)) {
      throw UsageError("--id: '" + pattern.id + "' is not a hex identifier, inc or random");
    }
    // Counted after the 0x is gone: 0x123 stays standard, while 0123 has four digits and becomes
    // extended.
    extended_ = extended_ || digits.size() > 3;
    if (!extended_ && id_ > 0x7FF) {
      throw UsageError("--id: '" + pattern.id + "' is over 7FF: add --extended for a 29-bit id");
    }
    if (id_ > 0x1FFFFFFF) throw UsageError("--id: '" + pattern.id + "' is over 1FFFFFFF");
  }

  bool lengthFromData = false;
  if (IsCounting(pattern.data)) {
    dataMode_ = Mode::kCount;
  } else if (IsRandom(pattern.data)) {
    dataMode_ = Mode::kRandom;
  } else {
    CanFrame parsed{};
    try {
      // A dummy identifier makes the data a whole frame text, so the frame parser can check it.
      parsed = ParseFrameText("000#" + pattern.data, "--data");
    } catch (const UsageError&) {
      throw UsageError("--data: '" + pattern.data +
                       "' is not hex data (at most 8 bytes), inc or random");
    }
    // The frame parser also accepts remote frames, which are no data.
    if (parsed.isRemote) throw UsageError("--data: '" + pattern.data + "' is not hex data");
    dataMode_ = Mode::kFixed;
    for (int i = 0; i < 8; ++i) data_[i] = parsed.data[i];
    length_ = parsed.length;
    lengthFromData = true;
  }

  if (IsRandom(pattern.length)) {
    lengthMode_ = Mode::kRandom;
  } else if (IsCounting(pattern.length)) {
    lengthMode_ = Mode::kCount;
  } else if (!pattern.length.empty()) {
    length_ = static_cast<std::uint8_t>(ParseUnsigned(pattern.length, "--length", 0, 8));
  } else if (!lengthFromData) {
    length_ = 8;
  }
}

CanFrame FramePattern::Next() {
  CanFrame frame{};
  bool extended = extended_;
  bool remote = remote_;
  if (mixed_) {
    // One draw decides both: bit 0 the format, bit 1 remote. A kind the pattern already fixed
    // stays on.
    const std::uint32_t kind = random_();
    extended = extended || (kind & 1) != 0;
    remote = remote || (kind & 2) != 0;
  }
  frame.isExtended = extended ? 1 : 0;
  frame.isRemote = remote ? 1 : 0;
  // One past the highest identifier, used as a modulus: standard frame number 2049 gets identifier
  // 1.
  const std::uint32_t idLimit = extended ? 0x20000000u : 0x800u;
  switch (idMode_) {
    case Mode::kFixed:
      frame.canId = extended || id_ <= 0x7FF ? id_ : id_ & 0x7FF;
      break;
    case Mode::kCount:
      frame.canId = static_cast<std::uint32_t>(number_ % idLimit);
      break;
    case Mode::kRandom:
      frame.canId = static_cast<std::uint32_t>(random_() % idLimit);
      break;
  }
  switch (lengthMode_) {
    case Mode::kFixed:
      frame.length = length_;
      break;
    case Mode::kCount:
      frame.length = static_cast<std::uint8_t>(number_ % 9);
      break;
    case Mode::kRandom:
      frame.length = static_cast<std::uint8_t>(random_() % 9);
      break;
  }
  // Remote frames skip this and draw no random data bytes. Others fill all eight bytes whatever
  // the length.
  for (int i = 0; i < 8 && !remote; ++i) {
    switch (dataMode_) {
      case Mode::kFixed:
        frame.data[i] = data_[i];
        break;
      case Mode::kCount:
        // Frame number 0x0102 gives 02 01 00 and so on.
        frame.data[i] = static_cast<std::uint8_t>(number_ >> (8 * i));
        break;
      case Mode::kRandom:
        frame.data[i] = static_cast<std::uint8_t>(random_());
        break;
    }
  }
  ++number_;
  return frame;
}

}  // namespace korlin::tools
