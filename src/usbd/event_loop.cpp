#include "usbd/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korlin::usbd {

EventLoop::EventLoop(UsbSystem& usb) : usb_(usb), ready_(64) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

void EventLoop::SetInterest(WatchedFd& fd, std::uint32_t events, Watcher& watcher) {
  if (fd.fd < 0 || events == fd.events) return;
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  const int op = fd.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(epollFd_, op, fd.fd, &event);
  fd.events = events;
}

void EventLoop::Close(WatchedFd& fd) {
  if (fd.fd < 0) return;
  if (fd.events != 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd.fd, nullptr);
  ::close(fd.fd);
  fd.fd = -1;
  fd.events = 0;
}

void EventLoop::RunOnce(int timeoutMs) {
  pollFds_.clear();
  pollFds_.push_back({epollFd_, POLLIN, 0});
  usb_.AddPollFds(&pollFds_);
  const int usbTimeout = usb_.TimeoutMs();
  int timeout = timeoutMs;
  if (usbTimeout >= 0 && (timeout < 0 || usbTimeout < timeout)) timeout = usbTimeout;
  if (::poll(pollFds_.data(), pollFds_.size(), timeout) < 0 && errno != EINTR) return;
  if (pollFds_[0].revents & POLLIN) {
    const int n = ::epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), 0);
    for (int i = 0; i < n; ++i) {
      static_cast<Watcher*>(ready_[i].data.ptr)->OnReady(ready_[i].events);
    }
  }
  usb_.HandleEvents();
}

}  // namespace korlin::usbd
