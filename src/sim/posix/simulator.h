// Virtual adapters served by threads of this process in a device directory:
// the in-process use of korlin-sim by tests, tools and the daemon.
//
//   auto sim = korlin::sim::Simulator::InTemporaryRoot();
//   Adapter* a = sim->AddAdapter();  // published as <root>/sim00
//   Adapter* b = sim->AddAdapter();  // <root>/sim01
//   sim->Join("can0", *a, 0);
//   sim->Join("can0", *b, 0);
//   setenv("KORLIN_DEVICE_DIR", sim->DeviceRoot().c_str(), 1);
//
// Buses are named; with cross-process buses on (the default) a bus also
// reaches every other process whose simulator uses the same device root.
#ifndef KORLIN_SIM_POSIX_SIMULATOR_H_
#define KORLIN_SIM_POSIX_SIMULATOR_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/posix/link.h"
#include "sim/virtual_bus.h"

namespace korlin::sim {

struct SimulatorOptions {
  std::string deviceRoot;  // empty: $KORLIN_DEVICE_DIR, else /run/korlin
  bool crossProcessBuses = true;
  bool pacing = false;  // for the buses this simulator makes
};

class Simulator {
 public:
  // Creates the device root (0700) when it is missing.
  explicit Simulator(SimulatorOptions options = {});
  // A fresh root under $TMPDIR (or /tmp), removed with the simulator.
  static std::unique_ptr<Simulator> InTemporaryRoot(SimulatorOptions options = {});
  ~Simulator();  // unpublishes every adapter, then takes the buses down
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& DeviceRoot() const { return root_; }

  // Makes and publishes an adapter. An empty name becomes "sim%02d" of the
  // adapter's number. nullptr, with *error, when it cannot be published.
  Adapter* AddAdapter(AdapterOptions options = {}, std::string* error = nullptr);
  std::vector<Adapter*> Adapters() const;
  // By name, or by its number in order of creation ("0", "1", ...).
  Adapter* Find(const std::string& nameOrNumber) const;
  // The adapter's interface path: <root>/<name>.
  std::string PathOf(const Adapter& adapter) const;

  // The bus of that name, made on first use.
  VirtualBus& Bus(const std::string& name);
  // Puts a channel on a bus (off any other).
  void Join(const std::string& bus, Adapter& adapter, int channel);
  std::vector<std::string> BusNames() const;

 private:
  struct Entry {
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<PosixHostLink> link;
  };
  std::string root_;
  SimulatorOptions options_;
  bool removeRoot_ = false;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;                                // guarded by mutex_
  std::map<std::string, std::unique_ptr<VirtualBus>> buses_;  // guarded by mutex_
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_SIMULATOR_H_
