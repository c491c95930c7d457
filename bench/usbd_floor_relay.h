// SPDX-License-Identifier: MIT
// The floor of korlin-usbd's relay: the least a relay between the hosts'
// sockets and the USB seam (usb_seam.h) can do, with nothing of the
// daemon's around it (no directory, no listeners, no monitor, no limits).
// One epoll_wait a turn over the seam's descriptor and the hosts' sockets;
// an IN transfer that ends is reaped (the seam's event handling), its bytes
// go to the host with one send and it is submitted again; a host's message
// is read with one recv into a free OUT transfer and submitted. The daemon
// is held against this in the same run (usbd_relay_sim_bench.cpp).
#ifndef KORLIN_BENCH_USBD_FLOOR_RELAY_H_
#define KORLIN_BENCH_USBD_FLOOR_RELAY_H_

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "bench/usb_seam.h"

namespace korlin::bench {

class FloorRelay final : public usbd::TransferHandler,
                         public usbd::UsbSystem::Descriptors,
                         public usbd::UsbSystem::Listener {
 public:
  // `hosts[pipe]`: the relay's end of each pipe's connection (-1: none),
  // in pipe order PIPE00 (IN) to PIPE03 (OUT).
  FloorRelay(SeamUsb& usb, SeamDevice& device, const std::array<int, 4>& hosts)
      : usb_(usb), hosts_(hosts), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::string error;
    usb_.Start(*this, *this, &error);
    interface_ = device.Claim(0, &error);
    static constexpr std::uint8_t kEndpoints[4] = {0x81, 0x01, 0x82, 0x02};
    for (int pipe = 0; pipe < 4; ++pipe) {
      const bool in = pipe % 2 == 0;
      const std::size_t size = in ? (pipe == 0 ? 64 : 1216) : 4096;
      for (int i = 0; i < 4; ++i) {
        transfers_[pipe].push_back(
            interface_->NewTransfer(kEndpoints[pipe], size, *this, pipe * 256 + i));
      }
      if (hosts_[pipe] < 0) continue;
      if (in) {
        for (auto& t : transfers_[pipe]) t->Submit(t->Capacity(), false);
      } else {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(pipe);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, hosts_[pipe], &event);
      }
    }
  }
  ~FloorRelay() override { ::close(epoll_); }

  // The relay's thread, until `stop`.
  void Run(const std::atomic<bool>& stop) {
    std::array<epoll_event, 16> ready;
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 50);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.u32 == kUsb) {
          usb_.HandleEvents();
        } else {
          ReadOne(static_cast<int>(ready[i].data.u32));
        }
      }
    }
  }
  // Cancels what is in flight and runs the completions (the relay's thread
  // has ended).
  void Finish() {
    for (auto& pipe : transfers_) {
      for (auto& t : pipe) {
        if (t->InFlight()) t->Cancel();
      }
    }
    for (int i = 0; i < 50; ++i) usb_.HandleEvents();
    stopped_ = true;
  }

  void OnTransferDone(usbd::Transfer& t) override {
    if (stopped_ || t.Status() != usbd::TransferStatus::kCompleted) return;
    const int pipe = t.Tag() / 256;
    if (pipe % 2 != 0) return;  // OUT: free again
    if (t.Actual() > 0) ::send(hosts_[pipe], t.Buffer(), t.Actual(), MSG_DONTWAIT | MSG_NOSIGNAL);
    t.Submit(t.Capacity(), false);
  }
  void Watch(int fd, short) override {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = kUsb;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void Unwatch(int fd) override { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
  void OnArrival(std::shared_ptr<usbd::UsbDevice>) override {}
  void OnRemoval(const usbd::UsbDevice&) override {}

 private:
  static constexpr std::uint32_t kUsb = 255;

  void ReadOne(int pipe) {
    for (auto& t : transfers_[pipe]) {
      if (t->InFlight()) continue;
      const ssize_t n = ::recv(hosts_[pipe], t->Buffer(), t->Capacity(), MSG_DONTWAIT);
      if (n >= 0) t->Submit(static_cast<std::size_t>(n), false);
      return;
    }
  }

  SeamUsb& usb_;
  const std::array<int, 4> hosts_;
  const int epoll_;
  std::unique_ptr<usbd::UsbInterface> interface_;
  std::array<std::vector<std::unique_ptr<usbd::Transfer>>, 4> transfers_;
  bool stopped_ = false;
};

}  // namespace korlin::bench

#endif  // KORLIN_BENCH_USBD_FLOOR_RELAY_H_
