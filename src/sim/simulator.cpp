// SPDX-License-Identifier: MIT

#include "sim/simulator.h"

#include <cstdio>
#include <cstdlib>

#include "sim/wire.h"

namespace korlin::sim {

// Owns the virtual adapters, the links that publish them and the named buses that join them. An
// adapter is built, given a link from the transport, attached to it and published before it enters
// the list. One mutex guards the list and the bus map. Lookups hand out plain pointers and
// references, which hold until the destructor because nothing is removed earlier.
Simulator::Simulator(std::unique_ptr<Transport> transport, SimulatorOptions options)
    : transport_(std::move(transport)), options_(options) {}

std::unique_ptr<Simulator> Simulator::Private(SimulatorOptions options) {
  auto transport = PrivateTransport();
  if (!transport) return nullptr;
  return std::make_unique<Simulator>(std::move(transport), options);
}

Simulator::~Simulator() {
  // Swapped out under the lock, so the teardown below runs without holding mutex_.
  std::vector<Entry> entries;
  std::map<std::string, std::unique_ptr<VirtualBus>> buses;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
    buses.swap(buses_);
  }
  for (Entry& e : entries) e.link->Unplug();   // no host message reaches a model after this
  for (Entry& e : entries) e.adapter.reset();  // leaves its buses
  entries.clear();
  buses.clear();
  transport_.reset();
}

Adapter* Simulator::AddAdapter(AdapterOptions options, std::string* error) {
  std::lock_guard lock(mutex_);
  if (options.name.empty()) {
    // The number is the count of adapters already published: after two, the next unnamed one is
    // sim02.
    char name[16];
    std::snprintf(name, sizeof(name), "sim%02zu", entries_.size());
    options.name = name;
  }
  Entry e;
  e.adapter = std::make_unique<Adapter>(std::move(options));
  e.link = transport_->NewLink(e.adapter->Name(), *e.adapter);
  e.adapter->Attach(e.link.get());
  // A failed publish leaves the list unchanged, so its number is used again.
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
  // The whole key must be a number: "1x" stops at the x and is refused. An empty key would convert
  // to 0 and pick the first adapter.
  if (!key.empty() && end && *end == '\0' && n < entries_.size()) return entries_[n].adapter.get();
  return nullptr;
}

PublishedLink& Simulator::LinkOf(const Adapter& adapter) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.adapter.get() == &adapter) return *e.link;
  }
  std::abort();  // not an adapter of this simulator
}

VirtualBus& Simulator::Bus(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& bus = buses_[name];
  if (!bus) {
    bus = std::make_unique<VirtualBus>(name, options_.crossProcessBuses
                                                 ? transport_->CrossProcessBuses()
                                                 : VirtualBus::RemoteFactory{});
    // Applied only at creation, so a later lookup keeps pacing that was changed on the bus since.
    bus->SetPacing(options_.pacing);
  }
  return *bus;
}

void Simulator::Join(const std::string& bus, Adapter& adapter, int channel) {
  // Bus() has released mutex_ by the time the adapter joins.
  adapter.JoinBus(channel, &Bus(bus));
}

std::vector<std::string> Simulator::BusNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, bus] : buses_) out.push_back(name);
  return out;
}

void StartPeerChannel(Adapter& adapter, int channel, std::uint8_t btr0, std::uint8_t btr1) {
  const std::uint8_t ch = static_cast<std::uint8_t>(channel << 4);
  // Byte 2 counts the bytes after it: 4 of 7 here, 10 of 13 and 2 of 5 below.
  const std::uint8_t timing[7] = {kCommandMarker, kSetBitTiming, 4, 0, ch, btr0, btr1};
  // Bit 6 of the channel byte: a single filter; code 0, mask all ones.
  const std::uint8_t filter[13] = {
      kCommandMarker, kSetFilter, 0x0A, 0,   static_cast<std::uint8_t>(ch | 0x40), 0, 0, 0, 0,
      0xFF,           0xFF,       0xFF, 0xFF};
  const std::uint8_t start[5] = {kCommandMarker, kStartChannel, 2, 0, ch};
  // Start goes last, since an SJA1000 accepts timing and filter only in reset mode.
  adapter.OnHostMessage(PipeRole::kCommands, timing, sizeof timing);
  adapter.OnHostMessage(PipeRole::kCommands, filter, sizeof filter);
  adapter.OnHostMessage(PipeRole::kCommands, start, sizeof start);
}

}  // namespace korlin::sim
