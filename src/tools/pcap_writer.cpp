#include "tools/pcap_writer.h"

#include <cstring>

#include "tools/frame_filter.h"

namespace korlin::tools {
namespace {

constexpr std::uint32_t kLinkTypeCanSocketcan = 227;
constexpr std::uint32_t kFrameSize = 16;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

PcapWriter::PcapWriter(std::FILE* out) : out_(out) {
  std::uint8_t header[24] = {};
  PutLe32(header, 0xA1B2C3D4);  // microsecond stamps, written in this byte order
  header[4] = 2;                // version 2.4
  header[6] = 4;
  PutLe32(header + 16, kFrameSize);  // snapshot length
  PutLe32(header + 20, kLinkTypeCanSocketcan);
  ok_ = std::fwrite(header, sizeof header, 1, out_) == 1;
}

void PcapWriter::Record(std::int64_t microseconds, std::uint32_t idAndFlags, std::uint8_t length,
                        const std::uint8_t* data) {
  std::uint8_t record[16 + kFrameSize] = {};
  PutLe32(record, static_cast<std::uint32_t>(microseconds / 1000000));
  PutLe32(record + 4, static_cast<std::uint32_t>(microseconds % 1000000));
  PutLe32(record + 8, kFrameSize);
  PutLe32(record + 12, kFrameSize);
  PutBe32(record + 16, idAndFlags);
  record[20] = length;
  if (data != nullptr) std::memcpy(record + 24, data, length);
  if (std::fwrite(record, sizeof record, 1, out_) != 1) ok_ = false;
}

void PcapWriter::Data(std::int64_t microseconds, const CanFrame& frame) {
  const std::uint8_t length = frame.length > 8 ? 8 : frame.length;
  const std::uint32_t id =
      frame.isExtended ? (frame.canId & 0x1FFFFFFF) | kExtendedFlag : frame.canId & 0x7FF;
  Record(microseconds, id | (frame.isRemote ? kRemoteFlag : 0), length,
         frame.isRemote ? nullptr : frame.data);
}

void PcapWriter::Error(std::int64_t microseconds, const ErrorFrame& frame) {
  Record(microseconds, frame.id, 8, frame.data.data());
}

bool PcapWriter::Flush() {
  if (std::fflush(out_) != 0 || std::ferror(out_)) ok_ = false;
  return ok_;
}

}  // namespace korlin::tools
