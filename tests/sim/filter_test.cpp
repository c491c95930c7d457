// SPDX-License-Identifier: MIT
// SJA1000 acceptance filtering, single and dual, as a table of cases.
#include <gtest/gtest.h>

#include "sim/acceptance_filter.h"

namespace korlin::sim {
namespace {

// The length code follows from the number of data bytes, so a remote frame built without data has
// length 0. The copy is unchecked: the list must fit the frame's data array.
BusFrame Std(std::uint32_t id, std::initializer_list<std::uint8_t> data = {}, bool remote = false) {
  BusFrame f;
  f.id = id;
  f.remote = remote;
  f.dlc = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data.begin());
  return f;
}

BusFrame Ext(std::uint32_t id, bool remote = false) {
  BusFrame f = Std(id, {}, remote);
  f.extended = true;
  return f;
}

// A mask bit of 1 means that the code bit is not compared, the reverse of many other filter
// interfaces.
struct FilterCase {
  const char* what;
  bool single;
  std::uint32_t code, mask;
  BusFrame frame;
  bool passes;
};

constexpr std::uint32_t kExtId = 0x1ABCDEF;
// For this identifier the value is 0xD5E.
constexpr std::uint32_t kExtTop = (kExtId >> 13) & 0xFFFF;  // ID.28..ID.13

// In single mode a standard identifier fills bits 31 to 21 of the code, RTR is bit 20, and the two
// data bytes fill bits 15 to 0. An extended identifier is shifted left by 3, with RTR in bit 2.
TEST(AcceptanceFilter, SingleAndDualAsTheControllerDoes) {
  // In dual mode, 0x200AFFE5 gives filter 1 the identifier 0x100 and the data nibbles A and 5,
  // hence 0xA5, and gives filter 2 the identifier 0x7FF. A frame passes if either filter matches.
  // In the dual extended cases the filter not under test holds 0xFFFF with nothing masked, so it
  // cannot match kExtId and hide a wrong result. Flipping the low 13 identifier bits with 0x1FFF
  // changes nothing, while 0x2000 flips the lowest compared bit.
  const FilterCase cases[] = {
      {"mask all ones passes anything, dual", false, 0x12345678, 0xFFFFFFFF, Ext(0x1FFFFFFF), true},
      {"mask all ones passes anything, single", true, 0, 0xFFFFFFFF, Std(0x7FF, {1, 2}), true},

      {"single std: exact identifier", true, 0x123u << 21, 0x001FFFFF, Std(0x123), true},
      {"single std: other identifier", true, 0x123u << 21, 0x001FFFFF, Std(0x124), false},
      {"single: an extended frame with the same top bits passes too", true, 0x123u << 21,
       0x001FFFFF, Ext(0x123u << 18 | 0x2AAAA), true},
      {"single std: RTR compared, data frame", true, 0x123u << 21 | 1u << 20, 0x000FFFFF,
       Std(0x123), false},
      {"single std: RTR compared, remote frame", true, 0x123u << 21 | 1u << 20, 0x000FFFFF,
       Std(0x123, {}, true), true},
      {"single std: first data byte matches", true, 0x123u << 21 | 0xAA00, 0x001F00FF,
       Std(0x123, {0xAA, 0x01}), true},
      {"single std: first data byte differs", true, 0x123u << 21 | 0xAA00, 0x001F00FF,
       Std(0x123, {0xAB}), false},
      {"single std: absent data bytes are not compared", true, 0x123u << 21 | 0xAA55, 0x001F0000,
       Std(0x123), true},
      {"single std: second data byte compared", true, 0x123u << 21 | 0xAA55, 0x001F0000,
       Std(0x123, {0xAA, 0x56}), false},
      {"single ext: exact identifier", true, kExtId << 3, 0x00000007, Ext(kExtId), true},
      {"single ext: lowest bit differs", true, kExtId << 3, 0x00000007, Ext(kExtId ^ 1), false},
      {"single ext: RTR compared", true, kExtId << 3 | 4, 0x00000003, Ext(kExtId), false},

      // Dual std: filter 1 = ACR0, ACR1 (+ data 1 in the low nibbles of ACR1 and ACR3),
      // filter 2 = ACR2, ACR3 high nibble.
      {"dual std: filter 1 matches", false, 0x100u << 21 | 0x200u << 5, 0x001F001F, Std(0x100),
       true},
      {"dual std: filter 2 matches", false, 0x100u << 21 | 0x200u << 5, 0x001F001F, Std(0x200),
       true},
      {"dual std: neither matches", false, 0x100u << 21 | 0x200u << 5, 0x001F001F, Std(0x300),
       false},
      {"dual std: data byte split over two nibbles, match", false, 0x200AFFE5, 0x00100010,
       Std(0x100, {0xA5}), true},
      {"dual std: data byte low nibble differs", false, 0x200AFFE5, 0x00100010, Std(0x100, {0xA4}),
       false},
      {"dual std: no data byte, not compared", false, 0x200AFFE5, 0x00100010, Std(0x100), true},
      {"dual std: filter 2 compares RTR", false, 0x200AFFE5 | 0x10, 0x00100000, Std(0x7FF), false},

      {"dual ext: filter 1, low 13 bits not compared", false, kExtTop << 16 | 0xFFFF, 0,
       Ext(kExtId ^ 0x1FFF), true},
      {"dual ext: filter 1, bit 13 compared", false, kExtTop << 16 | 0xFFFF, 0,
       Ext(kExtId ^ 0x2000), false},
      {"dual ext: filter 2", false, 0xFFFF0000 | kExtTop, 0, Ext(kExtId), true},
  };
  // The cases share no state, and a failed one is reported by its description while the rest still
  // run.
  for (const FilterCase& c : cases) {
    AcceptanceFilter filter{c.single, c.code, c.mask};
    EXPECT_EQ(filter.Passes(c.frame), c.passes) << c.what;
  }
}

}  // namespace
}  // namespace korlin::sim
