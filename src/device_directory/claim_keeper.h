// SPDX-License-Identifier: MIT
// The driver's side of the claim on an adapter (adapter_claim.h): which
// control connection holds it, and which pipe connections it admits. Shared
// by korlin-sim and korlin-usbd. Not thread-safe: the driver serialises it
// (korlin-sim under its lock, korlin-usbd on its one thread). Connections
// are the driver's descriptors; none of them blocks here.
#ifndef KORLIN_DEVICE_DIRECTORY_CLAIM_KEEPER_H_
#define KORLIN_DEVICE_DIRECTORY_CLAIM_KEEPER_H_

#include <cstddef>
#include <cstdint>

#include "device_directory/adapter_claim.h"

namespace korlin::device_directory {

class ClaimKeeper {
 public:
  // Lets go of a holder whose connection has closed before the driver saw
  // it (a holder that closed and at once claimed again, or died). True when
  // it did: the driver then closes the pipe connections, as after Release.
  // Call it before Answer and AdmitsPipe.
  bool Settle();

  // The answer to control request `code` on control connection `connection`:
  // its size (kClaimAnswerSize) for a claim or a query, 0 for any other
  // code, which the driver answers as before.
  std::size_t Answer(int connection, std::uint32_t code, std::uint8_t (&out)[kClaimAnswerSize]);

  // The control connection is going (before the driver closes it). True when
  // it held the claim: the driver then closes the pipe connections.
  bool Release(int connection);

  // Whether a new connection to a pipe may stay: only while a claim is held,
  // and only from the holder's process.
  bool AdmitsPipe(int pipeConnection) const;

  bool Held() const { return holder_ >= 0; }
  // Whether control connection `connection` holds the claim.
  bool Holds(int connection) const { return connection >= 0 && connection == holder_; }

 private:
  int holder_ = -1;
  ClaimAnswer holderAnswer_{kClaimBusy, 0, 0};
};

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_CLAIM_KEEPER_H_
