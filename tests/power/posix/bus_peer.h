// SPDX-License-Identifier: MIT
// A connection to the private bus that plays logind when it owns
// org.freedesktop.login1, or an impostor when it does not: it answers
// Inhibit with one end of a pipe (the lock is held while the other end sees
// no hang-up) and sends PrepareForSleep. Used from the test's thread only;
// the inhibitor counts may be read from any thread.
#ifndef KORLIN_TESTS_POWER_POSIX_BUS_PEER_H_
#define KORLIN_TESTS_POWER_POSIX_BUS_PEER_H_

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "dll/platform/posix/sd_bus_library.h"

namespace korlin::test {

struct InhibitCall {
  std::string caller;  // the unique name of the connection that asked
  std::string what, who, why, mode;
};

class BusPeer {
 public:
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Connects to $DBUS_SYSTEM_BUS_ADDRESS.
  bool Connect();
  bool TakeLogindName();
  bool ReleaseLogindName();
  std::string UniqueName();

  // Each returns once the bus has passed the signal on, so a later signal of
  // another peer reaches the receiver after it. destination null: broadcast.
  bool SendPrepareForSleep(bool start, const char* destination = nullptr);
  bool SendNameOwnerChanged(const char* newOwner, const char* destination);

  // Handles what has arrived, without waiting.
  void Pump();

  std::vector<InhibitCall> InhibitCalls() const;
  int HeldInhibitors() const;

 private:
  static int OnManagerCall(platform::posix::SdBusMessage* call, void* self,
                           platform::posix::SdBusError* error);
  bool SendAndRoute(platform::posix::SdBusMessage* message);

  struct Extra;
  platform::posix::SdBusLibrary sd_;
  Extra* extra_ = nullptr;
  platform::posix::SdBus* bus_ = nullptr;
  mutable std::mutex lock_;
  std::vector<InhibitCall> calls_;  // guarded by lock_
  std::vector<int> lockEnds_;       // guarded by lock_; our ends of the pipes
};

// Pumps the peers until the condition holds; false after thirty seconds.
bool PumpUntil(std::initializer_list<BusPeer*> peers, const std::function<bool()>& condition);

}  // namespace korlin::test

#endif  // KORLIN_TESTS_POWER_POSIX_BUS_PEER_H_
