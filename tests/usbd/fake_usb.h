// A USB system of the test's making behind the daemon's seam (usbd/usb.h):
// devices are plugged and unplugged by the test, and every submitted
// transfer waits until the test completes it. Single-threaded: the test
// drives the daemon's loop and plays the device between turns.
#ifndef KORLIN_TESTS_USBD_FAKE_USB_H_
#define KORLIN_TESTS_USBD_FAKE_USB_H_

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "usbd/usb.h"

namespace korlin::test {

class FakeInterface;

class FakeTransfer final : public usbd::Transfer {
 public:
  FakeTransfer(FakeInterface& owner, std::uint8_t endpoint, std::size_t capacity,
               usbd::TransferHandler& handler, int tag)
      : Transfer(endpoint, capacity, handler, tag), owner_(owner) {}
  ~FakeTransfer() override;
  bool Submit(std::size_t length, bool zeroPacket) override;
  void Cancel() override { cancelRequested = true; }

  // The device's side: ends the transfer.
  void Complete(usbd::TransferStatus status, const std::vector<std::uint8_t>& in = {}) {
    if (!in.empty()) std::memcpy(Buffer(), in.data(), std::min(in.size(), length));
    Done(status, status == usbd::TransferStatus::kCompleted || !in.empty()
                     ? std::min(in.size(), length)
                     : 0);
  }
  void CompleteOut(usbd::TransferStatus status = usbd::TransferStatus::kCompleted) {
    Done(status, status == usbd::TransferStatus::kCompleted ? length : 0);
  }
  std::vector<std::uint8_t> OutBytes() { return {Buffer(), Buffer() + length}; }

  std::size_t length = 0;
  bool zeroPacket = false;
  bool cancelRequested = false;

 private:
  FakeInterface& owner_;
};

class FakeInterface final : public usbd::UsbInterface {
 public:
  explicit FakeInterface(FakeInterface** registration) : registration_(registration) {
    *registration_ = this;
  }
  ~FakeInterface() override { *registration_ = nullptr; }
  std::unique_ptr<usbd::Transfer> NewTransfer(std::uint8_t endpoint, std::size_t capacity,
                                              usbd::TransferHandler& handler, int tag) override {
    auto t = std::make_unique<FakeTransfer>(*this, endpoint, capacity, handler, tag);
    all.push_back(t.get());
    return t;
  }
  bool ClearHalt(std::uint8_t endpoint) override {
    cleared.push_back(endpoint);
    return true;
  }

  // Transfers in flight on `endpoint`, oldest submission first.
  std::vector<FakeTransfer*> InFlight(std::uint8_t endpoint) {
    std::vector<FakeTransfer*> out;
    for (FakeTransfer* t : submitted) {
      if (t->Endpoint() == endpoint && t->InFlight()) out.push_back(t);
    }
    return out;
  }
  // Ends every cancelled transfer, as the kernel does after a discard.
  void EndCancelled() {
    for (FakeTransfer* t : std::vector<FakeTransfer*>(submitted.begin(), submitted.end())) {
      if (t->InFlight() && t->cancelRequested) t->Complete(usbd::TransferStatus::kCancelled);
    }
  }

  std::vector<FakeTransfer*> all;
  std::deque<FakeTransfer*> submitted;  // in submission order, ended ones included
  std::vector<std::uint8_t> cleared;
  bool gone = false;

 private:
  FakeInterface** registration_;
};

inline FakeTransfer::~FakeTransfer() {
  auto& s = owner_.submitted;
  s.erase(std::remove(s.begin(), s.end(), this), s.end());
  auto& a = owner_.all;
  a.erase(std::remove(a.begin(), a.end(), this), a.end());
}

inline bool FakeTransfer::Submit(std::size_t n, bool zlp) {
  if (owner_.gone) {
    Failed(usbd::TransferStatus::kNoDevice);
    return false;
  }
  length = n;
  zeroPacket = zlp;
  cancelRequested = false;
  Started();
  auto& s = owner_.submitted;
  s.erase(std::remove(s.begin(), s.end(), this), s.end());
  s.push_back(this);
  return true;
}

// Endpoints 0x81, 0x01, 0x82, 0x02 unless the test gives others.
inline std::vector<usbd::Endpoint> AdapterEndpoints() {
  return {{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}, {0x02, 2, 64}};
}

class FakeDevice final : public usbd::UsbDevice {
 public:
  FakeDevice(std::uint8_t bus, std::vector<std::uint8_t> ports,
             std::vector<usbd::Endpoint> endpoints = AdapterEndpoints())
      : bus_(bus), ports_(std::move(ports)), endpoints_(std::move(endpoints)) {}
  std::uint16_t VendorId() const override { return 0x1234; }
  std::uint16_t ProductId() const override { return 0x5678; }
  std::uint8_t Bus() const override { return bus_; }
  std::vector<std::uint8_t> Ports() const override { return ports_; }
  std::uint8_t Address() const override { return 2; }
  bool InterfaceEndpoints(int interface, std::vector<usbd::Endpoint>* endpoints,
                          std::string* error) override {
    if (interface != 0) {
      *error = "has no interface " + std::to_string(interface);
      return false;
    }
    *endpoints = endpoints_;
    return true;
  }
  std::unique_ptr<usbd::UsbInterface> Claim(int, std::string*) override {
    return std::make_unique<FakeInterface>(&claimed);
  }

  FakeInterface* claimed = nullptr;  // valid while the daemon holds it

 private:
  std::uint8_t bus_;
  std::vector<std::uint8_t> ports_;
  std::vector<usbd::Endpoint> endpoints_;
};

class FakeUsbSystem final : public usbd::UsbSystem {
 public:
  bool Start(Listener& listener, std::string*) override {
    listener_ = &listener;
    return true;
  }
  void AddPollFds(std::vector<pollfd>*) override {}
  int TimeoutMs() override { return -1; }
  // The kernel's part: cancelled transfers end.
  void HandleEvents() override {
    for (auto& d : devices_) {
      if (d->claimed) d->claimed->EndCancelled();
    }
  }

  std::shared_ptr<FakeDevice> Plug(std::uint8_t bus, std::vector<std::uint8_t> ports,
                                   std::vector<usbd::Endpoint> endpoints = AdapterEndpoints()) {
    auto d = std::make_shared<FakeDevice>(bus, std::move(ports), std::move(endpoints));
    devices_.push_back(d);
    listener_->OnArrival(d);
    return d;
  }
  void Unplug(FakeDevice& d) {
    if (d.claimed) d.claimed->gone = true;
    listener_->OnRemoval(d);
  }

 private:
  Listener* listener_ = nullptr;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_USBD_FAKE_USB_H_
