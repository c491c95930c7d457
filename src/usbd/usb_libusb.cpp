// SPDX-License-Identifier: MIT

#include "usbd/usb_libusb.h"

#include <cstdio>

namespace korlin::usbd {
namespace {

TransferStatus FromLibusb(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return TransferStatus::kCompleted;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return TransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
      return TransferStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL:
      return TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TransferStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return TransferStatus::kOverflow;
    default:
      return TransferStatus::kError;
  }
}

std::string LibusbError(const char* what, int code) {
  return std::string(what) + ": " + libusb_strerror(code);
}

// A bulk transfer, or the request that clears an endpoint's halt.
class LibusbTransfer final : public Transfer {
 public:
  enum class Kind { kBulk, kHaltClear };

  LibusbTransfer(Kind kind, libusb_device_handle* handle, std::uint8_t endpoint,
                 std::size_t capacity, TransferHandler& handler, int tag)
      : Transfer(endpoint, capacity, handler, tag),
        kind_(kind),
        handle_(handle),
        transfer_(libusb_alloc_transfer(0)) {}
  ~LibusbTransfer() override { libusb_free_transfer(transfer_); }

  bool Submit(std::size_t length, bool zeroPacket) override {
    if (transfer_ == nullptr || length > Capacity()) {
      Failed(TransferStatus::kError);
      return false;
    }
    if (kind_ == Kind::kHaltClear) {
      // Host to device, standard request, to an endpoint.
      constexpr std::uint8_t kToEndpoint = LIBUSB_RECIPIENT_ENDPOINT;
      libusb_fill_control_setup(Buffer(), kToEndpoint, LIBUSB_REQUEST_CLEAR_FEATURE,
                                /*ENDPOINT_HALT=*/0, Endpoint(), 0);
      libusb_fill_control_transfer(transfer_, handle_, Buffer(), &LibusbTransfer::Completed, this,
                                   /*timeout=*/1000);
    } else {
      libusb_fill_bulk_transfer(transfer_, handle_, Endpoint(), Buffer(), static_cast<int>(length),
                                &LibusbTransfer::Completed, this,
                                /*timeout=*/0);
      transfer_->flags = zeroPacket ? LIBUSB_TRANSFER_ADD_ZERO_PACKET : 0;
    }
    const int r = libusb_submit_transfer(transfer_);
    if (r != 0) {
      Failed(r == LIBUSB_ERROR_NO_DEVICE ? TransferStatus::kNoDevice : TransferStatus::kError);
      return false;
    }
    Started();
    return true;
  }

  void Cancel() override {
    if (InFlight()) libusb_cancel_transfer(transfer_);
  }

 private:
  // Both results are read before Done calls the handler, so the handler can submit this transfer
  // again at once without losing them.
  static void LIBUSB_CALL Completed(libusb_transfer* t) {
    auto* self = static_cast<LibusbTransfer*>(t->user_data);
    self->Done(FromLibusb(t->status), static_cast<std::size_t>(t->actual_length));
  }

  const Kind kind_;
  libusb_device_handle* const handle_;
  libusb_transfer* const transfer_;
};

class LibusbInterface final : public UsbInterface {
 public:
  LibusbInterface(libusb_device_handle* handle, int interface)
      : handle_(handle), interface_(interface) {}
  // Releasing needs the open handle, hence the order.
  ~LibusbInterface() override {
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }

  std::unique_ptr<Transfer> NewTransfer(std::uint8_t endpoint, std::size_t capacity,
                                        TransferHandler& handler, int tag) override {
    return std::make_unique<LibusbTransfer>(LibusbTransfer::Kind::kBulk, handle_, endpoint,
                                            capacity, handler, tag);
  }
  std::unique_ptr<Transfer> NewHaltClear(std::uint8_t endpoint, TransferHandler& handler,
                                         int tag) override {
    return std::make_unique<LibusbTransfer>(LibusbTransfer::Kind::kHaltClear, handle_, endpoint,
                                            LIBUSB_CONTROL_SETUP_SIZE, handler, tag);
  }

 private:
  libusb_device_handle* const handle_;
  const int interface_;
};

}  // namespace

class LibusbDevice final : public UsbDevice {
 public:
  // The reference keeps the pointer valid, and keeps libusb from reusing it for another device,
  // which present_ relies on for its keys.
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {
    libusb_get_device_descriptor(device_, &descriptor_);
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device_, ports, sizeof ports);
    // A root hub gives 0 and an error a negative number; both leave ports_ empty.
    if (n > 0) ports_.assign(ports, ports + n);
  }
  ~LibusbDevice() override { libusb_unref_device(device_); }

  std::uint16_t VendorId() const override { return descriptor_.idVendor; }
  std::uint16_t ProductId() const override { return descriptor_.idProduct; }
  std::uint8_t Bus() const override { return libusb_get_bus_number(device_); }
  std::vector<std::uint8_t> Ports() const override { return ports_; }

  bool InterfaceEndpoints(int interface, std::vector<Endpoint>* endpoints,
                          std::string* error) override {
    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_active_config_descriptor(device_, &config);
    // An unconfigured device has no active configuration, so its first one is read instead.
    if (r != 0) r = libusb_get_config_descriptor(device_, 0, &config);
    if (r != 0) {
      *error = LibusbError("configuration descriptor", r);
      return false;
    }
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      const libusb_interface& candidate = config->interface[i];
      if (candidate.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = candidate.altsetting[0];
      // Matches the descriptor's own number, not the array position: with interfaces numbered 0
      // and 2, interface 2 sits at index 1.
      if (alt.bInterfaceNumber != interface) continue;
      found = true;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& d = alt.endpoint[e];
        endpoints->push_back(Endpoint{d.bEndpointAddress, d.bmAttributes, d.wMaxPacketSize});
      }
    }
    libusb_free_config_descriptor(config);
    if (!found) *error = "has no interface " + std::to_string(interface);
    return found;
  }

  std::unique_ptr<UsbInterface> Claim(int interface, std::string* error) override {
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(device_, &handle);
    if (r != 0) {
      *error = LibusbError("open", r);
      return nullptr;
    }
    // Lets the claim detach a kernel driver and the release attach it again. The result is
    // ignored, as the claim itself shows whether the interface can be had.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    r = libusb_claim_interface(handle, interface);
    if (r != 0) {
      *error = LibusbError("claiming the interface", r);
      // No LibusbInterface exists yet to close the handle; after a successful claim that object
      // owns it.
      libusb_close(handle);
      return nullptr;
    }
    return std::make_unique<LibusbInterface>(handle, interface);
  }

 private:
  libusb_device* const device_;
  libusb_device_descriptor descriptor_{};
  std::vector<std::uint8_t> ports_;
};

LibusbSystem::LibusbSystem(const Log& log) : log_(log) {}

LibusbSystem::~LibusbSystem() {
  if (context_ == nullptr) return;
  libusb_set_pollfd_notifiers(context_, nullptr, nullptr, nullptr);
  if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
  for (auto& [device, _] : events_) libusb_unref_device(device);
  present_.clear();
  libusb_exit(context_);
}

bool LibusbSystem::Start(Listener& listener, Descriptors& descriptors, std::string* error) {
  listener_ = &listener;
  descriptors_ = &descriptors;
  const int r = libusb_init(&context_);
  if (r != 0) {
    *error = LibusbError("libusb", r);
    context_ = nullptr;
    return false;
  }
  // libusb's descriptors join the loop's epoll set now and whenever they
  // change, so no turn asks for them again.
  libusb_set_pollfd_notifiers(context_, &LibusbSystem::OnPollfdAdded,
                              &LibusbSystem::OnPollfdRemoved, this);
  if (const libusb_pollfd** list = libusb_get_pollfds(context_)) {
    for (const libusb_pollfd** p = list; *p != nullptr; ++p) {
      descriptors.Watch((*p)->fd, (*p)->events);
    }
    libusb_free_pollfds(list);
  }
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    // Present devices are reported through the same callback, at once.
    hotplug_ = libusb_hotplug_register_callback(
                   context_,
                   static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                     LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                   LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                   LIBUSB_HOTPLUG_MATCH_ANY, &LibusbSystem::OnHotplug, this,
                   &hotplugHandle_) == LIBUSB_SUCCESS;
  }
  if (!hotplug_) log_.Line("no hotplug events from libusb: looking for devices every second");
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  if (n >= 0) libusb_free_device_list(list, 1);
  if (n == 0) {
    log_.Line("no USB bus found (libusb lists no device, not even a root hub): waiting for one");
  }
  return true;
}

// The reference taken here is given back by HandleEvents or the destructor. Returning 0 keeps the
// callback registered.
int LIBUSB_CALL LibusbSystem::OnHotplug(libusb_context*, libusb_device* device,
                                        libusb_hotplug_event event, void* self) {
  // Opening a device from inside libusb's event handling is not allowed:
  // the event waits for HandleEvents.
  static_cast<LibusbSystem*>(self)->events_.emplace_back(
      libusb_ref_device(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;
}

void LIBUSB_CALL LibusbSystem::OnPollfdAdded(int fd, short events, void* self) {
  static_cast<LibusbSystem*>(self)->descriptors_->Watch(fd, events);
}

void LIBUSB_CALL LibusbSystem::OnPollfdRemoved(int fd, void* self) {
  static_cast<LibusbSystem*>(self)->descriptors_->Unwatch(fd);
}

int LibusbSystem::TimeoutMs() {
  if (!events_.empty()) return 0;  // the devices reported as the callback was registered
  int timeout = -1;
  timeval next{};
  if (context_ != nullptr && libusb_get_next_timeout(context_, &next) == 1) {
    timeout = static_cast<int>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
  }
  if (!hotplug_ && listener_ != nullptr) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(nextScan_ - std::chrono::steady_clock::now())
            .count();
    const int scan = left < 0 ? 0 : static_cast<int>(left);
    if (timeout < 0 || scan < timeout) timeout = scan;
  }
  return timeout;
}

void LibusbSystem::HandleEvents() {
  if (context_ == nullptr) return;
  timeval zero{};
  libusb_handle_events_timeout_completed(context_, &zero, nullptr);
  if (!hotplug_ && std::chrono::steady_clock::now() >= nextScan_) {
    nextScan_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    Rescan();
  }
  if (events_.empty()) return;
  std::vector<std::pair<libusb_device*, bool>> events;
  events.swap(events_);
  for (auto& [device, arrived] : events) {
    if (arrived) {
      Arrived(device);
    } else {
      Left(device);
    }
    libusb_unref_device(device);
  }
}

void LibusbSystem::Arrived(libusb_device* device) {
  // Rescan passes in the whole device list each time; devices already reported stop here.
  if (present_.count(device) != 0) return;
  auto d = std::make_shared<LibusbDevice>(device);
  present_[device] = d;
  listener_->OnArrival(d);
}

void LibusbSystem::Left(libusb_device* device) {
  const auto it = present_.find(device);
  if (it == present_.end()) return;
  // This copy keeps the object alive through OnRemoval after the table has let go of it.
  const std::shared_ptr<LibusbDevice> d = it->second;
  present_.erase(it);
  listener_->OnRemoval(*d);
}

void LibusbSystem::Rescan() {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context_, &list);
  if (n < 0) return;
  // Left erases from present_, so the missing devices are collected first instead of being erased
  // under the loop.
  std::vector<libusb_device*> gone;
  for (const auto& [device, _] : present_) {
    bool found = false;
    for (ssize_t i = 0; i < n && !found; ++i) found = list[i] == device;
    if (!found) gone.push_back(device);
  }
  for (libusb_device* device : gone) Left(device);
  for (ssize_t i = 0; i < n; ++i) Arrived(list[i]);
  // The 1 drops the list's own references; devices kept in present_ hold theirs.
  libusb_free_device_list(list, 1);
}

}  // namespace korlin::usbd
