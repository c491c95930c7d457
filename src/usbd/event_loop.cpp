// SPDX-License-Identifier: MIT

#include "usbd/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korlin::usbd {

EventLoop::EventLoop(UsbSystem& usb) : usb_(usb) { epollFd_ = ::epoll_create1(EPOLL_CLOEXEC); }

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
  fd.watcher = &watcher;
}

void EventLoop::Close(WatchedFd& fd) {
  if (fd.fd < 0) return;
  if (fd.events != 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd.fd, nullptr);
  // What this turn's wait still holds for it would reach the watcher after
  // the close: with no descriptor, or with the next one it is given (a slot
  // taken again in the same turn), as that one's hang-up, say.
  for (int i = next_; fd.watcher != nullptr && i < count_; ++i) {
    if (ready_[i].data.ptr == fd.watcher) ready_[i].data.ptr = nullptr;
  }
  ::close(fd.fd);
  fd.fd = -1;
  fd.events = 0;
  fd.watcher = nullptr;
}

void EventLoop::Watch(int fd, short events) {
  epoll_event event{};
  if (events & POLLIN) event.events |= EPOLLIN;
  if (events & POLLOUT) event.events |= EPOLLOUT;
  event.data.ptr = &usbReady_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0) return;
  // Named again with other events: the new ones replace the old.
  if (errno == EEXIST) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
  } else if (errno == EPERM &&
             std::find(alwaysReady_.begin(), alwaysReady_.end(), fd) == alwaysReady_.end()) {
    // A descriptor epoll cannot watch (a regular file, as an emulated device
    // node is) is always ready to poll(2): the USB system runs every turn.
    alwaysReady_.push_back(fd);
  }
}

void EventLoop::Unwatch(int fd) {
  alwaysReady_.erase(std::remove(alwaysReady_.begin(), alwaysReady_.end(), fd), alwaysReady_.end());
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::RunOnce(int timeoutMs) {
  const int usbTimeout = usb_.TimeoutMs();
  int timeout = alwaysReady_.empty() ? timeoutMs : 0;
  if (usbTimeout >= 0 && (timeout < 0 || usbTimeout < timeout)) timeout = usbTimeout;
  usbReady_.ready = !alwaysReady_.empty();
  const int n = ::epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), timeout);
  count_ = std::max(n, 0);
  for (next_ = 0; next_ < count_;) {
    const epoll_event& event = ready_[next_++];
    if (event.data.ptr != nullptr) static_cast<Watcher*>(event.data.ptr)->OnReady(event.events);
  }
  next_ = count_ = 0;
  if (usbReady_.ready || (usbTimeout >= 0 && (n == 0 || usbTimeout == 0))) usb_.HandleEvents();
}

}  // namespace korlin::usbd
