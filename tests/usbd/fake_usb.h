// SPDX-License-Identifier: MIT
// A USB system of the test's making behind the daemon's seam (usbd/usb.h):
// devices are plugged and unplugged by the test, and every submitted
// transfer waits until the test completes it. Single-threaded: the test
// drives the daemon's loop and plays the device between turns. Its
// FakeTransfer is also the transfer of the benchmarks' seam.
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

class FakeTransfer;

// What a fake transfer tells of itself: the test's recording interface
// below, or a benchmark's device (bench/usb_seam.h) that plays the adapter.
class FakeTransferOwner {
 public:
  virtual ~FakeTransferOwner() = default;
  // The device has gone: a submission fails with kNoDevice.
  virtual bool Gone() const = 0;
  virtual void Submitted(FakeTransfer& t) = 0;
  virtual void CancelRequested(FakeTransfer& t) = 0;
  virtual void Destroyed(FakeTransfer& t) = 0;
};

// The one fake of the driver's transfer: it records what the relay asked
// for and ends when its owner (or the test) says so.
class FakeTransfer final : public usbd::Transfer {
 public:
  FakeTransfer(FakeTransferOwner& owner, std::uint8_t endpoint, std::size_t capacity,
               usbd::TransferHandler& handler, int tag, bool clearsHalt = false)
      : Transfer(endpoint, capacity, handler, tag), clearsHalt(clearsHalt), owner_(owner) {}
  ~FakeTransfer() override { owner_.Destroyed(*this); }
  bool Submit(std::size_t n, bool zlp) override {
    if (owner_.Gone()) {
      Failed(usbd::TransferStatus::kNoDevice);
      return false;
    }
    length = n;
    zeroPacket = zlp;
    cancelRequested = false;
    Started();
    owner_.Submitted(*this);
    return true;
  }
  void Cancel() override {
    cancelRequested = true;
    owner_.CancelRequested(*this);
  }

  // The device's side: ends the transfer.
  void Finish(usbd::TransferStatus status, std::size_t actual) { Done(status, actual); }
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

  const bool clearsHalt;  // a halt-clearing request, not a bulk transfer
  // Length and zeroPacket keep the values of the last accepted Submit, also after the transfer has
  // ended.
  std::size_t length = 0;
  bool zeroPacket = false;
  bool cancelRequested = false;

 private:
  FakeTransferOwner& owner_;
};

// The test's interface: every submission is kept, in order, until the test
// ends it.
class FakeInterface final : public usbd::UsbInterface, public FakeTransferOwner {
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
  std::unique_ptr<usbd::Transfer> NewHaltClear(std::uint8_t endpoint,
                                               usbd::TransferHandler& handler, int tag) override {
    auto t = std::make_unique<FakeTransfer>(*this, endpoint, 8, handler, tag, true);
    all.push_back(t.get());
    return t;
  }

  bool Gone() const override { return gone; }
  void Submitted(FakeTransfer& t) override {
    if (t.clearsHalt) cleared.push_back(t.Endpoint());
    submitted.erase(std::remove(submitted.begin(), submitted.end(), &t), submitted.end());
    submitted.push_back(&t);
  }
  void CancelRequested(FakeTransfer&) override {}
  void Destroyed(FakeTransfer& t) override {
    submitted.erase(std::remove(submitted.begin(), submitted.end(), &t), submitted.end());
    all.erase(std::remove(all.begin(), all.end(), &t), all.end());
  }

  // Bulk transfers in flight on `endpoint`, oldest submission first.
  std::vector<FakeTransfer*> InFlight(std::uint8_t endpoint) {
    std::vector<FakeTransfer*> out;
    for (FakeTransfer* t : submitted) {
      if (t->Endpoint() == endpoint && t->InFlight() && !t->clearsHalt) out.push_back(t);
    }
    return out;
  }
  // The halt clear of `endpoint` while one is under way, else null.
  FakeTransfer* HaltClear(std::uint8_t endpoint) {
    for (FakeTransfer* t : submitted) {
      if (t->Endpoint() == endpoint && t->InFlight() && t->clearsHalt) return t;
    }
    return nullptr;
  }
  // Ends every cancelled transfer, as the kernel does after a discard.
  void EndCancelled() {
    for (FakeTransfer* t : std::vector<FakeTransfer*>(submitted.begin(), submitted.end())) {
      if (t->InFlight() && t->cancelRequested) t->Complete(usbd::TransferStatus::kCancelled);
    }
  }
  // Ends every halt clear under way as the device took it.
  void EndHaltClears() {
    for (FakeTransfer* t : std::vector<FakeTransfer*>(submitted.begin(), submitted.end())) {
      if (t->InFlight() && t->clearsHalt) t->Complete(usbd::TransferStatus::kCompleted);
    }
  }

  std::vector<FakeTransfer*> all;
  std::deque<FakeTransfer*> submitted;  // in submission order, ended ones included
  std::vector<std::uint8_t> cleared;    // endpoints whose halt clear was submitted
  // Set by Unplug. Later submissions fail, but transfers already in flight stay so until they are
  // ended.
  bool gone = false;

 private:
  FakeInterface** registration_;
};

// Endpoints 0x81, 0x01, 0x82, 0x02 unless the test gives others.
inline std::vector<usbd::Endpoint> AdapterEndpoints() {
  // Address, transfer type (2 is bulk) and packet size; bit 0x80 of the address marks IN.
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
  bool Start(Listener& listener, Descriptors&, std::string*) override {
    listener_ = &listener;
    return true;
  }
  // The kernel's part has work once a cancelled transfer waits to end.
  int TimeoutMs() override {
    for (auto& d : devices_) {
      if (d->claimed == nullptr) continue;
      for (FakeTransfer* t : d->claimed->submitted) {
        if (t->InFlight() && t->cancelRequested) return 0;
      }
    }
    return -1;
  }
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
    // The listener may claim the device inside this call, so claimed can be set by the time Plug
    // returns.
    listener_->OnArrival(d);
    return d;
  }
  void Unplug(FakeDevice& d) {
    // Marked before the listener hears of the removal, so a transfer submitted while it is handled
    // already fails with kNoDevice.
    if (d.claimed) d.claimed->gone = true;
    listener_->OnRemoval(d);
  }

 private:
  Listener* listener_ = nullptr;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_USBD_FAKE_USB_H_
