// SPDX-License-Identifier: MIT

#include "tools/pcap_writer.h"

namespace korlin::tools {
namespace {

// Builds a pcapng stream byte by byte, so the output is little-endian on any host. The constructor
// writes the section header and one interface block per name; each Frame call then appends a
// packet block that refers to an interface by its position in that list. Each of them fills a body
// vector and hands it to Block, which adds the framing and writes it to the FILE. A short write
// only clears ok_, and Flush reports it later.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 0x00000001;
constexpr std::uint32_t kEnhancedPacket = 0x00000006;
constexpr std::uint16_t kLinkTypeCanSocketcan = 227;
constexpr std::uint32_t kFrameSize = 16;
// Options: the end of the list, an interface's name, a section's program.
constexpr std::uint16_t kEndOfOptions = 0;
constexpr std::uint16_t kInterfaceName = 2;
constexpr std::uint16_t kUserApplication = 4;

void Put16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Pads by the size of the whole vector, which works because each body starts aligned: the section
// body reaches 29 bytes after "korlinctl" and grows to 32.
void PadTo32Bits(std::vector<std::uint8_t>* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}

// One option with a text value, padded to 32 bits.
void PutTextOption(std::vector<std::uint8_t>* out, std::uint16_t code, const std::string& text) {
  Put16(out, code);
  // The length leaves out the padding that follows the text.
  Put16(out, static_cast<std::uint16_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
  PadTo32Bits(out);
}

void EndOptions(std::vector<std::uint8_t>* out) {
  Put16(out, kEndOfOptions);
  Put16(out, 0);
}

}  // namespace

PcapWriter::PcapWriter(std::FILE* out, const std::vector<std::string>& interfaces) : out_(out) {
  std::vector<std::uint8_t> section;
  Put32(&section, 0x1A2B3C4D);  // byte-order magic: this file is little-endian
  Put16(&section, 1);           // version 1.0
  Put16(&section, 0);
  Put32(&section, 0xFFFFFFFF);  // section length: not given
  Put32(&section, 0xFFFFFFFF);
  PutTextOption(&section, kUserApplication, "korlinctl");
  EndOptions(&section);
  Block(kSectionHeader, section);
  for (const std::string& name : interfaces) {
    std::vector<std::uint8_t> interface;
    Put16(&interface, kLinkTypeCanSocketcan);
    Put16(&interface, 0);
    Put32(&interface, kFrameSize);  // snapshot length
    PutTextOption(&interface, kInterfaceName, name);
    EndOptions(&interface);  // no if_tsresol: microseconds
    Block(kInterfaceDescription, interface);
  }
}

void PcapWriter::Block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> block;
  // The 12 bytes are the type and the length, which is written on both sides of the body. A packet
  // body of 20 + 16 bytes gives 48.
  const auto length = static_cast<std::uint32_t>(12 + body.size());  // body padded already
  Put32(&block, type);
  Put32(&block, length);
  block.insert(block.end(), body.begin(), body.end());
  Put32(&block, length);
  if (std::fwrite(block.data(), 1, block.size(), out_) != block.size()) ok_ = false;
}

void PcapWriter::Frame(std::uint32_t interface, std::int64_t microseconds,
                       const SocketCanFrame& frame) {
  std::vector<std::uint8_t> packet;
  const auto stamp = static_cast<std::uint64_t>(microseconds);
  Put32(&packet, interface);
  Put32(&packet, static_cast<std::uint32_t>(stamp >> 32));
  Put32(&packet, static_cast<std::uint32_t>(stamp));
  Put32(&packet, kFrameSize);  // captured
  Put32(&packet, kFrameSize);  // on the wire
  // Only the identifier goes out high byte first: 0x123 becomes 00 00 01 23.
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(frame.id >> (24 - 8 * i)));
  packet.push_back(frame.length);
  packet.insert(packet.end(), 3, 0);  // padding and reserved bytes
  // All eight data bytes are written whatever the length says, so the record is 4 + 1 + 3 + 8 =
  // kFrameSize bytes.
  packet.insert(packet.end(), frame.data.begin(), frame.data.end());
  Block(kEnhancedPacket, packet);
}

bool PcapWriter::Flush() {
  // ok_ is never set back to true, so one failure lasts for the writer's life.
  if (std::fflush(out_) != 0 || std::ferror(out_)) ok_ = false;
  return ok_;
}

}  // namespace korlin::tools
