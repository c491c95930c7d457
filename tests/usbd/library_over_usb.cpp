// The library's end-to-end tests with every adapter behind korlin-usbd and
// an emulated USB device instead of a device directory served in-process.
#include "emulated_usb.h"
#include "support/sim_rig.h"

namespace korlin::test {
namespace {

std::unique_ptr<sim::Transport> MakeUsbTransport() { return std::make_unique<UsbTransport>(); }

const bool kOverUsb = (SimRig::Maker() = &MakeUsbTransport, true);

}  // namespace
}  // namespace korlin::test
