// SPDX-License-Identifier: MIT

#include "device_directory/claim_keeper.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace korlin::device_directory {
namespace {

// The process at the other end of a connected Unix socket.
bool PeerOf(int fd, ucred* peer) {
  socklen_t size = sizeof *peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 && size == sizeof *peer;
}

bool Closed(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  int polled;
  do {
    polled = ::poll(&state, 1, 0);
  } while (polled < 0 && errno == EINTR);
  return polled > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool ClaimKeeper::Settle() {
  if (holder_ < 0 || !Closed(holder_)) return false;
  holder_ = -1;
  return true;
}

std::size_t ClaimKeeper::Answer(int connection, std::uint32_t code,
                                std::uint8_t (&out)[kClaimAnswerSize]) {
  if (code != kClaimRequest && code != kQueryRequest) return 0;
  ClaimAnswer answer;  // free: 0, 0, 0
  if (holder_ >= 0) {
    answer = holderAnswer_;  // busy, or held
    // The holder claiming again has the claim; asking, it finds it held.
    if (connection == holder_ && code == kClaimRequest) answer.status = kClaimGranted;
  } else if (code == kClaimRequest) {
    ucred peer{};
    if (PeerOf(connection, &peer)) {
      holder_ = connection;
      holderAnswer_ = {kClaimBusy, static_cast<std::uint32_t>(peer.pid), peer.uid};
      answer = {kClaimGranted, holderAnswer_.pid, holderAnswer_.uid};
    } else {
      answer.status = kClaimBusy;  // nobody whose pipes could be told apart
    }
  }
  EncodeClaimAnswer(answer, out);
  return kClaimAnswerSize;
}

bool ClaimKeeper::Release(int connection) {
  if (connection < 0 || connection != holder_) return false;
  holder_ = -1;
  return true;
}

bool ClaimKeeper::AdmitsPipe(int pipeConnection) const {
  ucred peer{};
  return holder_ >= 0 && PeerOf(pipeConnection, &peer) &&
         static_cast<std::uint32_t>(peer.pid) == holderAnswer_.pid;
}

}  // namespace korlin::device_directory
