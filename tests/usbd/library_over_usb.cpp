// SPDX-License-Identifier: MIT
// The library's end-to-end tests with every adapter behind korlin-usbd and
// an emulated USB device instead of a device directory served in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/sim_rig.h"
#include "tests/usbd/emulated_usb.h"

// A frame-in message longer than the host's 1216-byte read cannot cross USB
// in one transfer: the 1216-byte transfer overflows and brings its first
// 1216 bytes (usb_chain_test.cpp has that case), so that test is left out.
int main(int argc, char** argv) {
  const std::string root = korlin::test::ProcessDeviceRoot();
  korlin::test::SimRig::Maker() = &korlin::test::MakeUsbTransport;
  ::testing::InitGoogleTest(&argc, argv);
  std::string filter = ::testing::GTEST_FLAG(filter);
  filter += filter.find('-') == std::string::npos ? "-" : ":";
  ::testing::GTEST_FLAG(filter) = filter + "TransmitReceive.EmptyAndOverlongTransfersKeepTheDevice";
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
