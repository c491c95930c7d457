#include "sim_fixture.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace korlin::test {

void SimDevices::SetUp() {
  char pattern[] = "/tmp/korlin-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  setenv("KORLIN_DEVICE_DIR", root.c_str(), 1);
}

void SimDevices::TearDown() {
  for (std::uint32_t d = 0; d < 32; ++d) VCI_CloseDevice(0, d);
  for (auto& a : adapters) {
    for (int ch = 0; ch < 2; ++ch) a.adapter->JoinBus(ch, nullptr);
  }
  adapters.clear();
  std::filesystem::remove_all(root);
}

sim::Adapter& SimDevices::AddAdapter(const std::string& name, sim::AdapterOptions options) {
  options.name = name;
  SimAdapter a;
  a.adapter = std::make_unique<sim::Adapter>(options);
  a.link = std::make_unique<sim::PosixHostLink>(root + "/" + name, *a.adapter);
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

bool SimDevices::ClaimIsFree(std::uint32_t d) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "VEXKORLIN%u", d);
  const bool free =
      bind(fd, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) == 0;
  close(fd);
  return free;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += byte;
  }
  return out;
}

ChannelConfig Config500k(std::uint8_t workMode) {
  ChannelConfig config{};
  config.acceptCode = 0;
  config.acceptMask = 0xFFFFFFFF;
  config.filterMode = 1;
  config.btr0 = 0x00;
  config.btr1 = 0x1C;
  config.workMode = workMode;
  return config;
}

}  // namespace korlin::test
