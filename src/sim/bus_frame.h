// SPDX-License-Identifier: MIT
// A CAN frame as it travels on a virtual bus, and its conversion from and to
// the 19-byte device frame of the two frame pipes.
#ifndef KORLIN_SIM_BUS_FRAME_H_
#define KORLIN_SIM_BUS_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace korlin::sim {

struct BusFrame {
  std::uint32_t id = 0;  // 11 or 29 bits, right-aligned
  bool extended = false;
  bool remote = false;
  std::uint8_t dlc = 0;  // 0 to 15 as the host sent it; at most 8 data bytes travel
  std::array<std::uint8_t, 8> data{};

  std::size_t DataLength() const { return remote ? 0 : (dlc > 8 ? 8 : dlc); }
  bool operator==(const BusFrame&) const = default;
};

// A frame the host wrote to the frame-out pipe.
struct HostFrame {
  BusFrame frame;
  int channel = 0;            // flags bits 4-5
  std::uint8_t sendMode = 0;  // 0 normal, 1 single shot, 2 self reception, 3 both
};

// Decodes 19 bytes; every pattern decodes. The identifier is cut to 11 or 29
// bits, as a controller has no room for more.
HostFrame DecodeHostFrame(const std::uint8_t* bytes);

// The 19 bytes of a received data frame.
void EncodeDataFrame(const BusFrame& frame, int channel, std::uint32_t stamp, std::uint8_t* out);

// The bits a frame occupies on the wire, stuff bits (computed over the real
// bit stream with its CRC), ACK, end of frame and interframe space included.
std::uint32_t FrameBitCount(const BusFrame& frame);

// The arbitration field as the controller sends it, one bit per element
// (0 dominant), SJA1000 arbitration-lost numbering: element 0 is the first
// identifier bit. Returns the number of bits (13 standard, 32 extended).
std::size_t ArbitrationBits(const BusFrame& frame, std::array<std::uint8_t, 32>& bits);

// Whether a wins arbitration against b, and if so the bit position at which b
// lost (SJA1000 ALC value). Identical fields: a "wins", position 31.
bool WinsArbitration(const BusFrame& a, const BusFrame& b, std::uint8_t* lostAt);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_BUS_FRAME_H_
