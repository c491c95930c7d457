// SPDX-License-Identifier: MIT
// Entries a driver may add to an adapter directory beside `control` and
// PIPE00 to PIPE03; the library uses neither.
//
// `driver`: a regular file whose first line names the program that
// publishes the adapter ("korlin-usbd", "korlin-sim"); korlinctl list shows it.
//
// `monitor`: a read-only SOCK_SEQPACKET socket for any number of observers,
// one message per frame transfer in either direction, a 16-byte header and
// the transfer's bytes (19-byte device frames back to back), little-endian:
//
//   0      pipe: 2 frames in (adapter to host), 3 frames out (host to adapter)
//   1-3    0
//   4-7    messages this observer lost just before this one (its socket was full)
//   8-15   host time of the transfer, nanoseconds since 1970-01-01 UTC
//   16-    the transfer's bytes
#ifndef KORLIN_DEVICE_DIRECTORY_ADAPTER_ENTRIES_H_
#define KORLIN_DEVICE_DIRECTORY_ADAPTER_ENTRIES_H_

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace korlin::device_directory {

inline constexpr const char* kDriverFileName = "driver";

namespace monitor {

inline constexpr const char* kSocketName = "monitor";
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kFramesIn = 2;
inline constexpr std::uint8_t kFramesOut = 3;

struct Header {
  std::uint8_t pipe = 0;
  std::uint32_t lost = 0;
  std::uint64_t timeNs = 0;
};

inline void EncodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = h.pipe;
  out[1] = out[2] = out[3] = 0;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.lost >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(h.timeNs >> (8 * i));
}

// False when the message is shorter than a header or names no frame pipe.
inline bool DecodeHeader(const std::uint8_t* in, std::size_t size, Header* h) {
  if (size < kHeaderSize || (in[0] != kFramesIn && in[0] != kFramesOut)) return false;
  h->pipe = in[0];
  h->lost = 0;
  for (int i = 0; i < 4; ++i) h->lost |= static_cast<std::uint32_t>(in[4 + i]) << (8 * i);
  h->timeNs = 0;
  for (int i = 0; i < 8; ++i) h->timeNs |= static_cast<std::uint64_t>(in[8 + i]) << (8 * i);
  return true;
}

// The host time now, for the header.
inline std::uint64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Sends one message to an observer without waiting. A full socket costs the
// observer this message (counted in *lost, reported with the next one that
// goes); false when the observer has gone.
inline bool SendRecord(int fd, std::uint8_t pipe, std::uint64_t timeNs, const std::uint8_t* data,
                       std::size_t size, std::uint32_t* lost) {
  std::uint8_t head[kHeaderSize];
  EncodeHeader({pipe, *lost, timeNs}, head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<std::uint8_t*>(data), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  if (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    *lost = 0;
    return true;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  if (*lost != UINT32_MAX) ++*lost;
  return true;
}

}  // namespace monitor

// The sockets a driver serves in an adapter directory, by role: the control
// socket, PIPE00 to PIPE03 (role 1 + pipe number), and the monitor.
inline constexpr int kControlSocket = 0;
inline constexpr int kMonitorSocket = 5;
inline constexpr const char* kSocketNames[6] = {"control", "PIPE00", "PIPE01",
                                                "PIPE02",  "PIPE03", monitor::kSocketName};

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_ADAPTER_ENTRIES_H_
