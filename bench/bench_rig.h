// SPDX-License-Identifier: MIT
// Shared set-up of the end-to-end benchmarks: virtual adapters published in a
// device directory of the benchmark's own (the shared rig), a direct
// responder that answers commands in the transport's own thread, bare clients
// of the adapter's sockets, and per-thread CPU clocks.
#ifndef KORLIN_BENCH_BENCH_RIG_H_
#define KORLIN_BENCH_BENCH_RIG_H_

#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_directory/adapter_claim.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "sim/simulator.h"
#include "sim/transport.h"
#include "sim/virtual_bus.h"
#include "sim/wire.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace korlin::bench {

using Clock = std::chrono::steady_clock;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Forwards to the real transport and notes when the adapter started each
// frame-in write, so a latency is measured from the adapter's write.
class TimedLink final : public sim::HostLink {
 public:
  void SetInner(sim::HostLink* inner) { inner_ = inner; }
  bool Send(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) override {
    if (pipe == sim::PipeRole::kFramesIn) lastFrameInNs.store(NowNs());
    return inner_ != nullptr && inner_->Send(pipe, data, size);
  }
  void Unplug() override {
    if (inner_ != nullptr) inner_->Unplug();
  }
  void Replug() override {
    if (inner_ != nullptr) inner_->Replug();
  }
  std::atomic<std::int64_t> lastFrameInNs{0};

 private:
  sim::HostLink* inner_ = nullptr;
};

// The thinnest adapter the library can talk to: every command is answered
// and every frame batch acknowledged in the transport thread that read it,
// with no device model and no thread in between.
class DirectResponder final : public sim::HostLinkModel {
 public:
  void Attach(sim::HostLink* link) { link_ = link; }
  void OnHostMessage(sim::PipeRole pipe, const std::uint8_t* data, std::size_t size) override {
    std::uint8_t reply[sim::kReplySize] = {};
    if (pipe == sim::PipeRole::kFramesOut) {
      if (size < sim::kDeviceFrameSize) return;
      reply[0] = sim::kAckMarker;
      reply[1] = static_cast<std::uint8_t>((data[6] >> 4) & 3);  // the first frame's channel
      reply[2] = static_cast<std::uint8_t>(size / sim::kDeviceFrameSize);
    } else if (pipe == sim::PipeRole::kCommands && size >= 4 && data[0] == sim::kCommandMarker) {
      reply[0] = sim::kReplyMarker;
      reply[1] = data[1];
      std::size_t dataBytes = 0;
      switch (data[1]) {
        case sim::kReadHardwareVersion:  // 0x0200
          sim::PutLe16(reply + 4, 0x0200), dataBytes = 2;
          break;
        case sim::kReadFirmwareVersion:  // 0x0102: batches are acknowledged
          sim::PutLe16(reply + 4, 0x0102), dataBytes = 2;
          break;
        case sim::kReadChannelCount:
          reply[4] = sim::kChannelCount, dataBytes = 1;
          break;
        case sim::kReadSerialNumber:
        case sim::kReadHardwareType:
          std::memcpy(reply + 4, "DIRECT", 6), dataBytes = 6;
          break;
        default:
          break;
      }
      reply[2] = static_cast<std::uint8_t>(sim::kReplySuccess | (1 + dataBytes));
    } else {
      return;
    }
    if (link_ != nullptr) link_->Send(sim::PipeRole::kResponses, reply, sizeof reply);
  }
  std::uint32_t OnControlRequest(std::uint32_t) override { return 0; }
  bool IsStalled(sim::PipeRole) const override { return false; }

 private:
  sim::HostLink* link_ = nullptr;
};

// The shared rig (support/sim_rig.h) with what the benchmarks add: device
// models whose frame-in writes are time-stamped, and direct responders.
// Adapters and responders are numbered in the order they were added.
class Rig {
 public:
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::string root() const { return rig_.DeviceRoot(); }
  std::string PathOf(std::size_t i) const { return entries_[i].path; }

  // A full device model; its frame-in writes are time-stamped.
  sim::Adapter& AddAdapter(const std::string& name, sim::AdapterOptions options = {}) {
    options.recordLimit = 0;
    sim::Adapter& adapter = rig_.AddAdapter(name, options);
    Entry entry;
    entry.adapter = &adapter;
    entry.path = rig_.PathOf(adapter);
    entry.timed = std::make_unique<TimedLink>();
    entry.timed->SetInner(&rig_.LinkOf(adapter));
    adapter.Attach(entry.timed.get());
    entries_.push_back(std::move(entry));
    return adapter;
  }

  void AddResponder(const std::string& name) {
    Entry entry;
    entry.responder = std::make_unique<DirectResponder>();
    entry.link = rig_.simulator().transport().NewLink(name, *entry.responder);
    entry.responder->Attach(entry.link.get());
    entry.link->Publish(nullptr);
    entry.path = entry.link->Path();
    entries_.push_back(std::move(entry));
  }

  TimedLink& Timed(std::size_t i) { return *entries_[i].timed; }
  // The transport of entry i: what it sends reaches the host's pipes.
  sim::HostLink& LinkAt(std::size_t i) { return *entries_[i].link; }
  sim::Adapter& AdapterAt(std::size_t i) { return *entries_[i].adapter; }

  sim::VirtualBus& NewBus(const std::string& name) { return rig_.Bus(name); }

 private:
  struct Entry {
    std::string path;
    sim::Adapter* adapter = nullptr;  // owned by the rig
    std::unique_ptr<TimedLink> timed;
    std::unique_ptr<DirectResponder> responder;
    std::unique_ptr<sim::PublishedLink> link;  // a responder's
  };
  std::vector<Entry> entries_;  // outlive the rig: its adapters send through them
  test::SimRig rig_;            // ends first: closes the library's devices, then the adapters
};

// The adapter's claim for this process, made once and held for the rest of
// the run: a driver admits pipe connections only from the holder's process.
inline void ClaimForThisProcess(const std::string& adapter) {
  static std::mutex mutex;
  static std::map<std::string, int> held;  // never closed: the process ends first
  std::lock_guard<std::mutex> lock(mutex);
  if (held.count(adapter) != 0) return;
  const device_directory::ClaimReply reply =
      device_directory::RequestClaim(adapter, device_directory::kClaimRequest);
  if (reply.outcome == device_directory::ClaimOutcome::kGranted) held[adapter] = reply.connection;
}

// A blocking SEQPACKET connection to one of an adapter's sockets; a pipe's
// after the adapter's claim.
inline int ConnectSocket(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.compare(slash + 1, 4, "PIPE") == 0) {
    ClaimForThisProcess(path.substr(0, slash));
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One 19-byte device frame of channel `channel` carrying a counter.
inline void PutDeviceFrame(std::uint8_t* out, int channel, std::uint32_t counter) {
  std::memset(out, 0, 19);
  out[6] = static_cast<std::uint8_t>(0x08 | channel << 4);
  const std::uint32_t id = (counter & 0x7FF) << 5;
  for (int i = 0; i < 4; ++i) out[7 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; ++i) out[11 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// ---- threads and their CPU time ------------------------------------------

inline void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The threads of this process whose name is `name`.
inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) out.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(tasks);
  return out;
}

// The CPU time a thread of this process has used, in nanoseconds: the
// kernel's per-thread scheduler clock for that thread id.
inline std::int64_t ThreadCpuNs(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;  // the thread has ended
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline std::int64_t CpuNsOf(const std::vector<pid_t>& tids) {
  std::int64_t sum = 0;
  for (pid_t tid : tids) sum += ThreadCpuNs(tid);
  return sum;
}

inline std::size_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(file, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(file);
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Median and 99th percentile of samples, in microseconds.
struct Percentiles {
  double p50 = 0, p99 = 0;
};
inline Percentiles PercentilesOf(std::vector<std::int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.p50 = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  p.p99 = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
  return p;
}

}  // namespace korlin::bench

#endif  // KORLIN_BENCH_BENCH_RIG_H_
