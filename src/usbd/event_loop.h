// SPDX-License-Identifier: MIT
// The daemon's one thread: one epoll set holds every socket it serves and
// the descriptors of the USB system (named as they come and go, never
// gathered again at each turn), so that a turn is one epoll_wait and
// allocates nothing.
#ifndef KORLIN_USBD_EVENT_LOOP_H_
#define KORLIN_USBD_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <vector>

#include "usbd/usb.h"

namespace korlin::usbd {

// What a descriptor's readiness is told to; a watcher watches one
// descriptor at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // `events` are epoll events. May come late (after the descriptor was
  // replaced): handlers take every operation as non-blocking. Never comes
  // for a descriptor closed (EventLoop::Close) earlier in the same turn.
  virtual void OnReady(std::uint32_t events) = 0;
};

// A descriptor and the events it waits for; an interest of no events takes
// it out of the loop (so a closed peer does not wake the loop while nothing
// can be done).
class WatchedFd {
 public:
  int fd = -1;
  std::uint32_t events = 0;
  Watcher* watcher = nullptr;  // named by the last SetInterest
};

class EventLoop final : public UsbSystem::Descriptors {
 public:
  explicit EventLoop(UsbSystem& usb);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return epollFd_ >= 0; }
  // Sets what `fd` waits for; 0 removes it from the loop.
  void SetInterest(WatchedFd& fd, std::uint32_t events, Watcher& watcher);
  // Takes the descriptor out of the loop and closes it; what this turn's
  // wait reported for it and is still to be handled is dropped.
  void Close(WatchedFd& fd);

  // Waits up to `timeoutMs` (-1: no limit; and no longer than the USB
  // system asks) in one epoll_wait, dispatches every ready socket, then runs
  // the USB system's events when one of its descriptors was ready or its
  // timeout has come.
  void RunOnce(int timeoutMs);

  // UsbSystem::Descriptors.
  void Watch(int fd, short events) override;
  void Unwatch(int fd) override;

 private:
  struct UsbReady final : Watcher {
    bool ready = false;
    void OnReady(std::uint32_t) override { ready = true; }
  };

  UsbSystem& usb_;
  int epollFd_ = -1;
  UsbReady usbReady_;
  std::vector<int> alwaysReady_;  // USB descriptors epoll refuses
  std::array<epoll_event, 64> ready_{};
  // This turn's events still to be handled: ready_[next_] to ready_[count_ - 1].
  int next_ = 0;
  int count_ = 0;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_EVENT_LOOP_H_
