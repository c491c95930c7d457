// SPDX-License-Identifier: MIT
// The soak's record of every call: when it started and ended, on which
// device and thread, and what its own time-outs allow. Checked once the run
// is over: no call may take longer than its own time-outs plus those of the
// commands of other threads on the same device that overlapped it (a
// command waits behind them).
#ifndef KORLIN_TESTS_SOAK_CALL_LOG_H_
#define KORLIN_TESTS_SOAK_CALL_LOG_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korlin::test {

// The device of a call that goes through every device in turn.
inline constexpr std::uint32_t kEveryDevice = 0xFFFFFFFF;

std::int64_t NowMs();

struct CallRecord {
  std::int64_t start, end;
  std::int64_t ownMs;  // what the call's own time-outs allow
  std::uint32_t device;
  int thread;
  bool command;  // takes commandLock: may wait behind other commands
  const char* name;
};

class CallLog {
 public:
  explicit CallLog(int threads);

  // Runs and records one call. Each thread number is used by one thread.
  template <typename F>
  std::uint32_t Call(int thread, const char* name, std::uint32_t device, bool command,
                     std::int64_t ownMs, F&& call) {
    const std::int64_t start = NowMs();
    inFlight_[thread].store(start);
    const std::uint32_t result = call();
    inFlight_[thread].store(0);
    perThread_[thread].push_back({start, NowMs(), ownMs, device, thread, command, name});
    return result;
  }

  // The start of the oldest call still running, or 0.
  std::int64_t OldestInFlight() const;

  // Calls that took longer than they are allowed, plus `slackMs`: at most
  // 20 lines. O(n log n) in the number of calls.
  std::vector<std::string> Overruns(std::int64_t slackMs, std::size_t* calls) const;

  // The record as text, one call a line, and back (to check a long run's
  // record again). Names read back live as long as the log.
  bool Write(std::FILE* file) const;
  bool Read(std::FILE* file);

 private:
  std::vector<std::vector<CallRecord>> perThread_;  // each written by its own thread
  std::vector<std::atomic<std::int64_t>> inFlight_;
  std::vector<std::string> names_;  // of records read back
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SOAK_CALL_LOG_H_
