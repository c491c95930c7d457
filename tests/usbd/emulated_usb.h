// A korlin-sim adapter on an emulated USB device: umockdev puts a device in a
// test bed's sysfs and /dev, and this link answers the usbdevfs ioctls of the
// program that opens its node (korlin-usbd over libusb, run with umockdev's
// preload library) from the adapter model: OUT URBs feed the model, the
// model's messages complete IN URBs, one message per URB. The ioctls arrive
// on umockdev's worker thread; the model's threads wait here for IN URBs, so
// a host that does not read holds the model back as a USB pipe does.
#ifndef KORLIN_TESTS_USBD_EMULATED_USB_H_
#define KORLIN_TESTS_USBD_EMULATED_USB_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host_link.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace korlin::test {

// One umockdev test bed per test program (it sets UMOCKDEV_DIR).
class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;
  UMockdevTestbed* Get() const { return testbed_; }
  std::string Root() const;  // UMOCKDEV_DIR for the program under test
  // Device numbers on bus 1, as the kernel gives them: never the same twice.
  int NextDeviceNumber() { return ++lastDeviceNumber_; }

 private:
  UMockdevTestbed* testbed_;
  int lastDeviceNumber_ = 1;  // 1 is the root hub's
};

struct EndpointDescriptor {
  std::uint8_t address;
  std::uint8_t attributes;  // 2 = bulk
};

class UsbHostLink final : public sim::HostLink {
 public:
  static constexpr std::uint16_t kVendorId = 0x1d50, kProductId = 0x6174;
  static std::vector<EndpointDescriptor> AdapterEndpoints() {
    return {{0x81, 2}, {0x01, 2}, {0x82, 2}, {0x02, 2}};
  }

  // The device on bus 1 at port `port` ("1-3"); nothing plugged until Plug().
  UsbHostLink(UsbTestbed& bed, std::string port, sim::HostLinkModel& model,
              std::vector<EndpointDescriptor> endpoints = AdapterEndpoints());
  ~UsbHostLink() override;

  void Plug();
  // HostLink: the device goes (pending URBs end, the node refuses every
  // ioctl, a remove event) and comes back at the same port.
  bool Send(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) override;
  void Unplug() override;
  void Replug() override { Plug(); }

  // Faults: the next URB on `endpoint` ends with this status (-EPIPE: a
  // stall; -EPROTO: a transfer error).
  void FailNextUrb(std::uint8_t endpoint, int status);
  std::vector<std::uint8_t> ClearedHalts() const;
  // OUT URBs that asked for a zero-length packet, and all OUT URBs.
  std::size_t ZeroPacketUrbs() const;
  // Waits until the program has `count` IN URBs waiting on `endpoint`.
  bool WaitForInUrbs(std::uint8_t endpoint, std::size_t count, int timeoutMs) const;

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;  // a reference held
    std::uint8_t endpoint = 0;
  };
  static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  bool Handle(UMockdevIoctlClient* client);
  void Finish(Urb urb, int status, int actual);  // mutex_ held
  std::vector<std::uint8_t> Descriptors() const;

  UsbTestbed& bed_;
  const std::string port_;
  sim::HostLinkModel& model_;
  const std::vector<EndpointDescriptor> endpoints_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool plugged_ = false;                               // guarded by mutex_
  int devnum_ = 0;                                     // guarded by mutex_
  std::string syspath_, devnode_;                      // guarded by mutex_
  UMockdevIoctlBase* handler_ = nullptr;               // guarded by mutex_
  std::map<std::uint8_t, std::deque<Urb>> waitingIn_;  // guarded by mutex_
  std::deque<Urb> finished_;                           // guarded by mutex_
  std::map<std::uint8_t, int> failNext_;               // guarded by mutex_
  std::vector<std::uint8_t> clearedHalts_;             // guarded by mutex_
  std::size_t zeroPacketUrbs_ = 0;                     // guarded by mutex_
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_USBD_EMULATED_USB_H_
