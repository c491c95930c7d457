// SPDX-License-Identifier: MIT

#include "usbd/usb.h"

namespace korlin::usbd {

const char* TransferStatusText(TransferStatus status) {
  switch (status) {
    case TransferStatus::kCompleted:
      return "completed";
    case TransferStatus::kError:
      return "transfer error";
    case TransferStatus::kTimedOut:
      return "timed out";
    case TransferStatus::kStall:
      return "endpoint stalled";
    case TransferStatus::kNoDevice:
      return "no device";
    case TransferStatus::kOverflow:
      return "device sent more than asked for";
    case TransferStatus::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

std::string PortName(const UsbDevice& device, int interface) {
  std::string name = "usb-";
  name += std::to_string(device.Bus());
  const std::vector<std::uint8_t> ports = device.Ports();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    name += i == 0 ? '-' : '.';
    name += std::to_string(ports[i]);
  }
  if (ports.empty()) name += "-0";  // a root hub's own device
  if (interface != 0) {
    name += ':';
    name += std::to_string(interface);
  }
  return name;
}

}  // namespace korlin::usbd
