// SPDX-License-Identifier: MIT

#include "tests/usbd/emulated_usb.h"

#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace korlin::test {

// Stands in for a USB adapter so that the real korlin-usbd can be tested through umockdev, with
// each USB ioctl of the daemon answered here. UsbTransport starts the daemon, and its links plug
// devices into the testbed this class owns. URBs sent to the device go to the model at once; URBs
// that read wait in waitingIn_ until Send fills one, and finished ones stay in finished_ until the
// daemon reaps them. mutex_ guards these queues and changed_ announces changes. The order of
// plugging and unplugging matters: a node answers before its device is announced, and the link is
// cut off before its handler is let go.
UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {}

UsbTestbed::~UsbTestbed() { g_object_unref(testbed_); }

std::string UsbTestbed::Root() const {
  // The caller owns the returned string, which GLib allocated, so it is copied and then released
  // with g_free.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string text = root;
  g_free(root);
  return text;
}

// The order of the endpoints carries meaning: index 0 takes responses to the host, 1 receives
// commands and 2 carries frames to the host. Any other OUT endpoint is treated as outgoing frames.
UsbHostLink::UsbHostLink(UsbTestbed& bed, std::string port, sim::HostLinkModel& model,
                         std::vector<EndpointDescriptor> endpoints, std::string directory)
    : bed_(bed),
      port_(std::move(port)),
      model_(model),
      endpoints_(std::move(endpoints)),
      directory_(std::move(directory)) {}

// Plugs the device and looks every 5 ms, for up to 10 seconds, for the control entry that the
// daemon creates in the device's directory. On failure the device stays plugged, and the error
// includes the daemon's log if a source for it was set.
bool UsbHostLink::Publish(std::string* error) {
  Plug();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(directory_ + "/control")) {
    if (std::chrono::steady_clock::now() > end) {
      if (error) {
        *error = "korlin-usbd did not publish " + directory_ +
                 (daemonLog_ ? "; its log:\n" + daemonLog_() : std::string());
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The daemon is ready once it has a read waiting on both IN endpoints. The two waits follow each
// other with the full timeout each, so the call can take twice as long as asked.
bool UsbHostLink::WaitForHost(std::chrono::milliseconds timeout) const {
  const int ms = static_cast<int>(timeout.count());
  return WaitForInUrbs(endpoints_.at(0).address, 1, ms) &&
         WaitForInUrbs(endpoints_.at(2).address, 1, ms);
}

// The emulation sees no connections, only URBs: an IN pipe counts as connected while a read is
// waiting on it. OUT pipes leave nothing waiting and report 0.
int UsbHostLink::Connections(sim::PipeRole pipe) const {
  if (pipe == sim::PipeRole::kCommands || pipe == sim::PipeRole::kFramesOut) return 0;
  std::lock_guard lock(mutex_);
  const std::uint8_t endpoint = endpoints_.at(pipe == sim::PipeRole::kResponses ? 0 : 2).address;
  const auto it = waitingIn_.find(endpoint);
  return it != waitingIn_.end() && !it->second.empty() ? 1 : 0;
}

// Removes the pipe's entry from the published directory and leaves the device plugged in.
void UsbHostLink::Withdraw(sim::PipeRole pipe) {
  char name[8];
  std::snprintf(name, sizeof name, "PIPE%02d", static_cast<int>(pipe));
  std::filesystem::remove(directory_ + "/" + name);
}

UsbHostLink::~UsbHostLink() { Unplug(); }

// Returns the bytes a host reads from a device: the device descriptor, then one configuration with
// one interface and its endpoints. Values of two bytes are stored low byte first.
std::vector<std::uint8_t> UsbHostLink::Descriptors() const {
  std::vector<std::uint8_t> d = {18,
                                 1,
                                 0x00,
                                 0x02,
                                 0,
                                 0,
                                 0,
                                 64,
                                 kVendorId & 0xFF,
                                 kVendorId >> 8,
                                 kProductId & 0xFF,
                                 kProductId >> 8,
                                 0x00,
                                 0x01,
                                 0,
                                 0,
                                 0,
                                 1};
  // The configuration's total length covers itself, the interface and the endpoints: with four
  // endpoints, 9 + 9 + 28 = 46. A wrong total would make a reader stop early or run on.
  const std::size_t total = 9 + 9 + 7 * endpoints_.size();
  const std::uint8_t config[9] = {
      9,    2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 1, 1, 0,
      0x80, 50};
  d.insert(d.end(), config, config + 9);
  const std::uint8_t interface[9] = {9,    4, 0, 0, static_cast<std::uint8_t>(endpoints_.size()),
                                     0xFF, 0, 0, 0};
  d.insert(d.end(), interface, interface + 9);
  for (const EndpointDescriptor& e : endpoints_) {
    const std::uint8_t endpoint[7] = {7, 5, e.address, e.attributes, 64, 0, 0};
    d.insert(d.end(), endpoint, endpoint + 7);
  }
  return d;
}

// Does nothing when already plugged. The lock is held to the end, and Handle takes the same lock,
// so an ioctl that arrives as soon as the device is announced waits until all fields are set.
void UsbHostLink::Plug() {
  std::lock_guard lock(mutex_);
  if (plugged_) return;
  // A device plugged in again gets a new number and so a new node, as on a real bus.
  devnum_ = bed_.NextDeviceNumber();
  char bus[8], dev[8], node[64];
  std::snprintf(bus, sizeof bus, "%03d", 1);
  std::snprintf(dev, sizeof dev, "%03d", devnum_);
  std::snprintf(node, sizeof node, "/dev/bus/usb/%s/%s", bus, dev);
  devnode_ = node;
  // The record format of umockdev: P the sysfs path, N the node under
  // /dev, E udev properties, A sysfs attributes, H binary ones in hex.
  std::string description = "P: /devices/" + port_ + "\nN: bus/usb/" + bus + "/" + dev +
                            "\nE: DEVNAME=" + node + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb" +
                            "\nE: BUSNUM=" + bus + "\nE: DEVNUM=" + dev +
                            "\nA: busnum=1\nA: devnum=" + std::to_string(devnum_) +
                            "\nA: speed=12\nA: bConfigurationValue=1\nH: descriptors=";
  for (std::uint8_t byte : Descriptors()) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", byte);
    description += hex;
  }
  description += "\n";
  // The node answers ioctls before the device is announced: adding it sends
  // the add event, and the daemon opens it at once.
  handler_ = umockdev_ioctl_base_new();
  // The gate belongs to the handler and is deleted with it, not with this link. A late ioctl
  // therefore still finds a valid gate after the link is gone.
  gate_ = new Gate;
  gate_->link = this;
  g_object_set_data_full(G_OBJECT(handler_), "korlin-gate", gate_,
                         [](gpointer gate) { delete static_cast<Gate*>(gate); });
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbHostLink::OnIoctl), gate_);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed_.Get(), devnode_.c_str(), handler_, &error)) {
    std::fprintf(stderr, "attach_ioctl: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  plugged_ = true;
  GError* added = nullptr;
  if (!umockdev_testbed_add_from_string(bed_.Get(), description.c_str(), &added)) {
    std::fprintf(stderr, "add_from_string: %s\n", added ? added->message : "?");
    g_clear_error(&added);
  }
  syspath_ = "/sys/devices/" + port_;
}

// Ends the device in steps: drop the URBs, wake waiting senders, close the gate, then remove the
// device and its handler. A second call returns at once, so the destructor can follow an explicit
// unplug.
void UsbHostLink::Unplug() {
  std::unique_lock lock(mutex_);
  if (!plugged_) return;
  plugged_ = false;
  // Every ioctl of the program now fails with ENODEV, as on a real unplug,
  // and libusb ends what it had submitted itself. The URBs of this device
  // never reach the next one: reaped there they would be written into
  // memory the program has freed.
  for (auto& [endpoint, urbs] : waitingIn_) {
    // Each queued URB holds the reference taken when it was submitted, and it is given back here
    // because nobody will reap it.
    for (Urb& u : urbs) g_object_unref(u.urb);
  }
  waitingIn_.clear();
  for (Urb& u : finished_) g_object_unref(u.urb);
  finished_.clear();
  for (auto& [due, u] : delayed_) g_object_unref(u.urb);
  delayed_.clear();
  // Wakes a Send that is waiting for a read; it finds the device unplugged and returns false.
  changed_.notify_all();
  const std::string syspath = syspath_;
  UMockdevIoctlBase* handler = handler_;
  Gate* gate = gate_;
  handler_ = nullptr;
  gate_ = nullptr;
  // OnIoctl locks the gate first and mutex_ second. Taking the gate's mutex with mutex_ still held
  // would reverse that order, and the two threads could block each other for good.
  lock.unlock();
  {
    // No ioctl reaches this link from here on; one under way ends first.
    std::lock_guard closing(gate->mutex);
    gate->link = nullptr;
  }
  umockdev_testbed_uevent(bed_.Get(), syspath.c_str(), "remove");
  umockdev_testbed_remove_device(bed_.Get(), syspath.c_str());
  // The handler stays attached (refusing every ioctl) until its node goes.
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(bed_.Get(), devnode_.c_str(), &error);
  g_clear_error(&error);
  g_object_unref(handler);
}

// Writes the result into the URB and queues it for reaping, together with its reference. The
// caller holds mutex_ and removes the URB from whatever queue it was in. Errors are negative errno
// values, as the kernel reports them.
void UsbHostLink::Finish(Urb urb, int status, int actual) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  u->status = status;
  u->actual_length = actual;
  finished_.push_back(urb);
}

bool UsbHostLink::Send(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  const std::uint8_t endpoint =
      pipe == sim::PipeRole::kResponses ? endpoints_.at(0).address : endpoints_.at(2).address;
  std::unique_lock lock(mutex_);
  // Waits without a time limit until the daemon has a read on this endpoint or the device is
  // unplugged.
  changed_.wait(lock, [&] { return !plugged_ || !waitingIn_[endpoint].empty(); });
  if (!plugged_) return false;
  Urb urb = waitingIn_[endpoint].front();
  waitingIn_[endpoint].pop_front();
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  const std::size_t room = static_cast<std::size_t>(u->buffer_length);
  std::memcpy(u->buffer, data, std::min(size, room));
  // A message larger than the read fills the buffer and ends as an overflow: 100 bytes for a
  // buffer of 64 deliver 64 with -EOVERFLOW, and Send returns false.
  if (size > room) {
    Finish(urb, -EOVERFLOW, static_cast<int>(room));
  } else {
    Finish(urb, 0, static_cast<int>(size));
  }
  changed_.notify_all();
  return size <= room;
}

// Moves halt clears whose delay has passed to the finished queue; their status was set on
// submission. It stops at the first one not yet due, so they finish in the order submitted. The
// caller holds mutex_.
void UsbHostLink::FinishDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().first <= now) {
    finished_.push_back(delayed_.front().second);
    delayed_.pop_front();
  }
}

// Makes every URB on the endpoint fail until it is called again with status 0. Reads already
// waiting fail at once, because they would otherwise stay open through the fault.
void UsbHostLink::FailEveryUrb(std::uint8_t endpoint, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    failEvery_.erase(endpoint);
    return;
  }
  failEvery_[endpoint] = status;
  auto& waiting = waitingIn_[endpoint];
  for (Urb& u : waiting) Finish(u, status, 0);
  waiting.clear();
}

void UsbHostLink::SetHaltClearDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  clearDelay_ = delay;
}

void UsbHostLink::FailNextUrb(std::uint8_t endpoint, int status) {
  std::lock_guard lock(mutex_);
  // An IN URB already waiting takes the fault at once.
  auto& waiting = waitingIn_[endpoint];
  if (!waiting.empty()) {
    Finish(waiting.front(), status, 0);
    waiting.pop_front();
    return;
  }
  // With no read waiting, the fault is kept for the next URB submitted to this endpoint. A second
  // call before then replaces the status.
  failNext_[endpoint] = status;
}

std::vector<std::uint8_t> UsbHostLink::ClearedHalts() const {
  std::lock_guard lock(mutex_);
  return clearedHalts_;
}

std::size_t UsbHostLink::ZeroPacketUrbs() const {
  std::lock_guard lock(mutex_);
  return zeroPacketUrbs_;
}

// Returns false when the time runs out first. The lookup uses find because a const method cannot
// let the map add an empty entry.
bool UsbHostLink::WaitForInUrbs(std::uint8_t endpoint, std::size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto it = waitingIn_.find(endpoint);
    return it != waitingIn_.end() && it->second.size() >= count;
  });
}

int UsbHostLink::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* gate) {
  auto* g = static_cast<Gate*>(gate);
  // Held for the whole of Handle, so that Unplug, which needs this mutex to clear the link, waits
  // for an ioctl under way.
  std::lock_guard lock(g->mutex);
  if (g->link == nullptr) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  return g->link->Handle(client) ? TRUE : FALSE;
}

// Plays the kernel's usbfs for one ioctl. Each path must complete the client exactly once, which
// fail and ok do while also returning true for handled.
bool UsbHostLink::Handle(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto fail = [&](int error) {
    umockdev_ioctl_client_complete(client, -1, error);
    return true;
  };
  auto ok = [&](long result = 0) {
    umockdev_ioctl_client_complete(client, result, 0);
    return true;
  };
  // A unique_lock, because two of the cases below release it before they are done.
  std::unique_lock lock(mutex_);
  if (!plugged_) return fail(ENODEV);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      return ok();
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
      return ok();
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return fail(ENODATA);  // no kernel driver bound
    case USBDEVFS_GET_SPEED:
      return ok(1);  // full speed
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
      const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL;
      // Only bulk and control URBs are emulated. A control URB starts with an 8-byte setup packet
      // that is read below, so a shorter buffer is refused first.
      if ((u->type != USBDEVFS_URB_TYPE_BULK && !control) || u->buffer_length < 0 ||
          (control && u->buffer_length < 8)) {
        return fail(EINVAL);
      }
      if (u->buffer_length > 0) {
        // The buffer is a pointer in the daemon's memory; resolving it makes the bytes reachable
        // through u->buffer in this process.
        umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                    static_cast<gsize>(u->buffer_length), nullptr);
      }
      // The extra reference keeps the URB alive after this ioctl has returned, until it is reaped
      // or the device is unplugged.
      Urb urb{static_cast<UMockdevIoctlData*>(g_object_ref(data)), u->endpoint};
      if (control) {
        // The one request the daemon makes: CLEAR_FEATURE(ENDPOINT_HALT) to
        // an endpoint. Anything else stalls, as a device does.
        const auto* setup = static_cast<const std::uint8_t*>(u->buffer);
        if (setup[0] == 0x02 && setup[1] == 0x01 && setup[2] == 0 && setup[3] == 0) {
          // Byte 4 of the setup packet is the low byte of the index, which names the endpoint
          // whose halt is cleared.
          clearedHalts_.push_back(setup[4]);
          delayed_.emplace_back(std::chrono::steady_clock::now() + clearDelay_, urb);
          auto* finished = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
          finished->status = 0;
          finished->actual_length = 0;
          // Without a delay the request is already due and finishes here, provided no earlier one
          // is still waiting ahead of it.
          FinishDue();
        } else {
          Finish(urb, -EPIPE, 0);
        }
      } else if (const auto f = failNext_.find(u->endpoint); f != failNext_.end()) {
        Finish(urb, f->second, 0);
        failNext_.erase(f);
      } else if (const auto e = failEvery_.find(u->endpoint); e != failEvery_.end()) {
        Finish(urb, e->second, 0);
      } else if (u->endpoint & 0x80) {
        waitingIn_[u->endpoint].push_back(urb);
      } else {
        if (u->flags & USBDEVFS_URB_ZERO_PACKET) ++zeroPacketUrbs_;
        // The bytes are copied before the lock is released: from then on the daemon may reap the
        // URB and its buffer may go.
        const std::vector<std::uint8_t> bytes(
            static_cast<std::uint8_t*>(u->buffer),
            static_cast<std::uint8_t*>(u->buffer) + u->buffer_length);
        const bool commands = u->endpoint == endpoints_.at(1).address;
        Finish(urb, 0, u->buffer_length);
        // A model that answers through Send during this call would otherwise lock mutex_ a second
        // time and block itself.
        lock.unlock();
        model_.OnHostMessage(commands ? sim::PipeRole::kCommands : sim::PipeRole::kFramesOut,
                             bytes.data(), bytes.size());
        lock.lock();
      }
      changed_.notify_all();
      return ok();
    }
    // The argument is the URB's address in the daemon, so it is compared with the address each URB
    // came from. A discarded URB is not dropped but finishes with -ENOENT and still has to be
    // reaped. One that has already finished is in neither queue and gives EINVAL, as does an
    // unknown address.
    case USBDEVFS_DISCARDURB: {
      gulong address = 0;
      std::memcpy(&address, arg->data, sizeof address);
      for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
        if (it->second.urb->client_addr == address) {
          Finish(it->second, -ENOENT, 0);
          delayed_.erase(it);
          changed_.notify_all();
          return ok();
        }
      }
      for (auto& [endpoint, urbs] : waitingIn_) {
        for (auto it = urbs.begin(); it != urbs.end(); ++it) {
          if (it->urb->client_addr == address) {
            Finish(*it, -ENOENT, 0);
            urbs.erase(it);
            changed_.notify_all();
            return ok();
          }
        }
      }
      return fail(EINVAL);
    }
    case USBDEVFS_REAPURB:
    // Both forms return at once; with nothing finished the answer is EAGAIN, also for the one that
    // blocks in a real kernel.
    case USBDEVFS_REAPURBNDELAY: {
      FinishDue();
      if (finished_.empty()) return fail(EAGAIN);
      Urb urb = finished_.front();
      finished_.pop_front();
      UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
      umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
      lock.unlock();
      // The answer goes out before the reference is dropped, so the URB and its buffer still exist
      // while the client is being completed.
      ok();
      g_object_unref(urb.urb);
      return true;
    }
    default:
      return fail(ENOTTY);
  }
}

// Starts the daemon with an empty configuration file and one device id, so only devices emulated
// here are served. The extra arguments come last.
std::unique_ptr<tools::testing::Process> StartUsbd(const std::string& root,
                                                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {KORLIN_USBD, "--config", "/dev/null", "--dir",
                                   root,        "--device", "1d50:6174"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The environment of the child only: umockdev's own thread of this
  // process reads the environment meanwhile.
  return std::make_unique<tools::testing::Process>(
      argv, std::vector<std::string>{std::string("LD_PRELOAD=") + UMOCKDEV_PRELOAD,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
}

const std::string& ProcessDeviceRoot() {
  // Runs once per process, so all transports share one directory name and KORLIN_DEVICE_DIR is set
  // a single time. If no directory can be made the result is empty and the variable is left alone.
  static const std::string root = [] {
    char pattern[] = "/tmp/korlin-usb-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string();
    ::setenv("KORLIN_DEVICE_DIR", pattern, 1);
    return std::string(pattern);
  }();
  return root;
}

UsbTransport::UsbTransport() : root_(ProcessDeviceRoot()) {
  std::error_code ignored;
  // The destructor removes the directory while its name stays in use for the whole process, so a
  // later transport has to create it again.
  std::filesystem::create_directories(root_, ignored);
  RestartDaemon();
}

void UsbTransport::RestartDaemon() {
  // Waits for an earlier daemon to end but sends it no signal from here. The new one serves the
  // same directory and should not overlap with it.
  if (daemon_) daemon_->Wait(10);
  daemon_ = StartUsbd(root_);
  // Devices plugged before the daemon follows hotplug events could be missed
  // by both its first scan and its events.
  daemon_->WaitForErr("serving " + root_);
}

UsbTransport::~UsbTransport() {
  daemon_->Signal(SIGTERM);
  // The daemon has to be gone before its directory is removed, or it could still be working in it.
  daemon_->Wait(10);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string UsbTransport::DaemonLog() const { return daemon_->Err(); }

std::unique_ptr<sim::Transport> MakeUsbTransport() { return std::make_unique<UsbTransport>(); }

// Every link gets its own port, 1-1, then 1-2 and so on, and expects its files in usb-1-1 and so
// on below the root. The name must agree with the one the daemon chooses, since Publish waits for
// that directory. Nothing is plugged in yet.
std::unique_ptr<sim::PublishedLink> UsbTransport::NewLink(const std::string&,
                                                          sim::HostLinkModel& model) {
  const std::string port = "1-" + std::to_string(++lastPort_);
  auto link = std::make_unique<UsbHostLink>(bed_, port, model, UsbHostLink::AdapterEndpoints(),
                                            root_ + "/usb-" + port);
  // The lambda keeps a pointer to this transport, so the transport must outlive the link.
  link->SetDaemonLog([this] { return DaemonLog(); });
  return link;
}

}  // namespace korlin::test
