// SPDX-License-Identifier: MIT
// Suspend and resume notifications on Linux: systemd-logind's PrepareForSleep
// signal on the system bus, through sd-bus loaded at run time.
//
// One thread of the library runs the bus: it follows who owns
// org.freedesktop.login1, accepts PrepareForSleep from that owner only, and
// runs the callbacks. While devices are open it holds a delay inhibitor, so
// that the system waits for the devices to be closed before it sleeps; the
// inhibitor goes once the suspend callback has returned.
//
// Without libsystemd or a system bus there is no thread and no power
// handling; without logind the thread waits for it to appear. When the bus
// connection breaks (the bus restarted), the thread connects again, with
// waits growing from 0.1 s to 5 s while the bus does not answer.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "dll/platform/posix/sd_bus_library.h"
#include "dll/platform/power_notifications.h"

namespace korlin::platform {
namespace {

using posix::SdBus;
using posix::SdBusError;
using posix::SdBusLibrary;
using posix::SdBusMessage;

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kBusDriver[] = "org.freedesktop.DBus";

// The sender in the match rules only spares the bus traffic: a signal sent
// straight to this connection passes them whoever sent it, so each handler
// checks the sender itself.
constexpr char kSleepMatch[] =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
constexpr char kOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

// Everything the power thread works with. Built by Start before the thread
// runs and taken down by Stop after it has ended; in between only the power
// thread touches it, except `stopRequested`.
struct Watcher {
  SdBusLibrary sd;
  SdBus* bus = nullptr;
  PowerCallbacks callbacks{};
  pthread_t thread{};
  std::atomic<bool> stopRequested{false};

  std::string owner;   // unique name owning org.freedesktop.login1; empty: none
  int inhibitor = -1;  // the delay lock's descriptor
  bool inhibitPending = false;
  std::string inhibitAskedOf;  // the owner the pending Inhibit went to
  bool sleeping = false;       // between PrepareForSleep(true) and (false)
  bool answered = false;       // the bus has answered this connection's first call
};

// Waits between attempts to connect again after the bus connection broke.
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 5000;

// Start and Stop run in the loading and unloading thread, one after the other.
Watcher* watcher = nullptr;

// The core's latest word on open devices; read by the power thread.
std::atomic<bool> devicesOpen{false};

// The power thread's wake-up (an eventfd). The lock keeps Stop from closing
// it under a concurrent DevicesOpenChanged; it is held for nothing longer
// than one write or close, never while a callback runs.
std::mutex wakeLock;
int wakeFd = -1;  // guarded by wakeLock

void Wake() {
  std::lock_guard<std::mutex> guard(wakeLock);
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool FromOwner(const Watcher& w, SdBusMessage* message) {
  const char* sender = w.sd.getSender(message);
  return sender != nullptr && !w.owner.empty() && w.owner == sender;
}

void DropInhibitor(Watcher& w) {
  if (w.inhibitor < 0) return;
  ::close(w.inhibitor);
  w.inhibitor = -1;
}

int OnInhibitReply(SdBusMessage* reply, void* userdata, SdBusError* error);

void RequestInhibitor(Watcher& w) {
  SdBusMessage* call = nullptr;
  // Addressed to the owner itself, so that the lock comes from the logind
  // whose signals are believed.
  if (w.sd.newMethodCall(w.bus, &call, w.owner.c_str(), kLogindPath, kManager, "Inhibit") < 0)
    return;
  int result =
      w.sd.append(call, "ssss", "sleep", "korlin", "closing CAN adapters before sleep", "delay");
  if (result >= 0) {
    result = w.sd.callAsync(w.bus, /*slot=*/nullptr, call, &OnInhibitReply, &w, /*usec=*/0);
  }
  w.sd.messageUnref(call);
  if (result < 0) return;
  w.inhibitPending = true;
  w.inhibitAskedOf = w.owner;
}

// Takes or drops the inhibitor to match the open devices. Called on events
// only (a wake-up, an owner change, a resume), never per bus message, so a
// logind that refuses the lock is not asked again and again.
void Reconcile(Watcher& w) {
  if (!devicesOpen.load() || w.sleeping || w.owner.empty()) {
    DropInhibitor(w);
    return;
  }
  if (w.inhibitor < 0 && !w.inhibitPending) RequestInhibitor(w);
}

int OnInhibitReply(SdBusMessage* reply, void* userdata, SdBusError*) {
  Watcher& w = *static_cast<Watcher*>(userdata);
  w.inhibitPending = false;
  if (w.sd.getErrno(reply) != 0 || !FromOwner(w, reply)) {
    // Asked of a logind that has gone since: ask the one there is now.
    if (w.inhibitAskedOf != w.owner) Reconcile(w);
    return 0;
  }
  int received = -1;
  if (w.sd.read(reply, "h", &received) < 0 || received < 0) return 0;
  // The received descriptor is the reply's; keep a copy of our own.
  const int lock = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
  if (lock < 0) return 0;
  if (w.inhibitor >= 0) {
    ::close(lock);
    return 0;
  }
  w.inhibitor = lock;
  // The devices may have closed, or a sleep begun, while the call was out.
  Reconcile(w);
  return 0;
}

int OnPrepareForSleep(SdBusMessage* signal, void* userdata, SdBusError*) {
  Watcher& w = *static_cast<Watcher*>(userdata);
  if (!FromOwner(w, signal)) return 0;
  int start = 0;
  if (w.sd.read(signal, "b", &start) < 0) return 0;
  if (start != 0) {
    w.sleeping = true;
    if (w.callbacks.suspend != nullptr) w.callbacks.suspend(w.callbacks.context);
    // The devices are closed: let the sleep go on.
    DropInhibitor(w);
  } else {
    w.sleeping = false;
    if (w.callbacks.resume != nullptr) w.callbacks.resume(w.callbacks.context);
    Reconcile(w);
  }
  return 0;
}

void SetOwner(Watcher& w, const char* owner) {
  if (owner == nullptr) owner = "";
  if (w.owner == owner) return;
  w.owner = owner;
  // A lock of the logind that went means nothing to the next one, and a new
  // logind has no sleep under way.
  DropInhibitor(w);
  w.sleeping = false;
  Reconcile(w);
}

int OnNameOwnerChanged(SdBusMessage* signal, void* userdata, SdBusError*) {
  Watcher& w = *static_cast<Watcher*>(userdata);
  const char* sender = w.sd.getSender(signal);
  if (sender == nullptr || std::strcmp(sender, kBusDriver) != 0) return 0;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (w.sd.read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (name == nullptr || std::strcmp(name, kLogind) != 0) return 0;
  SetOwner(w, newOwner);
  return 0;
}

int OnNameOwner(SdBusMessage* reply, void* userdata, SdBusError*) {
  Watcher& w = *static_cast<Watcher*>(userdata);
  w.answered = true;
  // An error is "no owner yet": NameOwnerChanged tells when logind comes.
  if (w.sd.getErrno(reply) != 0) return 0;
  const char* owner = nullptr;
  if (w.sd.read(reply, "s", &owner) < 0) return 0;
  SetOwner(w, owner);
  return 0;
}

// Queues the two matches and then the question for logind's owner, in this
// order: an owner change after the answer is then sure to be seen.
bool Subscribe(Watcher& w) {
  if (w.sd.addMatchAsync(w.bus, nullptr, kOwnerMatch, &OnNameOwnerChanged, nullptr, &w) < 0)
    return false;
  if (w.sd.addMatchAsync(w.bus, nullptr, kSleepMatch, &OnPrepareForSleep, nullptr, &w) < 0)
    return false;
  SdBusMessage* call = nullptr;
  if (w.sd.newMethodCall(w.bus, &call, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                         "GetNameOwner") < 0) {
    return false;
  }
  int result = w.sd.append(call, "s", kLogind);
  if (result >= 0) result = w.sd.callAsync(w.bus, nullptr, call, &OnNameOwner, &w, 0);
  w.sd.messageUnref(call);
  return result >= 0;
}

// Milliseconds until the bus's next time-out, for poll; -1 for none.
int PollTimeout(Watcher& w) {
  std::uint64_t until = UINT64_MAX;
  if (w.sd.getTimeout(w.bus, &until) <= 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= nowUs) return 0;
  const std::uint64_t ms = (until - nowUs + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void DrainWake(int wake) {
  std::uint64_t count;
  while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Runs the bus until its connection breaks or a stop is asked for.
void RunConnection(Watcher& w, int wake) {
  for (;;) {
    int result;
    while ((result = w.sd.process(w.bus, nullptr)) > 0 && !w.stopRequested.load()) {
    }
    if (result < 0 || w.stopRequested.load()) return;
    const int events = w.sd.getEvents(w.bus);
    const int busFd = w.sd.getFd(w.bus);
    if (events < 0 || busFd < 0) return;
    pollfd fds[2] = {{busFd, static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, PollTimeout(w)) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      DrainWake(wake);
      if (!w.stopRequested.load()) Reconcile(w);
    }
  }
}

// What a connection gave goes with it: its calls and matches, the owner it
// knew, and the lock, which a logind that saw us go has dropped as well.
void Disconnect(Watcher& w) {
  w.sd.close(w.bus);
  w.sd.unref(w.bus);
  w.bus = nullptr;
  w.owner.clear();
  DropInhibitor(w);
  w.inhibitPending = false;
  w.sleeping = false;
}

bool Connect(Watcher& w) {
  if (w.sd.openSystem(&w.bus) < 0) {
    w.bus = nullptr;
    return false;
  }
  w.answered = false;
  if (Subscribe(w)) return true;
  Disconnect(w);
  return false;
}

// Sleeps up to `ms`, or until a stop is asked for.
void WaitBeforeRetry(int wake, int ms) {
  pollfd ready{wake, POLLIN, 0};
  if (::poll(&ready, 1, ms) > 0) DrainWake(wake);
}

void* RunPowerThread(void* argument) {
  Watcher& w = *static_cast<Watcher*>(argument);
  // Stop closes wakeFd only after this thread has ended.
  int wake;
  {
    std::lock_guard<std::mutex> guard(wakeLock);
    wake = wakeFd;
  }
  int retryMs = kFirstRetryMs;
  while (!w.stopRequested.load()) {
    RunConnection(w, wake);
    if (w.stopRequested.load()) break;
    // The connection broke (the bus restarted, or dropped us): connect
    // again, waiting longer after each attempt the bus did not answer.
    if (w.answered) retryMs = kFirstRetryMs;
    Disconnect(w);
    while (!w.stopRequested.load()) {
      WaitBeforeRetry(wake, retryMs);
      retryMs = std::min(retryMs * 2, kLastRetryMs);
      if (!w.stopRequested.load() && Connect(w)) break;
    }
  }
  DropInhibitor(w);
  return nullptr;
}

void TakeDown(Watcher* w) {
  if (w->bus != nullptr) {
    w->sd.close(w->bus);
    w->sd.unref(w->bus);
  }
  posix::UnloadSdBus(w->sd);
  delete w;
}

}  // namespace

void StartPowerNotifications(const PowerCallbacks& callbacks, void** windowSlot) {
  if (windowSlot != nullptr) *windowSlot = nullptr;
  if (watcher != nullptr) return;
  auto* w = new (std::nothrow) Watcher;
  if (w == nullptr) return;
  w->callbacks = callbacks;
  if (!posix::LoadSdBus(w->sd)) return TakeDown(w);
  // Honours $DBUS_SYSTEM_BUS_ADDRESS. Connecting does not wait for the bus
  // to answer; the thread does all the waiting.
  if (w->sd.openSystem(&w->bus) < 0) {
    w->bus = nullptr;
    return TakeDown(w);
  }
  if (!Subscribe(*w)) return TakeDown(w);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return TakeDown(w);
  {
    std::lock_guard<std::mutex> guard(wakeLock);
    wakeFd = wake;
  }
  // The thread starts with every signal blocked: the application's signals
  // go to the application's threads.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int created = ::pthread_create(&w->thread, nullptr, &RunPowerThread, w);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    std::lock_guard<std::mutex> guard(wakeLock);
    ::close(wakeFd);
    wakeFd = -1;
    return TakeDown(w);
  }
  watcher = w;
}

void StopPowerNotifications(void** windowSlot) {
  if (windowSlot != nullptr) *windowSlot = nullptr;
  Watcher* w = watcher;
  if (w == nullptr) return;
  watcher = nullptr;
  // Wake, join, then release. A suspend or resume under way is waited for.
  w->stopRequested.store(true);
  Wake();
  ::pthread_join(w->thread, nullptr);
  {
    std::lock_guard<std::mutex> guard(wakeLock);
    ::close(wakeFd);
    wakeFd = -1;
  }
  TakeDown(w);
}

void DevicesOpenChanged(bool anyOpen) {
  devicesOpen.store(anyOpen);
  Wake();
}

}  // namespace korlin::platform
