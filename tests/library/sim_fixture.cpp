// SPDX-License-Identifier: MIT

#include "tests/library/sim_fixture.h"

#include <cstdlib>

namespace korlin::test {

// When the assertion fails, GoogleTest skips the test body but still runs TearDown.
void SimDevices::SetUp() {
  rig = std::make_unique<SimRig>();
  ASSERT_TRUE(rig->ok());
}

void SimDevices::TearDown() {
  // The library outlives the test: what it keeps of this one (error records,
  // received frames) must not meet the next test of the same program.
  for (std::uint32_t d = 0; d < 32; ++d) {
    // Devices are closed while the rig still serves their adapters. Results are ignored, since an
    // index that was never opened is no failure here.
    VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, d);
    ErrorInfo error;
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, d, KORLIN_DEVICE_ERROR, &error);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, d, ch, &error);
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, ch);
    }
  }
  // The entries hold plain pointers to what the rig provides, so they go before it.
  adapters.clear();
  rig.reset();
}

sim::Adapter& SimDevices::AddAdapter(const std::string& name, sim::AdapterOptions options) {
  std::string error;
  sim::Adapter* adapter = rig->TryAddAdapter(name, std::move(options), &error);
  if (adapter == nullptr) {
    ADD_FAILURE() << "adapter " << name << ": " << error;
    // A reference must be returned and there is no adapter to refer to, so the whole program ends.
    std::abort();
  }
  adapters.push_back({adapter, &rig->LinkOf(*adapter)});
  return *adapter;
}

void SimDevices::JoinAllToOneBus() {
  // An adapter added after this call is not on the bus.
  for (auto& a : adapters) rig->Join("test-bus", {a.adapter});
}

sim::Adapter& SimDevices::AddOpenAdapter(const std::string& name, sim::AdapterOptions options) {
  sim::Adapter& adapter = AddAdapter(name, options);
  // The position serves as the device index, so adapters must be added in name order: with "b"
  // first and then "a", index 1 would open "b".
  const std::size_t i = adapters.size() - 1;
  // EXPECT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(i), 0), 1u);
  AwaitHost(i);
  adapter.ClearRecorded();
  return adapter;
}

void SimDevices::AwaitHost(std::size_t i) {
  ASSERT_TRUE(adapters[i].link->WaitForHost(std::chrono::seconds(10)));
}

void SimDevices::OpenAndStart(std::uint32_t d, std::uint32_t ch) {
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0), 1u);
  AwaitHost(d);
  const ChannelConfig config = TestConfig();
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, ch, &config), 1u);
  ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, ch), 1u);
}

std::vector<std::string> SimDevices::Sent(std::size_t i, sim::PipeRole pipe) const {
  std::vector<std::string> out;
  for (const auto& m : adapters[i].adapter->Recorded(pipe)) out.push_back(Hex(m.bytes));
  return out;
}

void SimDevices::RemovePipe(std::size_t i, sim::PipeRole pipe) { adapters[i].link->Withdraw(pipe); }

}  // namespace korlin::test
