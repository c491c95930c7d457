// SPDX-License-Identifier: MIT
// Virtual adapters published where the library finds them (the shared rig,
// support/sim_rig.h): a device directory of the test's own on POSIX, device
// interfaces served over named pipes on Windows. Every byte the library sends
// is recorded by the adapter, so tests compare packets exactly.
#ifndef KORLIN_TESTS_LIBRARY_SIM_FIXTURE_H_
#define KORLIN_TESTS_LIBRARY_SIM_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korlin.h"
#include "sim/device_model.h"
#include "sim/transport.h"
#include "tests/library/host_system.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace korlin::test {

struct SimAdapter {
  sim::Adapter* adapter;
  sim::PublishedLink* link;
};

class SimDevices : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes an adapter named `name` (sorted names give the device index).
  sim::Adapter& AddAdapter(const std::string& name, sim::AdapterOptions options = {});
  // Joins channel 0 and 1 of every adapter to one bus.
  void JoinAllToOneBus();

  // Publishes an adapter, opens it as the next device index, waits for its
  // pipes and forgets what the open sent: the start of most tests.
  sim::Adapter& AddOpenAdapter(const std::string& name, sim::AdapterOptions options = {});

  // Waits until adapter i has accepted the pipes an open connected, so that
  // what it sends next reaches the library.
  void AwaitHost(std::size_t i);

  // Opens device d (adapter d) and configures and starts channel ch at
  // 500 kbit/s.
  void OpenAndStart(std::uint32_t d, std::uint32_t ch);

  // The host's messages on a pipe of adapter i, as hex text ("12 0E 02 00 00").
  std::vector<std::string> Sent(std::size_t i, sim::PipeRole pipe) const;

  // Takes one pipe of adapter i away, as a driver that lacks it.
  void RemovePipe(std::size_t i, sim::PipeRole pipe);

  // True when the library holds no claim on device index d.
  static bool ClaimIsFree(std::uint32_t d) { return HostSystem::ClaimIsFree(d); }

  std::unique_ptr<SimRig> rig;
  std::vector<SimAdapter> adapters;  // in the order they were added
};

// Waits (up to two seconds) until `count` frames are queued on device d,
// channel 0.
inline bool AwaitQueued(std::uint32_t d, std::uint32_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, 0) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Milliseconds taken by a call.
template <typename F>
long long ElapsedMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace korlin::test

#endif  // KORLIN_TESTS_LIBRARY_SIM_FIXTURE_H_
