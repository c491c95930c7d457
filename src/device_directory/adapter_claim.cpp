// SPDX-License-Identifier: MIT

#include "device_directory/adapter_claim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "device_directory/device_listing.h"
#include "device_directory/unix_address.h"

namespace korlin::device_directory {
namespace {

void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Waits for the answer until `deadline`; its length, 0 when the driver
// closed the connection, -1 when none came in time.
ssize_t ReceiveAnswer(int fd, std::uint8_t* buffer, std::size_t size,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    const ssize_t n = RetryOnEintr([&] { return ::recv(fd, buffer, size, MSG_DONTWAIT); });
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  }
}

}  // namespace

void EncodeClaimAnswer(const ClaimAnswer& answer, std::uint8_t (&out)[kClaimAnswerSize]) {
  PutLe32(out, answer.status);
  PutLe32(out + 4, answer.pid);
  PutLe32(out + 8, answer.uid);
}

ClaimAnswer DecodeClaimAnswer(const std::uint8_t (&in)[kClaimAnswerSize]) {
  return {GetLe32(in), GetLe32(in + 4), GetLe32(in + 8)};
}

int ConnectAdapterSocket(const std::string& path) {
  switch (CheckSocket(path)) {
    case SocketCheck::kTrusted:
      break;
    case SocketCheck::kMissing:
      errno = ENOENT;
      return -1;
    default:
      errno = EPERM;
      return -1;
  }
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A live driver makes room in its backlog at once. The wait is the
  // kernel's, bounded by the send time-out, so it ends the moment the driver
  // accepts.
  constexpr timeval kWait{0, kBacklogWaitMs * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kWait, sizeof kWait) == 0 &&
      RetryOnEintr([&] {
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) == 0) {
    return fd;
  }
  const int error = errno == EINPROGRESS ? EAGAIN : errno;
  ::close(fd);
  errno = error;
  return -1;
}

ClaimReply RequestClaim(const std::string& adapterPath, std::uint32_t code, std::uint32_t waitMs) {
  ClaimReply reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const int fd = ConnectAdapterSocket(adapterPath + "/control");
  if (fd < 0) {
    reply.error = errno;
    reply.outcome = errno == EAGAIN ? ClaimOutcome::kNoAnswer : ClaimOutcome::kUnreachable;
    return reply;
  }
  std::uint8_t request[kRequestSize];
  PutLe32(request, code);
  std::uint8_t answer[kClaimAnswerSize + 4];
  ssize_t n = -1;
  const ssize_t sent =
      RetryOnEintr([&] { return ::send(fd, request, sizeof request, MSG_NOSIGNAL); });
  if (sent == static_cast<ssize_t>(sizeof request)) {
    n = ReceiveAnswer(fd, answer, sizeof answer, deadline);
  } else if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    n = 0;  // closed by the driver before the request went
  }
  if (n < 0) {
    reply.outcome = ClaimOutcome::kNoAnswer;
  } else if (n == static_cast<ssize_t>(kRequestSize)) {
    // The answer to a code the driver does not know: it keeps no claim.
    reply.outcome = ClaimOutcome::kRefused;
  } else if (n == 0) {
    // No room for this connection (korlin-usbd at its limit of control
    // connections): the driver may hold the claim for another program.
    reply.outcome = ClaimOutcome::kNoAnswer;
    reply.error = ECONNRESET;
  } else {
    reply.outcome = ClaimOutcome::kNoAnswer;
    reply.error = EPROTO;  // unless it is a claim answer that means something
    if (n == static_cast<ssize_t>(kClaimAnswerSize)) {
      std::uint8_t words[kClaimAnswerSize];
      for (std::size_t i = 0; i < kClaimAnswerSize; ++i) words[i] = answer[i];
      reply.answer = DecodeClaimAnswer(words);
      if (reply.answer.status == kClaimGranted || reply.answer.status == kClaimBusy) {
        reply.outcome =
            reply.answer.status == kClaimGranted ? ClaimOutcome::kGranted : ClaimOutcome::kBusy;
        reply.error = 0;
      }
    }
  }
  if (reply.outcome == ClaimOutcome::kGranted && code == kClaimRequest) {
    reply.connection = fd;
  } else {
    ::close(fd);
  }
  return reply;
}

}  // namespace korlin::device_directory
