// SPDX-License-Identifier: MIT
// The claim on a device index is the one the adapter's driver keeps on a
// connection to the adapter's `control` socket (device_directory/
// adapter_claim.h): the same for every user and every program the adapter
// admits, released when the handle closes the connection or the kernel
// closes it for a holder that died, so no claim goes stale and nothing is
// left behind.
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "device_directory/adapter_claim.h"
#include "dll/platform/posix/handles.h"

namespace korlin::platform {
namespace posix {
namespace {

class HeldClaim final : public Object {
 public:
  static constexpr Kind kKind = Kind::kClaim;

  explicit HeldClaim(int connection) : Object(kKind), connection_(connection) {}
  // Shut down, not only closed: a child forked without exec keeps a copy
  // of the descriptor, which would keep the connection, and so the claim,
  // open after the holder let it go.
  ~HeldClaim() override {
    ::shutdown(connection_, SHUT_RDWR);
    ::close(connection_);
  }

 private:
  const int connection_;
};

}  // namespace
}  // namespace posix

const bool kClaimUsesInterfacePath = true;

Handle ClaimDevice(const char*, const char* interfacePath, Claim* claim) {
  using device_directory::ClaimOutcome;
  // Only a driver that knows no claim lets an open go on without one. No
  // adapter at the index, or one that cannot be reached (nobody listens on
  // its control socket yet or any more, this user may not, another user put
  // it there), could not serve the open either; and one that appears
  // meanwhile would refuse pipes without a claim. Nor can a driver that
  // gives no usable answer (none in time, no room for the connection): it
  // may hold the claim for another program.
  *claim = Claim::kFailed;
  if (interfacePath == nullptr || interfacePath[0] == '\0') return kNoHandle;
  const device_directory::ClaimReply reply =
      device_directory::RequestClaim(interfacePath, device_directory::kClaimRequest);
  switch (reply.outcome) {
    case ClaimOutcome::kGranted:
      break;
    case ClaimOutcome::kBusy:
      *claim = Claim::kTaken;
      return kNoHandle;
    case ClaimOutcome::kRefused:
      *claim = Claim::kUnavailable;
      return kNoHandle;
    case ClaimOutcome::kNoAnswer:
    case ClaimOutcome::kUnreachable:
      return kNoHandle;
  }
  // A claim that cannot be kept is let go: the driver would refuse the
  // pipes of an open without it.
  auto* held = new (std::nothrow) posix::HeldClaim(reply.connection);
  if (held == nullptr) {
    ::close(reply.connection);
    return kNoHandle;
  }
  const Handle handle = posix::Register(held);  // deletes the object, and closes, when it fails
  if (handle != kNoHandle) *claim = Claim::kHeld;
  return handle;
}

// Linux has no request to keep the system from idling to sleep that a
// library could hold for a thread.
void RequestSystemAwake() {}

}  // namespace korlin::platform
