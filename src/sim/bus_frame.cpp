// SPDX-License-Identifier: MIT

#include "sim/bus_frame.h"

#include <vector>

#include "sim/wire.h"

namespace korlin::sim {

HostFrame DecodeHostFrame(const std::uint8_t* b) {
  HostFrame h;
  const std::uint8_t flags = b[6];
  h.sendMode = b[5];
  h.channel = (flags >> 4) & 3;
  h.frame.extended = (flags & 0x80) != 0;
  h.frame.remote = (flags & 0x40) != 0;
  h.frame.dlc = flags & 0x0F;
  // The identifier sits above 3 (extended) or 5 (standard) low bits: standard 0x123 travels as
  // 0x2460, and 0x2460 >> 5 gives 0x123 again.
  const std::uint32_t raw = GetLe32(b + 7);
  h.frame.id = h.frame.extended ? (raw >> 3) & 0x1FFFFFFFu : (raw >> 5) & 0x7FFu;
  for (int i = 0; i < 8; ++i) h.frame.data[i] = b[11 + i];
  return h;
}

void EncodeDataFrame(const BusFrame& f, int channel, std::uint32_t stamp, std::uint8_t* out) {
  PutLe32(out, stamp);
  out[4] = 0;
  out[5] = 0;
  out[6] = static_cast<std::uint8_t>((f.extended ? 0x80 : 0) | (f.remote ? 0x40 : 0) |
                                     ((channel & 3) << 4) | (f.dlc & 0x0F));
  PutLe32(out + 7, f.extended ? f.id << 3 : f.id << 5);
  // All 8 data bytes are copied, whatever the DLC says.
  for (int i = 0; i < 8; ++i) out[11 + i] = f.data[i];
}

namespace {

void PushBits(std::vector<std::uint8_t>& bits, std::uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
}

}  // namespace

std::uint32_t FrameBitCount(const BusFrame& f) {
  // Stuffed part: start of frame to the end of the CRC sequence.
  std::vector<std::uint8_t> bits;
  bits.reserve(160);
  bits.push_back(0);  // start of frame
  if (f.extended) {
    PushBits(bits, f.id >> 18, 11);
    bits.push_back(1);  // SRR
    bits.push_back(1);  // IDE
    PushBits(bits, f.id & 0x3FFFF, 18);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // r1
    bits.push_back(0);  // r0
  } else {
    PushBits(bits, f.id, 11);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // IDE
    bits.push_back(0);  // r0
  }
  PushBits(bits, f.dlc & 0x0F, 4);
  for (std::size_t i = 0; i < f.DataLength(); ++i) PushBits(bits, f.data[i], 8);
  // CRC-15 over the unstuffed bits so far. It must be finished before its own 15 bits are
  // appended, which are then stuffed like the rest.
  std::uint32_t crc = 0;
  for (std::uint8_t bit : bits) {
    const std::uint32_t next = bit ^ ((crc >> 14) & 1);
    crc = (crc << 1) & 0x7FFF;
    if (next) crc ^= 0x4599;
  }
  PushBits(bits, crc, 15);
  std::uint32_t stuffed = 0;
  int run = 0;
  // 2 equals neither bit value, so the first bit starts a run of 1.
  std::uint8_t last = 2;
  for (std::uint8_t bit : bits) {
    if (bit == last) {
      ++run;
    } else {
      last = bit;
      run = 1;
    }
    if (run == 5) {  // the stuff bit is the complement and starts a new run
      ++stuffed;
      last = static_cast<std::uint8_t>(1 - bit);
      run = 1;
    }
  }
  // CRC delimiter, ACK slot and delimiter, end of frame, interframe space.
  return static_cast<std::uint32_t>(bits.size()) + stuffed + 1 + 2 + 7 + 3;
}

std::size_t ArbitrationBits(const BusFrame& f, std::array<std::uint8_t, 32>& bits) {
  std::size_t n = 0;
  auto put = [&](std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits[n++] = (value >> i) & 1;
  };
  if (f.extended) {
    put(f.id >> 18, 11);
    put(1, 1);  // SRR
    put(1, 1);  // IDE
    put(f.id & 0x3FFFF, 18);
    put(f.remote ? 1 : 0, 1);
  } else {
    put(f.id, 11);
    put(f.remote ? 1 : 0, 1);
    put(0, 1);  // IDE
  }
  return n;
}

bool WinsArbitration(const BusFrame& a, const BusFrame& b, std::uint8_t* lostAt) {
  std::array<std::uint8_t, 32> x{}, y{};
  const std::size_t nx = ArbitrationBits(a, x);
  const std::size_t ny = ArbitrationBits(b, y);
  // The shorter length is enough: after 11 equal identifier bits a standard data frame beats an
  // extended frame at position 11 (RTR 0 against SRR 1), a standard remote frame at position 12
  // (IDE).
  const std::size_t n = nx < ny ? nx : ny;
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      if (lostAt) *lostAt = static_cast<std::uint8_t>(i);
      return x[i] == 0;
    }
  }
  if (lostAt) *lostAt = 31;
  return true;
}

}  // namespace korlin::sim
