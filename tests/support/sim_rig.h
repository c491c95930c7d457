// SPDX-License-Identifier: MIT
// Virtual adapters where the library under test finds them: a sim::Simulator
// on this system's transport in a place of its own (a device directory named
// by KORLIN_DEVICE_DIR on POSIX, device interfaces over named pipes on
// Windows), shared by the tests, benchmarks and fuzz targets.
//
//   SimRig rig;
//   sim::Adapter& a = rig.AddAdapter("a");  // device index 0: names sort
//   sim::Adapter& b = rig.AddAdapter("b");  // device index 1
//   rig.Join("can0", {&a, &b});
//   sim::StartPeerChannel(b, 0);  // b acknowledges a's frames with no host
//
// The rig ends in the one order in which nothing waits: the library closes
// every device, then the adapters are unpublished and leave their buses,
// then the buses go, then the place. So it lives while the library is
// loaded: with the static core, between LoadLibraryState and
// UnloadLibraryState.
#ifndef KORLIN_TESTS_SUPPORT_SIM_RIG_H_
#define KORLIN_TESTS_SUPPORT_SIM_RIG_H_

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "korlin.h"
#include "sim/device_model.h"
#include "sim/simulator.h"
#include "sim/transport.h"
#include "sim/virtual_bus.h"

namespace korlin::test {

struct RigOptions {
  bool crossProcessBuses = false;
  bool pacing = false;
  // The library drives the adapters, and the rig closes every device first
  // when it ends. Off where the hosts are bare sockets (and the static core
  // may not be loaded at all).
  bool libraryHost = true;
};

class SimRig {
 public:
  static constexpr std::uint32_t kDeviceSlots = 32;

  // Where rigs publish their adapters: this system's own transport, unless
  // a test program puts another in place before its first rig (the library
  // tests over USB through korlin-usbd do, tests/usbd).
  using TransportMaker = std::unique_ptr<sim::Transport> (*)();
  static TransportMaker& Maker() {
    static TransportMaker maker = nullptr;
    return maker;
  }

  explicit SimRig(RigOptions options = {})
      : sim_(MakeSimulator({options.crossProcessBuses, options.pacing})),
        libraryHost_(options.libraryHost) {
#if !defined(_WIN32)
    // A program whose other threads read the environment names the root
    // before they start (tests/usbd); the rig leaves it alone then.
    const char* named = std::getenv("KORLIN_DEVICE_DIR");
    namesRoot_ = sim_ && (named == nullptr || sim_->DeviceRoot() != named);
    if (namesRoot_) ::setenv("KORLIN_DEVICE_DIR", sim_->DeviceRoot().c_str(), 1);
#endif
  }
  ~SimRig() {
    if (libraryHost_) {
      for (std::uint32_t d = 0; d < kDeviceSlots; ++d) VCI_CloseDevice(KORLIN_DEVICE_TYPE, d);
    }
    sim_.reset();
#if !defined(_WIN32)
    if (namesRoot_) ::unsetenv("KORLIN_DEVICE_DIR");
#endif
  }
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  bool ok() const { return sim_ != nullptr; }
  sim::Simulator& simulator() { return *sim_; }
  // Where KORLIN_DEVICE_DIR points on POSIX; empty on Windows.
  std::string DeviceRoot() const { return sim_->DeviceRoot(); }

  // Publishes an adapter called `name`; the host numbers adapters in the
  // order of their names. nullptr, with *error, when it cannot be published.
  sim::Adapter* TryAddAdapter(const std::string& name, sim::AdapterOptions options = {},
                              std::string* error = nullptr) {
    options.name = name;
    return sim_->AddAdapter(std::move(options), error);
  }
  // The same for a rig whose adapters must be there: aborts the program
  // otherwise (a test, benchmark or fuzz target cannot go on without them).
  sim::Adapter& AddAdapter(const std::string& name, sim::AdapterOptions options = {}) {
    sim::Adapter* adapter = TryAddAdapter(name, std::move(options));
    if (adapter == nullptr) std::abort();
    return *adapter;
  }
  // Adapters in the order they were added.
  sim::Adapter& At(std::size_t i) { return *sim_->Adapters().at(i); }
  sim::PublishedLink& LinkOf(const sim::Adapter& adapter) { return sim_->LinkOf(adapter); }
  std::string PathOf(const sim::Adapter& adapter) { return sim_->PathOf(adapter); }
  bool WaitForHost(const sim::Adapter& adapter,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return LinkOf(adapter).WaitForHost(timeout);
  }

  sim::VirtualBus& Bus(const std::string& name) { return sim_->Bus(name); }
  // Both channels (or `channels`) of each adapter on bus `name`.
  void Join(const std::string& name, std::initializer_list<sim::Adapter*> adapters,
            std::initializer_list<int> channels = {0, 1}) {
    for (sim::Adapter* adapter : adapters) {
      for (int ch : channels) sim_->Join(name, *adapter, ch);
    }
  }

 private:
  static std::unique_ptr<sim::Simulator> MakeSimulator(sim::SimulatorOptions options) {
    if (Maker() == nullptr) return sim::Simulator::Private(options);
    return std::make_unique<sim::Simulator>(Maker()(), options);
  }

  std::unique_ptr<sim::Simulator> sim_;
  const bool libraryHost_;
  bool namesRoot_ = false;  // the rig set KORLIN_DEVICE_DIR
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_SIM_RIG_H_
