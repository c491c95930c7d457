// SPDX-License-Identifier: MIT
// A pcapng capture of CAN frames for Wireshark and tshark: one interface
// per channel, named as korlinctl names channels ("korlin0.1"), each of link
// type LINKTYPE_CAN_SOCKETCAN (227): a 16-byte record per frame as Linux's
// struct can_frame, its identifier and flags in network byte order, stamped
// with the frame's host time in microseconds.
#ifndef KORLIN_TOOLS_PCAP_WRITER_H_
#define KORLIN_TOOLS_PCAP_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/socketcan.h"

namespace korlin::tools {

class PcapWriter {
 public:
  // Writes the section header and the interfaces, numbered from 0 in this
  // order; Flush tells whether that worked.
  PcapWriter(std::FILE* out, const std::vector<std::string>& interfaces);

  void Frame(std::uint32_t interface, std::int64_t microsecondsSinceEpoch,
             const SocketCanFrame& frame);
  // False once a write failed.
  bool Flush();

 private:
  void Block(std::uint32_t type, const std::vector<std::uint8_t>& body);

  std::FILE* out_;
  bool ok_ = true;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_PCAP_WRITER_H_
