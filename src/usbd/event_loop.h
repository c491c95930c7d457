// The daemon's one thread: epoll over every socket it serves, beside the
// descriptors of the USB system, and the small timers of retried transfers.
#ifndef KORLIN_USBD_EVENT_LOOP_H_
#define KORLIN_USBD_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "usbd/usb.h"

namespace korlin::usbd {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // `events` are epoll events. May come late (after the descriptor was
  // replaced): handlers take every operation as non-blocking.
  virtual void OnReady(std::uint32_t events) = 0;
};

// A descriptor and the events it waits for; an interest of no events takes
// it out of the loop (so a closed peer does not wake the loop while nothing
// can be done).
class WatchedFd {
 public:
  int fd = -1;
  std::uint32_t events = 0;
};

class EventLoop {
 public:
  explicit EventLoop(UsbSystem& usb);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return epollFd_ >= 0; }
  // Sets what `fd` waits for; 0 removes it from the loop.
  void SetInterest(WatchedFd& fd, std::uint32_t events, Watcher& watcher);
  // Takes the descriptor out of the loop and closes it.
  void Close(WatchedFd& fd);

  // Waits up to `timeoutMs` (and no longer than the USB system asks), then
  // dispatches every ready socket and runs the USB system's events.
  void RunOnce(int timeoutMs);

 private:
  UsbSystem& usb_;
  int epollFd_ = -1;
  std::vector<pollfd> pollFds_;
  std::vector<epoll_event> ready_;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_EVENT_LOOP_H_
