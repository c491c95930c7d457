// SPDX-License-Identifier: MIT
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host_link.h"
#include "sim/simulator.h"
#include "sim/transport.h"
#include "tests/tools/process.h"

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

class UsbHostLink final : public sim::PublishedLink {
 public:
  static constexpr std::uint16_t kVendorId = 0x1d50, kProductId = 0x6174;
  static std::vector<EndpointDescriptor> AdapterEndpoints() {
    return {{0x81, 2}, {0x01, 2}, {0x82, 2}, {0x02, 2}};
  }

  // The device on bus 1 at port `port` ("1-3"), which korlin-usbd publishes
  // at `directory`; nothing plugged until Plug() or Publish().
  UsbHostLink(UsbTestbed& bed, std::string port, sim::HostLinkModel& model,
              std::vector<EndpointDescriptor> endpoints = AdapterEndpoints(),
              std::string directory = "");
  ~UsbHostLink() override;

  void Plug();
  // PublishedLink: plugs the device and waits for the daemon's directory.
  bool Publish(std::string* error) override;
  const std::string& Path() const override { return directory_; }
  bool WaitForHost(std::chrono::milliseconds timeout) const override;
  // An IN pipe counts its host while the daemon has URBs waiting on it.
  int Connections(sim::PipeRole pipe) const override;
  void Withdraw(sim::PipeRole pipe) override;
  // The daemon's log, which a failed Publish quotes.
  void SetDaemonLog(std::function<std::string()> log) { daemonLog_ = std::move(log); }
  // HostLink: the device goes (pending URBs end, the node refuses every
  // ioctl, a remove event) and comes back at the same port.
  bool Send(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) override;
  void Unplug() override;
  void Replug() override { Plug(); }

  // Faults: the next URB on `endpoint` ends with this status (-EPIPE: a
  // stall; -EPROTO: a transfer error); or every URB on it, until told 0.
  void FailNextUrb(std::uint8_t endpoint, int status);
  void FailEveryUrb(std::uint8_t endpoint, int status);
  // The endpoints whose halt the program asked to clear (CLEAR_FEATURE on
  // the control endpoint), in order; each request is answered after
  // `delay` (the kernel gives a device 5 s).
  std::vector<std::uint8_t> ClearedHalts() const;
  void SetHaltClearDelay(std::chrono::milliseconds delay);
  // OUT URBs that asked for a zero-length packet, and all OUT URBs.
  std::size_t ZeroPacketUrbs() const;
  // Waits until the program has `count` IN URBs waiting on `endpoint`.
  bool WaitForInUrbs(std::uint8_t endpoint, std::size_t count, int timeoutMs) const;

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;  // a reference held
    std::uint8_t endpoint = 0;
  };
  // What a handler's signal reaches: the link while it is plugged. Owned by
  // the handler object, which outlives every emission of its signal.
  struct Gate {
    std::mutex mutex;
    UsbHostLink* link = nullptr;  // guarded by mutex
  };
  static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* gate);
  bool Handle(UMockdevIoctlClient* client);
  void Finish(Urb urb, int status, int actual);  // mutex_ held
  void FinishDue();                              // mutex_ held: delayed answers now due
  std::vector<std::uint8_t> Descriptors() const;

  UsbTestbed& bed_;
  const std::string port_;
  sim::HostLinkModel& model_;
  const std::vector<EndpointDescriptor> endpoints_;
  const std::string directory_;
  std::function<std::string()> daemonLog_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool plugged_ = false;                                                       // guarded by mutex_
  int devnum_ = 0;                                                             // guarded by mutex_
  std::string syspath_, devnode_;                                              // guarded by mutex_
  UMockdevIoctlBase* handler_ = nullptr;                                       // guarded by mutex_
  Gate* gate_ = nullptr;                                                       // guarded by mutex_
  std::map<std::uint8_t, std::deque<Urb>> waitingIn_;                          // guarded by mutex_
  std::deque<Urb> finished_;                                                   // guarded by mutex_
  std::map<std::uint8_t, int> failNext_;                                       // guarded by mutex_
  std::map<std::uint8_t, int> failEvery_;                                      // guarded by mutex_
  std::chrono::milliseconds clearDelay_{0};                                    // guarded by mutex_
  std::deque<std::pair<std::chrono::steady_clock::time_point, Urb>> delayed_;  // guarded by mutex_
  std::vector<std::uint8_t> clearedHalts_;                                     // guarded by mutex_
  std::size_t zeroPacketUrbs_ = 0;                                             // guarded by mutex_
};

// Adapters of a sim::Simulator published through korlin-usbd: each link an
// emulated USB device on a port of its own (in the order the links are made,
// so adapter names that sort in that order keep their device indices), the
// daemon a child process serving ProcessDeviceRoot(), emptied at the end.
// The rig's USB transport (tests/support/sim_rig.h): the library's tests
// over USB and the chain's own tests (usb_chain_test.cpp) use it alike.
class UsbTransport final : public sim::Transport {
 public:
  UsbTransport();
  ~UsbTransport() override;  // stops the daemon, removes the root
  std::unique_ptr<sim::PublishedLink> NewLink(const std::string& name,
                                              sim::HostLinkModel& model) override;
  std::string DeviceRoot() const override { return root_; }
  // What the daemon wrote on standard error.
  std::string DaemonLog() const;
  tools::testing::Process& Daemon() { return *daemon_; }
  // Starts a daemon again once the last one has ended (or been ended).
  void RestartDaemon();
  UsbTestbed& Bed() { return bed_; }
  // The port ("1-3") and the directory the next link gets.
  std::string NextPort() const { return "1-" + std::to_string(lastPort_ + 1); }
  std::string NextPath() const { return root_ + "/usb-" + NextPort(); }

 private:
  UsbTestbed bed_;
  std::string root_;
  int lastPort_ = 0;
  std::unique_ptr<tools::testing::Process> daemon_;
};

// A new UsbTransport, for SimRig::Maker().
std::unique_ptr<sim::Transport> MakeUsbTransport();

// The rig's USB transport, where the rig was made with one.
inline UsbTransport& UsbTransportOf(sim::Simulator& simulator) {
  return static_cast<UsbTransport&>(simulator.transport());
}

// The device root of this test process, made and named by
// KORLIN_DEVICE_DIR on the first call, which comes before any UsbTestbed
// exists: umockdev's threads read the environment, and a setenv beside
// them can free what they read. Nothing changes the variable afterwards.
const std::string& ProcessDeviceRoot();

// korlin-usbd serving `root` for the emulated adapters' ids, with `extra`
// arguments: a child process that sees the test bed's sysfs and /dev.
std::unique_ptr<tools::testing::Process> StartUsbd(const std::string& root,
                                                   const std::vector<std::string>& extra = {});

}  // namespace korlin::test

#endif  // KORLIN_TESTS_USBD_EMULATED_USB_H_
