// A pcap capture of CAN frames for Wireshark and tshark: link type
// LINKTYPE_CAN_SOCKETCAN (227), one 16-byte record per frame as Linux's
// struct can_frame with its identifier and flags in network byte order,
// stamped with the frame's host time in microseconds.
#ifndef KORLIN_TOOLS_PCAP_WRITER_H_
#define KORLIN_TOOLS_PCAP_WRITER_H_

#include <array>
#include <cstdint>
#include <cstdio>

#include "korlin.h"
#include "tools/error_frame.h"

namespace korlin::tools {

class PcapWriter {
 public:
  // Writes the file header; false when it cannot be written.
  explicit PcapWriter(std::FILE* out);

  bool Ok() const { return ok_; }
  void Data(std::int64_t microsecondsSinceEpoch, const CanFrame& frame);
  void Error(std::int64_t microsecondsSinceEpoch, const ErrorFrame& frame);
  // False once a write failed.
  bool Flush();

 private:
  void Record(std::int64_t microseconds, std::uint32_t idAndFlags, std::uint8_t length,
              const std::uint8_t* data);

  std::FILE* out_;
  bool ok_ = true;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_PCAP_WRITER_H_
