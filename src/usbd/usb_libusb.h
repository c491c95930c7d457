// SPDX-License-Identifier: MIT
// The USB system over libusb-1.0: hotplug callbacks where libusb has them,
// else a rescan every second; asynchronous bulk transfers driven from the
// daemon's loop (libusb's descriptors in its epoll set through libusb's
// pollfd notifiers, events handled without blocking). What libusb still
// does at each handling is its own: one poll of its descriptors, then the
// reaps of what ended.
#ifndef KORLIN_USBD_USB_LIBUSB_H_
#define KORLIN_USBD_USB_LIBUSB_H_

#include <libusb.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "usbd/log.h"
#include "usbd/usb.h"

namespace korlin::usbd {

class LibusbDevice;

class LibusbSystem final : public UsbSystem {
 public:
  explicit LibusbSystem(const Log& log);
  ~LibusbSystem() override;
  LibusbSystem(const LibusbSystem&) = delete;
  LibusbSystem& operator=(const LibusbSystem&) = delete;

  bool Start(Listener& listener, Descriptors& descriptors, std::string* error) override;
  int TimeoutMs() override;
  void HandleEvents() override;

 private:
  static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                                   libusb_hotplug_event event, void* self);
  static void LIBUSB_CALL OnPollfdAdded(int fd, short events, void* self);
  static void LIBUSB_CALL OnPollfdRemoved(int fd, void* self);
  void Arrived(libusb_device* device);
  void Left(libusb_device* device);
  void Rescan();

  const Log& log_;
  libusb_context* context_ = nullptr;
  Listener* listener_ = nullptr;
  Descriptors* descriptors_ = nullptr;
  bool hotplug_ = false;
  libusb_hotplug_callback_handle hotplugHandle_{};
  std::chrono::steady_clock::time_point nextScan_{};
  // Hotplug events, reported after libusb's event handling has returned.
  std::vector<std::pair<libusb_device*, bool>> events_;
  std::map<libusb_device*, std::shared_ptr<LibusbDevice>> present_;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_USB_LIBUSB_H_
