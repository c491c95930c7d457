// SPDX-License-Identifier: MIT
// Arbitrary frame-in transfers through StoreReceivedFrames, then out through
// the receive and status-frame functions.
#include <cstddef>
#include <cstdint>

#include "dll/frames/receiver.h"
#include "dll/lifecycle/library.h"

// Device slot 0 outlives the call, so both channels are drained after each transfer; otherwise
// frames would pile up from input to input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool loaded = [] {
    korlin::LoadLibraryState();
    return true;
  }();
  (void)loaded;
  korlin::DeviceSlot& slot = *korlin::SlotFor(0);
  // Compared before the narrowing cast, so an oversized input is cut to kReadSize, not wrapped.
  const std::uint32_t count =
      size > korlin::kReadSize ? korlin::kReadSize : static_cast<std::uint32_t>(size);
  korlin::StoreReceivedFrames(slot, data, count);
  CanFrame frames[64];
  for (std::uint32_t ch = 0; ch < 2; ++ch) {
    // With a wait of 0 an empty queue ends the loop: 150 frames come as 64, 64, 22, then 0.
    while (VCI_Receive(KORLIN_DEVICE_TYPE, 0, ch, frames, 64, 0) != 0) {
    }
    std::uint8_t status[24];
    while (VCI_GetReference(KORLIN_DEVICE_TYPE, 0, ch, KORLIN_REF_STATUS_FRAME, status) != 0) {
    }
    ErrorInfo error;
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, ch, &error);
  }
  return 0;
}
