// SPDX-License-Identifier: MIT
// The claim on an adapter, which its driver keeps: the requests on the
// adapter's `control` socket, and the client side of each.
//
// Every request is a 4-byte little-endian code on a connection to `control`:
//
//   0x00220004  the open's control request; answer 4 bytes, 0
//   0x0022000C  claim: answer 12 bytes, three little-endian words: status
//               (0 granted, 1 busy: another connection holds the claim),
//               then the pid and uid of the holder (the caller's own when
//               granted). The claim lasts while this connection stays open
//               and ends when it closes (so also when its holder dies); it
//               is exclusive across all connections, two of one process too.
//   0x00220010  query: answer 12 bytes, status 0 free or 1 held, then the
//               holder's pid and uid (0 and 0 when free); takes nothing.
//   other       answer 4 bytes, not 0
//
// While a claim is held the driver admits a connection to PIPE00 to PIPE03
// only from the holder's process (the pid that SO_PEERCRED gives for the
// pipe connection and the claim connection), one per pipe; while none is
// held it closes pipe connections at once, and when one ends it closes the
// holder's.
#ifndef KORLIN_DEVICE_DIRECTORY_ADAPTER_CLAIM_H_
#define KORLIN_DEVICE_DIRECTORY_ADAPTER_CLAIM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace korlin::device_directory {

inline constexpr std::uint32_t kOpenRequest = 0x00220004;
inline constexpr std::uint32_t kClaimRequest = 0x0022000C;
inline constexpr std::uint32_t kQueryRequest = 0x00220010;
inline constexpr std::size_t kRequestSize = 4;
inline constexpr std::size_t kClaimAnswerSize = 12;
// A driver answers at once; one that has not answered in this time is
// stopped or hung and cannot serve an open either.
inline constexpr std::uint32_t kClaimAnswerWaitMs = 1000;
// A connect that finds the driver's backlog full waits this long for room.
inline constexpr std::uint32_t kBacklogWaitMs = 20;

enum ClaimStatus : std::uint32_t {
  kClaimGranted = 0,  // claim: granted; query: free
  kClaimBusy = 1,     // claim: busy; query: held
};

struct ClaimAnswer {
  std::uint32_t status = kClaimGranted;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

void EncodeClaimAnswer(const ClaimAnswer& answer, std::uint8_t (&out)[kClaimAnswerSize]);
ClaimAnswer DecodeClaimAnswer(const std::uint8_t (&in)[kClaimAnswerSize]);

// A connected, blocking, close-on-exec SOCK_SEQPACKET socket to `path`, once
// CheckSocket (device_listing.h) trusts it; -1 with errno otherwise: ENOENT
// (no such socket), EPERM (a symbolic link, not a socket, or another user's),
// ENAMETOOLONG, EAGAIN (the backlog stayed full for kBacklogWaitMs: the
// driver no longer accepts), or what connect says (ECONNREFUSED: nobody
// listens; EACCES: this user may not).
int ConnectAdapterSocket(const std::string& path);

enum class ClaimOutcome {
  kGranted,  // claim granted, or the query found the adapter free
  kBusy,     // another connection holds it (answer: the holder)
  kRefused,  // the driver knows no such request (an older driver: a 4-byte answer)
  // The driver took the connection but gave no answer that can be used:
  // none in time (`error` 0, or EAGAIN when the backlog stayed full), the
  // connection closed without one (ECONNRESET: no room for it), or an
  // answer that means nothing (EPROTO). Such a driver may keep the claim
  // for another program.
  kNoAnswer,
  kUnreachable,  // no connection: `error` holds errno of ConnectAdapterSocket
};

struct ClaimReply {
  ClaimOutcome outcome = ClaimOutcome::kUnreachable;
  ClaimAnswer answer;
  int error = 0;
  int connection = -1;  // a granted claim: the connection that holds it, the caller's to close
};

// One claim or query request (`code`) on the `control` socket of the adapter
// directory `adapterPath`, waiting up to `waitMs` for the answer. Blocks.
ClaimReply RequestClaim(const std::string& adapterPath, std::uint32_t code,
                        std::uint32_t waitMs = kClaimAnswerWaitMs);

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_ADAPTER_CLAIM_H_
