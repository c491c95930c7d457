// SPDX-License-Identifier: MIT
// Virtual adapters served by threads of this process where a host finds
// them (a Transport): the in-process use of korlin-sim by tests, benchmarks,
// fuzz targets, tools and the daemon.
//
//   auto sim = korlin::sim::Simulator::Private();  // this system's transport
//   Adapter* a = sim->AddAdapter();  // published as sim00
//   Adapter* b = sim->AddAdapter();  // sim01
//   sim->Join("can0", *a, 0);
//   sim->Join("can0", *b, 0);
//   setenv("KORLIN_DEVICE_DIR", sim->DeviceRoot().c_str(), 1);  // POSIX
//
// Buses are named; with cross-process buses on (the default) a bus also
// reaches every other process whose simulator uses the same place, where the
// transport offers that (the POSIX device directory does).
#ifndef KORLIN_SIM_SIMULATOR_H_
#define KORLIN_SIM_SIMULATOR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/transport.h"
#include "sim/virtual_bus.h"

namespace korlin::sim {

struct SimulatorOptions {
  bool crossProcessBuses = true;
  bool pacing = false;  // for the buses this simulator makes
};

class Simulator {
 public:
  explicit Simulator(std::unique_ptr<Transport> transport, SimulatorOptions options = {});
  // On this system's transport in a place of its own (PrivateTransport);
  // nullptr when that cannot be made.
  static std::unique_ptr<Simulator> Private(SimulatorOptions options = {});
  // Unpublishes every adapter, takes the adapters and then the buses down,
  // then the transport.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Transport& transport() { return *transport_; }
  std::string DeviceRoot() const { return transport_->DeviceRoot(); }

  // Makes and publishes an adapter. An empty name becomes "sim%02d" of the
  // adapter's number. nullptr, with *error, when it cannot be published.
  Adapter* AddAdapter(AdapterOptions options = {}, std::string* error = nullptr);
  std::vector<Adapter*> Adapters() const;
  // By name, or by its number in order of creation ("0", "1", ...).
  Adapter* Find(const std::string& nameOrNumber) const;
  // The link that publishes an adapter of this simulator.
  PublishedLink& LinkOf(const Adapter& adapter) const;
  // The adapter's interface path.
  std::string PathOf(const Adapter& adapter) const { return LinkOf(adapter).Path(); }

  // The bus of that name, made on first use.
  VirtualBus& Bus(const std::string& name);
  // Puts a channel on a bus (off any other).
  void Join(const std::string& bus, Adapter& adapter, int channel);
  std::vector<std::string> BusNames() const;

 private:
  struct Entry {
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<PublishedLink> link;
  };
  std::unique_ptr<Transport> transport_;
  SimulatorOptions options_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                                // guarded by mutex_
  std::map<std::string, std::unique_ptr<VirtualBus>> buses_;  // guarded by mutex_
};

// Configures and starts a channel of an adapter that no host drives (a peer
// on a bus) with the commands a host would write: the bit timing, a single
// filter passing every frame, start.
void StartPeerChannel(Adapter& adapter, int channel, std::uint8_t btr0 = 0x00,
                      std::uint8_t btr1 = 0x1C);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_SIMULATOR_H_
