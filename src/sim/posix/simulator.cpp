/*
 * Runs virtual adapters inside a POSIX device directory. Adding an adapter pairs it with a link
 * published at root/name, and named buses are made on demand to connect adapter channels. One
 * mutex guards the adapter list and the bus map. Callers get raw pointers and references that stay
 * valid until the simulator is destroyed, which stops the links first, then drops adapters, then
 * buses.
 */
#include "sim/posix/simulator.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/posix/bus_rendezvous.h"

namespace korlin::sim {

namespace {

void RemoveTree(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
      // tree it points to stays untouched.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

}  // namespace

// root_ is declared before options_, so the device root is resolved before options is moved from.
Simulator::Simulator(SimulatorOptions options)
    : root_(ResolveDeviceRoot(options.deviceRoot)), options_(std::move(options)) {
  MakeDirectories(root_, 0700);
}

std::unique_ptr<Simulator> Simulator::InTemporaryRoot(SimulatorOptions options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korlin-sim-XXXXXX";
  // mkdtemp replaces the X characters in pattern itself, so pattern holds the real directory name
  // afterwards.
  if (!::mkdtemp(pattern.data())) return nullptr;
  options.deviceRoot = pattern;
  auto sim = std::make_unique<Simulator>(std::move(options));
  // Set only here, so a root chosen by the caller is left in place by the destructor.
  sim->removeRoot_ = true;
  return sim;
}

Simulator::~Simulator() {
  std::vector<Entry> entries;
  std::map<std::string, std::unique_ptr<VirtualBus>> buses;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
    buses.swap(buses_);
  }
  // Every link is unplugged before the first adapter goes, and the buses outlive the adapters that
  // leave them.
  for (Entry& e : entries) e.link->Unplug();   // no host message reaches a model after this
  for (Entry& e : entries) e.adapter.reset();  // leaves its buses
  entries.clear();
  buses.clear();
  if (removeRoot_) RemoveTree(root_);
}

Adapter* Simulator::AddAdapter(AdapterOptions options, std::string* error) {
  std::lock_guard lock(mutex_);
  if (options.name.empty()) {
    char name[16];
    std::snprintf(name, sizeof(name), "sim%02zu", entries_.size());
    options.name = name;
  }
  Entry e;
  e.adapter = std::make_unique<Adapter>(std::move(options));
  e.link = std::make_unique<PosixHostLink>(root_ + "/" + e.adapter->Name(), *e.adapter);
  e.adapter->Attach(e.link.get());
  if (!e.link->Publish(error)) return nullptr;
  entries_.push_back(std::move(e));
  return entries_.back().adapter.get();
}

std::vector<Adapter*> Simulator::Adapters() const {
  std::lock_guard lock(mutex_);
  std::vector<Adapter*> out;
  for (const Entry& e : entries_) out.push_back(e.adapter.get());
  return out;
}

Adapter* Simulator::Find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.adapter->Name() == key) return e.adapter.get();
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(key.c_str(), &end, 10);
  // A name match wins over a number. The whole key must parse, so "1x" finds nothing, and an index
  // past the end gives nullptr.
  if (!key.empty() && end && *end == '\0' && n < entries_.size()) return entries_[n].adapter.get();
  return nullptr;
}

std::string Simulator::PathOf(const Adapter& adapter) const { return root_ + "/" + adapter.Name(); }

VirtualBus& Simulator::Bus(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& bus = buses_[name];
  if (!bus) {
    VirtualBus::RemoteFactory remote;
    if (options_.crossProcessBuses) {
      // The factory keeps its own copy of the path and does not refer back to the simulator.
      const std::string root = root_;
      remote = [root](VirtualBus& b) { return MakeBusRendezvous(b, root); };
    }
    bus = std::make_unique<VirtualBus>(name, remote);
    bus->SetPacing(options_.pacing);
  }
  return *bus;
}

void Simulator::Join(const std::string& bus, Adapter& adapter, int channel) {
  adapter.JoinBus(channel, &Bus(bus));
}

std::vector<std::string> Simulator::BusNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, bus] : buses_) out.push_back(name);
  return out;
}

}  // namespace korlin::sim
