#include "frame_pattern.h"

#include "args.h"
#include "can_text.h"

namespace korlin::tools {

FramePattern::FramePattern(const std::string& idText, bool extended, const std::string& lengthText,
                           const std::string& dataText, std::uint32_t seed)
    : extended_(extended), random_(seed) {
  if (idText == "inc") {
    idMode_ = Mode::kCount;
  } else if (idText == "random") {
    idMode_ = Mode::kRandom;
  } else {
    CanFrame parsed{};
    try {
      parsed = ParseFrameText(idText + "#", "--id");
    } catch (const UsageError&) {
      throw UsageError("--id: '" + idText + "' is not a hex identifier, inc or random");
    }
    extended_ = extended_ || parsed.isExtended;
    if (extended_ && parsed.canId > 0x1FFFFFFF) throw UsageError("--id: at most 1FFFFFFF");
    id_ = parsed.canId;
  }

  bool lengthFromData = false;
  if (dataText == "inc") {
    dataMode_ = Mode::kCount;
  } else if (dataText == "random") {
    dataMode_ = Mode::kRandom;
  } else {
    CanFrame parsed{};
    try {
      parsed = ParseFrameText("0#" + dataText, "--data");
    } catch (const UsageError&) {
      throw UsageError("--data: '" + dataText +
                       "' is not hex data (at most 8 bytes), inc or random");
    }
    if (parsed.isRemote) throw UsageError("--data: '" + dataText + "' is not hex data");
    dataMode_ = Mode::kFixed;
    for (int i = 0; i < 8; ++i) data_[i] = parsed.data[i];
    length_ = parsed.length;
    lengthFromData = true;
  }

  if (lengthText == "random") {
    lengthMode_ = Mode::kRandom;
  } else if (!lengthText.empty()) {
    length_ = static_cast<std::uint8_t>(ParseUnsigned(lengthText, "--length", 0, 8));
  } else if (!lengthFromData) {
    length_ = 8;
  }
}

CanFrame FramePattern::Next() {
  CanFrame frame{};
  frame.isExtended = extended_ ? 1 : 0;
  const std::uint32_t idLimit = extended_ ? 0x20000000u : 0x800u;
  switch (idMode_) {
    case Mode::kFixed:
      frame.canId = id_;
      break;
    case Mode::kCount:
      frame.canId = static_cast<std::uint32_t>(number_ % idLimit);
      break;
    case Mode::kRandom:
      frame.canId = static_cast<std::uint32_t>(random_() % idLimit);
      break;
  }
  frame.length = lengthMode_ == Mode::kRandom ? static_cast<std::uint8_t>(random_() % 9) : length_;
  for (int i = 0; i < 8; ++i) {
    switch (dataMode_) {
      case Mode::kFixed:
        frame.data[i] = data_[i];
        break;
      case Mode::kCount:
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
