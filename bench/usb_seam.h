// SPDX-License-Identifier: MIT
// A USB system of the benchmark's making behind korlin-usbd's seam
// (usbd/usb.h): each device is a korlin-sim adapter model whose OUT
// transfers feed the model and whose messages complete IN transfers, with
// completions handed to the daemon's loop thread through an eventfd, as
// libusb's event handling would hand them over. No umockdev, no busy poll:
// what is left is the relay's own work. The transfers are the tests' one
// fake (tests/usbd/fake_usb.h), played here by the adapter model.
#ifndef KORLIN_BENCH_USB_SEAM_H_
#define KORLIN_BENCH_USB_SEAM_H_

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/host_link.h"
#include "tests/usbd/fake_usb.h"
#include "usbd/usb.h"

namespace korlin::bench {

class SeamUsb final : public usbd::UsbSystem {
 public:
  SeamUsb() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SeamUsb() override { ::close(event_); }

  // Runs `work` on the daemon's loop thread, at its next turn.
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(event_, &one, sizeof one);
    (void)ignored;
  }
  Listener& listener() { return *listener_; }

  bool Start(Listener& listener, Descriptors& descriptors, std::string*) override {
    listener_ = &listener;
    descriptors.Watch(event_, POLLIN);
    return true;
  }
  int TimeoutMs() override { return -1; }
  void HandleEvents() override {
    std::uint64_t count;
    const ssize_t ignored = ::read(event_, &count, sizeof count);
    (void)ignored;
    {
      std::lock_guard lock(mutex_);
      running_.swap(posted_);
    }
    for (auto& w : running_) w();
    running_.clear();  // keeps its storage: nothing is allocated per turn
  }

 private:
  const int event_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> running_;  // the loop thread's
  Listener* listener_ = nullptr;
};

using test::FakeTransfer;

// A device of the seam and the model's link: the model's messages wait for
// an IN transfer of their endpoint, as on a USB pipe.
class SeamDevice final : public usbd::UsbDevice,
                         public sim::HostLink,
                         public test::FakeTransferOwner {
 public:
  SeamDevice(SeamUsb& usb, std::uint8_t port, sim::HostLinkModel& model)
      : usb_(usb), port_(port), model_(model) {}

  std::uint16_t VendorId() const override { return 0x1d50; }
  std::uint16_t ProductId() const override { return 0x6174; }
  std::uint8_t Bus() const override { return 1; }
  std::vector<std::uint8_t> Ports() const override { return {port_}; }
  bool InterfaceEndpoints(int, std::vector<usbd::Endpoint>* endpoints, std::string*) override {
    *endpoints = {{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}, {0x02, 2, 64}};
    return true;
  }
  std::unique_ptr<usbd::UsbInterface> Claim(int, std::string*) override;

  // sim::HostLink. `completedNs`, when given, receives the time the IN
  // transfer was completed (handed to the loop).
  bool Send(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) override {
    return SendTimed(pipe, data, size, nullptr);
  }
  bool SendTimed(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size,
                 std::int64_t* completedNs) {
    const std::uint8_t endpoint = pipe == sim::PipeRole::kResponses ? 0x81 : 0x82;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !pending_[endpoint & 3].empty(); });
    if (stopping_) return false;
    FakeTransfer* t = pending_[endpoint & 3].front();
    pending_[endpoint & 3].pop_front();
    lock.unlock();
    const std::size_t n = std::min(size, t->length);
    std::memcpy(t->Buffer(), data, n);
    if (completedNs != nullptr) *completedNs = NowNs();
    usb_.Post([t, n] { t->Finish(usbd::TransferStatus::kCompleted, n); });
    return true;
  }
  void Unplug() override {}
  void Replug() override {}
  // Wakes every Send for good.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  // test::FakeTransferOwner: IN transfers wait for the model's messages,
  // OUT transfers feed the model and end at once, as does a halt clear.
  bool Gone() const override { return false; }
  void Submitted(FakeTransfer& transfer) override {
    FakeTransfer* t = &transfer;
    if (t->clearsHalt) {
      usb_.Post([t] { t->Finish(usbd::TransferStatus::kCompleted, 0); });
    } else if (t->Endpoint() & 0x80) {
      std::lock_guard lock(mutex_);
      pending_[t->Endpoint() & 3].push_back(t);
      changed_.notify_all();
    } else {
      model_.OnHostMessage(
          t->Endpoint() == 0x01 ? sim::PipeRole::kCommands : sim::PipeRole::kFramesOut, t->Buffer(),
          t->length);
      usb_.Post([t] { t->Finish(usbd::TransferStatus::kCompleted, t->length); });
    }
  }
  void CancelRequested(FakeTransfer& transfer) override {
    FakeTransfer* t = &transfer;
    std::lock_guard lock(mutex_);
    auto& q = pending_[t->Endpoint() & 3];
    const auto it = std::find(q.begin(), q.end(), t);
    if (it == q.end()) return;  // already completed: its completion is posted
    q.erase(it);
    usb_.Post([t] { t->Finish(usbd::TransferStatus::kCancelled, 0); });
  }
  void Destroyed(FakeTransfer&) override {}

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  SeamUsb& usb_;
  const std::uint8_t port_;
  sim::HostLinkModel& model_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FakeTransfer*> pending_[4];  // by endpoint number; guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
};

class SeamInterface final : public usbd::UsbInterface {
 public:
  explicit SeamInterface(SeamDevice& device) : device_(device) {}
  std::unique_ptr<usbd::Transfer> NewTransfer(std::uint8_t endpoint, std::size_t capacity,
                                              usbd::TransferHandler& handler, int tag) override {
    return std::make_unique<FakeTransfer>(device_, endpoint, capacity, handler, tag);
  }
  std::unique_ptr<usbd::Transfer> NewHaltClear(std::uint8_t endpoint,
                                               usbd::TransferHandler& handler, int tag) override {
    return std::make_unique<FakeTransfer>(device_, endpoint, 8, handler, tag, true);
  }

 private:
  SeamDevice& device_;
};

inline std::unique_ptr<usbd::UsbInterface> SeamDevice::Claim(int, std::string*) {
  return std::make_unique<SeamInterface>(*this);
}

}  // namespace korlin::bench

#endif  // KORLIN_BENCH_USB_SEAM_H_
