// SPDX-License-Identifier: MIT
// korlin-usbd's relay against whatever hosts and devices do: each input is a
// script of host messages on every pipe, control and the monitor, IN and
// OUT transfers that end with any length and status, halt clears that end
// well or badly, hosts that come and go and devices that leave, run through
// the USB seam (the tests' fake) with the daemon's loop turned after each
// step. A claim held beside the script lets its pipes in.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_directory/adapter_claim.h"
#include "tests/usbd/fake_usb.h"
#include "tests/usbd/seqpacket_client.h"
#include "usbd/daemon.h"

namespace {

using korlin::test::FakeDevice;
using korlin::test::FakeTransfer;
using korlin::test::FakeUsbSystem;
using korlin::usbd::TransferStatus;

constexpr std::array<const char*, 6> kSockets = {"PIPE00", "PIPE01",  "PIPE02",
                                                 "PIPE03", "control", "monitor"};
constexpr std::uint8_t kEndpoints[4] = {0x81, 0x01, 0x82, 0x02};
constexpr std::array<TransferStatus, 7> kStatuses = {
    TransferStatus::kCompleted, TransferStatus::kError,    TransferStatus::kTimedOut,
    TransferStatus::kStall,     TransferStatus::kNoDevice, TransferStatus::kOverflow,
    TransferStatus::kCancelled};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t Length(std::size_t limit) {
    const std::size_t v = static_cast<std::size_t>(Byte()) << 8 | Byte();
    return v % (limit + 1);
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = Byte();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One device root for the run, removed when the fuzzer exits (a plain
// array: still there when the exit handlers run).
const char* Root() {
  static char root[] = "/tmp/korlin-usbd-fuzz-XXXXXX";
  static const bool made = [] {
    if (::mkdtemp(root) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return true;
  }();
  (void)made;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const null = std::fopen("/dev/null", "w");
  const korlin::usbd::Log log(true, null);  // verbose: every line is made too
  FakeUsbSystem usb;
  korlin::usbd::DaemonOptions options;
  options.devices = {{0x1234, 0x5678, 0}};
  options.root = Root();
  options.limits.retryDelay = std::chrono::milliseconds(0);
  auto daemon = std::make_unique<korlin::usbd::Daemon>(options, usb, log);
  std::string error;
  if (!daemon->Start(&error)) {
    std::fprintf(stderr, "usbd_relay_fuzz: the daemon does not start: %s\n", error.c_str());
    std::abort();
  }
  std::shared_ptr<FakeDevice> device = usb.Plug(1, {1});
  const std::string dir = std::string(Root()) + "/usb-1-1";
  std::array<int, kSockets.size()> hosts;
  hosts.fill(-1);
  auto turn = [&] { daemon->RunOnce(0); };
  // The claim a host holds while the script runs, so that the pipes it
  // connects are admitted (its own control connections may ask anything).
  auto claim = [&] {
    const int fd = korlin::test::ConnectSeqpacket(dir + "/control");
    std::uint8_t request[korlin::device_directory::kRequestSize];
    for (std::size_t i = 0; i < sizeof request; ++i) {
      request[i] = static_cast<std::uint8_t>(korlin::device_directory::kClaimRequest >> (8 * i));
    }
    if (fd >= 0) ::send(fd, request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
    turn();
    return fd;
  };
  int holder = claim();

  Script script(data, size);
  while (script.More()) {
    const std::uint8_t op = script.Byte();
    const std::size_t which = script.Byte() % kSockets.size();
    switch (op % 8) {
      case 0: {  // a host connects to a socket (again)
        if (hosts[which] >= 0) ::close(hosts[which]);
        hosts[which] = korlin::test::ConnectSeqpacket(dir + "/" + kSockets[which]);
        break;
      }
      case 1: {  // a host writes a message
        const std::vector<std::uint8_t> message = script.Bytes(script.Length(4200));
        if (hosts[which] >= 0) {
          ::send(hosts[which], message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        break;
      }
      case 2: {  // a host reads what is there
        std::uint8_t buffer[2048];
        if (hosts[which] >= 0) {
          while (::recv(hosts[which], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          }
        }
        break;
      }
      case 3: {  // a host leaves
        if (hosts[which] >= 0) ::close(hosts[which]);
        hosts[which] = -1;
        break;
      }
      case 4:
      case 5: {  // a transfer on an endpoint ends, with any length and status
        if (device->claimed == nullptr) break;
        const std::uint8_t endpoint = kEndpoints[which % 4];
        const TransferStatus status = kStatuses[script.Byte() % kStatuses.size()];
        const std::vector<std::uint8_t> in = script.Bytes(script.Length(1300));
        const auto flying = device->claimed->InFlight(endpoint);
        if (flying.empty()) break;
        FakeTransfer* t = flying[script.Byte() % flying.size()];
        if (endpoint & 0x80) {
          t->Complete(status, in);
        } else {
          t->CompleteOut(status);
        }
        break;
      }
      case 6: {  // a halt clear ends
        if (device->claimed == nullptr) break;
        if (FakeTransfer* clear = device->claimed->HaltClear(kEndpoints[which % 4])) {
          clear->Complete(kStatuses[script.Byte() % kStatuses.size()]);
        }
        break;
      }
      case 7: {  // the device leaves and comes back
        if ((script.Byte() & 3) != 0) break;
        usb.Unplug(*device);
        turn();
        device = usb.Plug(1, {1});
        if (holder >= 0) ::close(holder);
        holder = claim();
        break;
      }
    }
    turn();
  }
  for (int fd : hosts) {
    if (fd >= 0) ::close(fd);
  }
  if (holder >= 0) ::close(holder);
  daemon.reset();
  return 0;
}
