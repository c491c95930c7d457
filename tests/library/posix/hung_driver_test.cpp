// SPDX-License-Identifier: MIT
// Drivers that listen but no longer accept (stopped with SIGSTOP, or hung):
// an enumeration looks at their sockets without connecting, so the opens of
// other adapters do not wait on them, and their own open fails at once
// instead of waiting for room in a full backlog.
#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::test {
namespace {

using HungDrivers = SimDevices;

TEST_F(HungDrivers, DoNotHoldUpOtherOpensAndFailTheirOwn) {
  AddAdapter("a");
  const char* root = std::getenv("KORLIN_DEVICE_DIR");
  ASSERT_NE(root, nullptr);
  std::vector<std::unique_ptr<testing::HungAdapter>> hung;
  for (const char* name : {"h0", "h1", "h2", "h3"}) {
    hung.push_back(std::make_unique<testing::HungAdapter>(std::string(root) + "/" + name));
  }
  // Each blocking probe used to wait a second per hung driver: five
  // enumerations made a healthy open take about 20 s.
  std::uint32_t opened = 0;
  EXPECT_LT(ElapsedMs([&] { opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0); }), 2000);
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);

  EXPECT_LT(ElapsedMs([&] { opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 1, 0); }), 2000);
  EXPECT_EQ(opened, 0u);
  EXPECT_TRUE(ClaimIsFree(1));
}

}  // namespace
}  // namespace korlin::test
