// SPDX-License-Identifier: MIT

#include "tests/soak/call_log.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <utility>

namespace korlin::test {

namespace {

constexpr std::size_t kDeviceLists = 32;
constexpr std::size_t kMostLines = 20;

// The own time-outs of a set of calls, summed by start and by end, so that
// the sum over the calls overlapping any interval takes two binary searches.
class OverlapSums {
 public:
  void Add(const CallRecord& c) {
    starts_.emplace_back(c.start, c.ownMs);
    ends_.emplace_back(c.end, c.ownMs);
  }
  void Seal() {
    Accumulate(starts_);
    Accumulate(ends_);
  }
  // Calls with start <= to and end >= from.
  std::int64_t Overlapping(std::int64_t from, std::int64_t to) const {
    return SumUpTo(starts_, to) - SumUpTo(ends_, from - 1);
  }

 private:
  using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;  // time, running sum
  static void Accumulate(Points& points) {
    std::sort(points.begin(), points.end());
    std::int64_t sum = 0;
    for (auto& p : points) p.second = sum += p.second;
  }
  // The sum over points at or before `time`.
  static std::int64_t SumUpTo(const Points& points, std::int64_t time) {
    const auto after = std::upper_bound(
        points.begin(), points.end(), time,
        [](std::int64_t t, const std::pair<std::int64_t, std::int64_t>& p) { return t < p.first; });
    return after == points.begin() ? 0 : std::prev(after)->second;
  }

  Points starts_, ends_;
};

// Whether `other` is a command that `call` may have waited behind.
bool WaitsBehind(const CallRecord& call, const CallRecord& other) {
  return other.command && (call.device == kEveryDevice || other.device == call.device ||
                           other.device == kEveryDevice);
}

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CallLog::CallLog(int threads) : perThread_(threads), inFlight_(threads) {
  for (auto& t : inFlight_) t.store(0);
}

std::int64_t CallLog::OldestInFlight() const {
  std::int64_t oldest = 0;
  for (const auto& t : inFlight_) {
    const std::int64_t s = t.load();
    if (s != 0 && (oldest == 0 || s < oldest)) oldest = s;
  }
  return oldest;
}

std::vector<std::string> CallLog::Overruns(std::int64_t slackMs, std::size_t* calls) const {
  // The commands of each device, and those that go through every device.
  std::vector<OverlapSums> perDevice(kDeviceLists);
  OverlapSums everyDevice;
  *calls = 0;
  for (const auto& thread : perThread_) {
    *calls += thread.size();
    for (const CallRecord& c : thread) {
      if (!c.command) continue;
      if (c.device < kDeviceLists) perDevice[c.device].Add(c);
      if (c.device == kEveryDevice) everyDevice.Add(c);
    }
  }
  for (auto& list : perDevice) list.Seal();
  everyDevice.Seal();
  // What the commands `call` may wait behind allow, while they overlap it.
  const auto overlapping = [&](const CallRecord& call) {
    std::int64_t sum = everyDevice.Overlapping(call.start, call.end);
    if (call.device == kEveryDevice) {
      for (const auto& list : perDevice) sum += list.Overlapping(call.start, call.end);
    } else if (call.device < kDeviceLists) {
      sum += perDevice[call.device].Overlapping(call.start, call.end);
    }
    return sum;
  };

  std::vector<std::string> out;
  for (const auto& thread : perThread_) {
    for (std::size_t i = 0; i < thread.size(); ++i) {
      const CallRecord& c = thread[i];
      std::int64_t allowed = c.ownMs + slackMs;
      if (c.command && (c.device < kDeviceLists || c.device == kEveryDevice)) {
        // The others: everything overlapping but this call and the calls of
        // its own thread that touch it (a thread's calls follow each other).
        std::int64_t others = overlapping(c) - c.ownMs;
        for (std::size_t j = i; j-- > 0 && thread[j].end >= c.start;) {
          if (WaitsBehind(c, thread[j])) others -= thread[j].ownMs;
        }
        for (std::size_t j = i + 1; j < thread.size() && thread[j].start <= c.end; ++j) {
          if (WaitsBehind(c, thread[j])) others -= thread[j].ownMs;
        }
        allowed += others;
      }
      if (c.end - c.start > allowed && out.size() < kMostLines) {
        char line[160];
        std::snprintf(line, sizeof line, "%s on device %u took %lld ms, allowed %lld ms", c.name,
                      c.device, static_cast<long long>(c.end - c.start),
                      static_cast<long long>(allowed));
        out.push_back(line);
      }
    }
  }
  return out;
}

bool CallLog::Write(std::FILE* file) const {
  for (const auto& thread : perThread_) {
    for (const CallRecord& c : thread) {
      if (std::fprintf(file, "%" PRId64 " %" PRId64 " %" PRId64 " %u %d %d %s\n", c.start, c.end,
                       c.ownMs, c.device, c.thread, c.command ? 1 : 0, c.name) < 0) {
        return false;
      }
    }
  }
  return true;
}

bool CallLog::Read(std::FILE* file) {
  std::vector<CallRecord> records;
  std::vector<std::size_t> nameOf;  // of each record, in names
  std::vector<std::string> names;   // each name once
  CallRecord c{};
  int command = 0;
  char name[96];
  while (std::fscanf(file, "%" SCNd64 " %" SCNd64 " %" SCNd64 " %u %d %d %95[^\n]", &c.start,
                     &c.end, &c.ownMs, &c.device, &c.thread, &command, name) == 7) {
    if (c.thread < 0) return false;
    c.command = command != 0;
    const auto known = std::find(names.begin(), names.end(), name);
    nameOf.push_back(static_cast<std::size_t>(known - names.begin()));
    if (known == names.end()) names.emplace_back(name);
    records.push_back(c);
  }
  names_ = std::move(names);
  std::size_t threads = perThread_.size();
  for (const CallRecord& r : records) {
    threads = std::max(threads, static_cast<std::size_t>(r.thread) + 1);
  }
  perThread_.assign(threads, {});
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].name = names_[nameOf[i]].c_str();
    perThread_[records[i].thread].push_back(records[i]);
  }
  return std::feof(file) != 0;
}

}  // namespace korlin::test
