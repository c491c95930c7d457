// SPDX-License-Identifier: MIT
// The daemon's view of USB: devices that come and go, an interface claimed on
// one of them, and bulk transfers on its endpoints. The libusb binding
// (usb_libusb.cpp) is the real one; tests and benchmarks put a model of their
// own behind the same few operations.
//
// Threads: everything here is called from the daemon's one loop thread, and
// every completion and arrival is reported from HandleEvents on that thread.
#ifndef KORLIN_USBD_USB_H_
#define KORLIN_USBD_USB_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korlin::usbd {

struct Endpoint {
  std::uint8_t address = 0;     // bit 7 set: IN (device to host)
  std::uint8_t attributes = 0;  // bits 0-1: transfer type, 2 = bulk
  std::uint16_t maxPacketSize = 0;

  bool IsIn() const { return (address & 0x80) != 0; }
  bool IsBulk() const { return (attributes & 3) == 2; }
};

enum class TransferStatus {
  kCompleted,
  kError,
  kTimedOut,
  kStall,
  kNoDevice,
  kOverflow,
  kCancelled,
};

const char* TransferStatusText(TransferStatus status);

class Transfer;

class TransferHandler {
 public:
  virtual ~TransferHandler() = default;
  // A submitted transfer has ended (completed, failed or been cancelled);
  // it may be submitted again from here.
  virtual void OnTransferDone(Transfer& transfer) = 0;
};

// One bulk transfer buffer on one endpoint, reused for every submission.
class Transfer {
 public:
  Transfer(std::uint8_t endpoint, std::size_t capacity, TransferHandler& handler, int tag)
      : endpoint_(endpoint), buffer_(capacity), handler_(handler), tag_(tag) {}
  virtual ~Transfer() = default;  // only while not in flight
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the transfer of `length` bytes (OUT: the first `length` bytes of
  // Buffer(); IN: up to `length` bytes into it). `zeroPacket` ends an OUT
  // transfer with a zero-length packet. False when it could not be started;
  // Status() then says why (kNoDevice once the device is gone), and no
  // completion follows.
  virtual bool Submit(std::size_t length, bool zeroPacket) = 0;
  // Asks for an early end; the completion still follows (kCancelled, or how
  // the transfer really ended).
  virtual void Cancel() = 0;

  std::uint8_t Endpoint() const { return endpoint_; }
  std::uint8_t* Buffer() { return buffer_.data(); }
  std::size_t Capacity() const { return buffer_.size(); }
  int Tag() const { return tag_; }
  bool InFlight() const { return inFlight_; }
  TransferStatus Status() const { return status_; }
  std::size_t Actual() const { return actual_; }

 protected:
  // For bindings: mark the start and report the end.
  void Started() { inFlight_ = true; }
  void Failed(TransferStatus status) {
    inFlight_ = false;
    status_ = status;
    actual_ = 0;
  }
  void Done(TransferStatus status, std::size_t actual) {
    inFlight_ = false;
    status_ = status;
    actual_ = actual;
    handler_.OnTransferDone(*this);
  }

 private:
  const std::uint8_t endpoint_;
  std::vector<std::uint8_t> buffer_;
  TransferHandler& handler_;
  const int tag_;
  bool inFlight_ = false;
  TransferStatus status_ = TransferStatus::kCompleted;
  std::size_t actual_ = 0;
};

// An interface claimed on an open device. Destroying it releases the
// interface and closes the device; every transfer must have ended first.
class UsbInterface {
 public:
  virtual ~UsbInterface() = default;
  virtual std::unique_ptr<Transfer> NewTransfer(std::uint8_t endpoint, std::size_t capacity,
                                                TransferHandler& handler, int tag) = 0;
  // A transfer that, each time it is submitted, asks the device to clear the
  // halt (stall) of `endpoint`: a CLEAR_FEATURE(ENDPOINT_HALT) request on the
  // control endpoint, started without blocking and ended like any other
  // transfer (kCompleted once the device has taken it; kTimedOut when it has
  // not answered within a second). Endpoint() is `endpoint`.
  virtual std::unique_ptr<Transfer> NewHaltClear(std::uint8_t endpoint, TransferHandler& handler,
                                                 int tag) = 0;
};

// A device present on the bus.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual std::uint16_t VendorId() const = 0;
  virtual std::uint16_t ProductId() const = 0;
  virtual std::uint8_t Bus() const = 0;
  // The ports from the root hub to the device (1-1.2: bus 1, ports {1, 2}).
  virtual std::vector<std::uint8_t> Ports() const = 0;
  // The endpoints of alternate setting 0 of `interface`, in descriptor order;
  // false (and `error`) when the device has no such interface.
  virtual bool InterfaceEndpoints(int interface, std::vector<Endpoint>* endpoints,
                                  std::string* error) = 0;
  virtual std::unique_ptr<UsbInterface> Claim(int interface, std::string* error) = 0;
};

// Where devices come from.
class UsbSystem {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnArrival(std::shared_ptr<UsbDevice> device) = 0;
    // The device that arrived as `device` has gone.
    virtual void OnRemoval(const UsbDevice& device) = 0;
  };

  // Where the system's descriptors are waited on: the loop's epoll set.
  // The system names each descriptor when it starts to need it and when it
  // stops (libusb's pollfd notifiers), never at each turn.
  class Descriptors {
   public:
    virtual ~Descriptors() = default;
    // `events` are poll(2) events (POLLIN, POLLOUT).
    virtual void Watch(int fd, short events) = 0;
    virtual void Unwatch(int fd) = 0;
  };

  virtual ~UsbSystem() = default;
  // Reports every device present (and later arrivals) from HandleEvents, and
  // names its descriptors to `descriptors` from here on.
  virtual bool Start(Listener& listener, Descriptors& descriptors, std::string* error) = 0;
  // The longest wait (ms, -1 for none) before HandleEvents must run even
  // though none of its descriptors is ready; makes no system call.
  virtual int TimeoutMs() = 0;
  // Runs completions and reports arrivals and removals; does not block.
  // Called once in a turn in which a descriptor of the system was ready or
  // its timeout had passed.
  virtual void HandleEvents() = 0;
};

// "usb-1-1.2": bus 1, ports 1 then 2; ":N" added for an interface other than 0.
std::string PortName(const UsbDevice& device, int interface);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_USB_H_
