#include "sim_fixture.h"

#include <cstdio>

namespace korlin::test {

void SimDevices::SetUp() {
  transport = std::make_unique<SimTransport>();
  ASSERT_TRUE(transport->ok());
}

void SimDevices::TearDown() {
  // The library outlives the test: what it keeps of this one (error records,
  // received frames) must not meet the next test of the same program.
  for (std::uint32_t d = 0; d < 32; ++d) {
    VCI_CloseDevice(0, d);
    ErrorInfo error;
    VCI_ReadErrInfo(0, d, KORLIN_DEVICE_ERROR, &error);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      VCI_ReadErrInfo(0, d, ch, &error);
      VCI_ClearBuffer(0, d, ch);
    }
  }
  // The link's threads call the model and the model's threads the link: the
  // link stops serving, then the model goes, then the link.
  for (auto& a : adapters) {
    for (int ch = 0; ch < 2; ++ch) a.adapter->JoinBus(ch, nullptr);
    a.link->Unplug();
  }
  for (auto& a : adapters) a.adapter.reset();
  adapters.clear();
  transport.reset();
}

sim::Adapter& SimDevices::AddAdapter(const std::string& name, sim::AdapterOptions options) {
  options.name = name;
  SimAdapter a;
  a.adapter = std::make_unique<sim::Adapter>(options);
  a.link = transport->NewLink(name, *a.adapter);
  a.adapter->Attach(a.link.get());
  std::string error;
  EXPECT_TRUE(a.link->Publish(&error)) << error;
  adapters.push_back(std::move(a));
  return *adapters.back().adapter;
}

void SimDevices::JoinAllToOneBus() {
  for (auto& a : adapters) {
    for (int ch = 0; ch < 2; ++ch) a.adapter->JoinBus(ch, &bus);
  }
}

sim::Adapter& SimDevices::AddOpenAdapter(const std::string& name, sim::AdapterOptions options) {
  sim::Adapter& adapter = AddAdapter(name, options);
  const std::size_t i = adapters.size() - 1;
  EXPECT_EQ(VCI_OpenDevice(0, static_cast<std::uint32_t>(i), 0), 1u);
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
  const ChannelConfig config = Config500k();
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, ch, &config), 1u);
  ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, ch), 1u);
}

std::vector<std::string> SimDevices::Sent(std::size_t i, sim::PipeRole pipe) const {
  std::vector<std::string> out;
  for (const auto& m : adapters[i].adapter->Recorded(pipe)) out.push_back(Hex(m.bytes));
  return out;
}

void SimDevices::RemovePipe(std::size_t i, sim::PipeRole pipe) {
  SimTransport::RemovePipe(*adapters[i].link, pipe);
}

}  // namespace korlin::test
