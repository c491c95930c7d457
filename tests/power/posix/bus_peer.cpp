// SPDX-License-Identifier: MIT

#include "tests/power/posix/bus_peer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace korlin::test {

using platform::posix::SdBus;
using platform::posix::SdBusError;
using platform::posix::SdBusHandler;
using platform::posix::SdBusMessage;
using platform::posix::SdBusSlot;

namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

// The pointer type is deduced from the field being filled, so the symbol is cast to whatever
// signature that field declares. Nothing checks it against the library: each field of Extra must
// match the sd-bus function named beside it in the constructor.
template <typename Function>
bool Resolve(void* module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(module, name));
  return function != nullptr;
}

}  // namespace

// The functions only the serving side needs.
struct BusPeer::Extra {
  int (*requestName)(SdBus*, const char*, std::uint64_t) = nullptr;
  int (*releaseName)(SdBus*, const char*) = nullptr;
  int (*addObject)(SdBus*, SdBusSlot**, const char*, SdBusHandler, void*) = nullptr;
  int (*isMethodCall)(SdBusMessage*, const char*, const char*) = nullptr;
  int (*replyMethodReturn)(SdBusMessage*, const char*, ...) = nullptr;
  int (*newSignal)(SdBus*, SdBusMessage**, const char*, const char*, const char*) = nullptr;
  int (*setDestination)(SdBusMessage*, const char*) = nullptr;
  int (*send)(SdBus*, SdBusMessage*, std::uint64_t*) = nullptr;
  int (*getUniqueName)(SdBus*, const char**) = nullptr;
  int (*call)(SdBus*, SdBusMessage*, std::uint64_t, SdBusError*, SdBusMessage**) = nullptr;
  int (*flush)(SdBus*) = nullptr;
};

// Leaves extra_ null unless the library loads and every symbol resolves. Connect tests only that
// pointer, so a partly filled table is never used.
BusPeer::BusPeer() {
  if (!platform::posix::LoadSdBus(sd_)) return;
  auto* extra = new Extra;
  void* m = sd_.module;
  if (Resolve(m, "sd_bus_request_name", extra->requestName) &&
      Resolve(m, "sd_bus_release_name", extra->releaseName) &&
      Resolve(m, "sd_bus_add_object", extra->addObject) &&
      Resolve(m, "sd_bus_message_is_method_call", extra->isMethodCall) &&
      Resolve(m, "sd_bus_reply_method_return", extra->replyMethodReturn) &&
      Resolve(m, "sd_bus_message_new_signal", extra->newSignal) &&
      Resolve(m, "sd_bus_message_set_destination", extra->setDestination) &&
      Resolve(m, "sd_bus_send", extra->send) &&
      Resolve(m, "sd_bus_get_unique_name", extra->getUniqueName) &&
      Resolve(m, "sd_bus_call", extra->call) && Resolve(m, "sd_bus_flush", extra->flush)) {
    extra_ = extra;
  } else {
    delete extra;
  }
}

// A non-null bus_ implies a non-null extra_, because Connect opens the bus only after checking it.
// The library is unloaded last, since the calls before it go through pointers into it.
BusPeer::~BusPeer() {
  if (bus_ != nullptr) {
    extra_->flush(bus_);
    sd_.close(bus_);
    sd_.unref(bus_);
  }
  for (int fd : lockEnds_) ::close(fd);
  delete extra_;
  platform::posix::UnloadSdBus(sd_);
}

bool BusPeer::Connect() {
  if (extra_ == nullptr) return false;
  if (sd_.openSystem(&bus_) < 0) {
    bus_ = nullptr;
    return false;
  }
  // The null slot ties the handler to the connection's lifetime, and the handler gets this
  // object's address. If a step here fails, bus_ stays set and the destructor closes it.
  return extra_->addObject(bus_, nullptr, kLogindPath, &BusPeer::OnManagerCall, this) >= 0 &&
         !UniqueName().empty();
}

// Flags of 0 ask for no place in the queue: while another connection owns the name this fails, so
// the former owner has to release it first.
bool BusPeer::TakeLogindName() { return extra_->requestName(bus_, kLogind, 0) >= 0; }

bool BusPeer::ReleaseLogindName() { return extra_->releaseName(bus_, kLogind) >= 0; }

std::string BusPeer::UniqueName() {
  const char* unique = nullptr;
  if (extra_->getUniqueName(bus_, &unique) < 0 || unique == nullptr) return "";
  return unique;
}

// Runs inside Pump, when sd-bus dispatches a call on the manager path. Returning 0 leaves the call
// to sd-bus as unhandled; 1 marks it as answered.
int BusPeer::OnManagerCall(SdBusMessage* call, void* self, SdBusError*) {
  auto& peer = *static_cast<BusPeer*>(self);
  if (peer.extra_->isMethodCall(call, kManager, "Inhibit") <= 0) return 0;
  InhibitCall record;
  const char* sender = peer.sd_.getSender(call);
  record.caller = sender != nullptr ? sender : "";
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (peer.sd_.read(call, "ssss", &what, &who, &why, &mode) < 0) return 0;
  // The strings read point into the message, so they are copied into the record.
  record.what = what;
  record.who = who;
  record.why = why;
  record.mode = mode;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  // The reply carries a copy of the write end; ours goes at once.
  peer.extra_->replyMethodReturn(call, "h", ends[1]);
  ::close(ends[1]);
  peer.extra_->flush(peer.bus_);
  // Taken only after the bus work, and for both lists together, so that a reader on the power
  // thread waits only for the two insertions.
  std::lock_guard<std::mutex> guard(peer.lock_);
  peer.calls_.push_back(record);
  peer.lockEnds_.push_back(ends[0]);
  return 1;
}

// Takes over the caller's reference to the message and drops it whether or not the send succeeds;
// callers must not touch the message afterwards.
bool BusPeer::SendAndRoute(SdBusMessage* message) {
  const int sent = extra_->send(bus_, message, nullptr);
  sd_.messageUnref(message);
  if (sent < 0) return false;
  // The bus handles one connection's messages in order: once it has answered
  // a call sent after the signal, the signal is on its way.
  SdBusMessage* ping = nullptr;
  if (sd_.newMethodCall(bus_, &ping, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "GetId") < 0) {
    return false;
  }
  SdBusMessage* reply = nullptr;
  // Blocks until the answer or, with 0, sd-bus's default timeout. Other messages arriving
  // meanwhile are queued for the next Pump.
  const int answered = extra_->call(bus_, ping, 0, nullptr, &reply);
  sd_.messageUnref(ping);
  if (reply != nullptr) sd_.messageUnref(reply);
  return answered >= 0;
}

bool BusPeer::SendPrepareForSleep(bool start, const char* destination) {
  SdBusMessage* signal = nullptr;
  if (extra_->newSignal(bus_, &signal, kLogindPath, kManager, "PrepareForSleep") < 0) return false;
  // A D-Bus boolean is passed through the variable arguments as an int, hence 1 or 0.
  if (sd_.append(signal, "b", start ? 1 : 0) < 0 ||
      (destination != nullptr && extra_->setDestination(signal, destination) < 0)) {
    sd_.messageUnref(signal);
    return false;
  }
  return SendAndRoute(signal);
}

bool BusPeer::SendNameOwnerChanged(const char* newOwner, const char* destination) {
  SdBusMessage* signal = nullptr;
  if (extra_->newSignal(bus_, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameOwnerChanged") < 0) {
    return false;
  }
  // Announces a change from no owner (the empty string) to newOwner. The bus itself fills in the
  // sender, so the receiver sees this peer's unique name there, not org.freedesktop.DBus.
  if (sd_.append(signal, "sss", kLogind, "", newOwner) < 0 ||
      extra_->setDestination(signal, destination) < 0) {
    sd_.messageUnref(signal);
    return false;
  }
  return SendAndRoute(signal);
}

void BusPeer::Pump() {
  if (bus_ == nullptr) return;
  // A positive result means something was processed and more may wait; 0 (nothing left) or a
  // negative error ends the loop.
  while (sd_.process(bus_, nullptr) > 0) {
  }
}

std::vector<InhibitCall> BusPeer::InhibitCalls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// A pipe counts as held while poll reports nothing on it. Once the last copy of its write end is
// closed, poll reports a hang-up, even though only POLLIN was asked for. Released pipes stay in
// the list: with three entries of which two have hung up, poll gives 0, 1, 1 and the result is 1.
int BusPeer::HeldInhibitors() const {
  std::lock_guard<std::mutex> guard(lock_);
  int held = 0;
  for (int fd : lockEnds_) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 0) == 0) ++held;
  }
  return held;
}

bool PumpUntil(std::initializer_list<BusPeer*> peers, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Pumping comes before the check, so the condition sees what has just arrived, and it is
    // tested at least once.
    for (BusPeer* peer : peers) peer->Pump();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace korlin::test
