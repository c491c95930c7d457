// SPDX-License-Identifier: MIT
// The fan-out's cyclic transmissions: one thread wakes each job when it is
// due and hands its frame to the job's channel, unless the job's previous
// frame still waits there (a period the bus cannot keep up with is skipped).
#ifndef KORLIN_HUB_FANOUT_CYCLIC_JOBS_H_
#define KORLIN_HUB_FANOUT_CYCLIC_JOBS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "hub/fanout/fanout.h"
#include "hub/fanout/served_channel.h"

namespace korlin::hub {

class CyclicJobs {
 public:
  // `send` queues a job's frame on its subscriber's channel; false when the
  // channel did not take it. Called from the jobs' thread, no lock held.
  using Send =
      std::function<bool(SubscriberId, const CanFrame&, const std::shared_ptr<JobTicket>&)>;
  explicit CyclicJobs(Send send);
  ~CyclicJobs();  // Stop()

  void Start();
  void Stop();

  // Replaces a job of the same subscriber and identifier; the first frame
  // goes at once. False for a new identifier of a subscriber that has
  // kMostJobs.
  bool Add(SubscriberId owner, const CyclicJob& settings);
  bool Update(SubscriberId owner, const CanFrame& frame);
  bool Delete(SubscriberId owner, std::uint32_t canId, bool isExtended);
  void DeleteAll(SubscriberId owner);

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<SubscriberId, std::uint32_t>;  // owner, identifier with the extended bit
  struct Job {
    CyclicJob settings;
    std::uint64_t sent = 0;
    Clock::time_point due;
    std::shared_ptr<JobTicket> ticket = std::make_shared<JobTicket>();
  };
  static Key KeyOf(SubscriberId owner, std::uint32_t canId, bool isExtended);
  void Run();

  const Send send_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<Key, Job> jobs_;  // guarded by lock_
  bool stopping_ = false;    // guarded by lock_
  std::thread thread_;
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_CYCLIC_JOBS_H_
