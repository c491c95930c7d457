// SPDX-License-Identifier: MIT

#include "hub/fanout/cyclic_jobs.h"

#include <iterator>
#include <limits>
#include <vector>

namespace korlin::hub {

// Keeps the cyclic jobs in an ordered map and sends their frames from one thread, which sleeps
// until the earliest due time. Other threads change the map under the lock; Add also wakes the
// thread, since a new job is due at once. Each pass copies the due frames under the lock and sends
// them after releasing it.
CyclicJobs::CyclicJobs(Send send) : send_(std::move(send)) {}

CyclicJobs::~CyclicJobs() { Stop(); }

void CyclicJobs::Start() {
  thread_ = std::thread([this] { Run(); });
}

void CyclicJobs::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Bit 31 keeps the two formats apart: standard 0x123 stays 0x123, extended 0x123 becomes
// 0x80000123. With the owner first, one subscriber's jobs lie together in the map, which Add
// relies on to count them.
CyclicJobs::Key CyclicJobs::KeyOf(SubscriberId owner, std::uint32_t canId, bool isExtended) {
  return {owner, (canId & 0x1FFFFFFF) | (isExtended ? 0x80000000u : 0)};
}

bool CyclicJobs::Add(SubscriberId owner, const CyclicJob& settings) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    const Key key = KeyOf(owner, settings.frame.canId, settings.frame.isExtended != 0);
    if (jobs_.find(key) == jobs_.end()) {
      const auto first = jobs_.lower_bound({owner, 0});
      const auto end = jobs_.upper_bound({owner, std::numeric_limits<std::uint32_t>::max()});
      if (static_cast<std::size_t>(std::distance(first, end)) >= kMostJobs) return false;
    }
    // A replaced job starts over with a new ticket, so an old frame still waiting does not hold
    // back the first new one.
    Job job;
    job.settings = settings;
    job.due = Clock::now();
    jobs_[key] = std::move(job);
  }
  changed_.notify_all();
  return true;
}

bool CyclicJobs::Update(SubscriberId owner, const CanFrame& frame) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = jobs_.find(KeyOf(owner, frame.canId, frame.isExtended != 0));
  if (it == jobs_.end()) return false;
  it->second.settings.frame = frame;
  return true;
}

bool CyclicJobs::Delete(SubscriberId owner, std::uint32_t canId, bool isExtended) {
  std::lock_guard<std::mutex> lock(lock_);
  return jobs_.erase(KeyOf(owner, canId, isExtended)) > 0;
}

void CyclicJobs::DeleteAll(SubscriberId owner) {
  std::lock_guard<std::mutex> lock(lock_);
  std::erase_if(jobs_, [owner](const auto& entry) { return entry.first.first == owner; });
}

void CyclicJobs::Run() {
  struct Due {
    SubscriberId owner;
    CanFrame frame;
    std::shared_ptr<JobTicket> ticket;
  };
  std::vector<Due> due;
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    due.clear();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& job = it->second;
      if (job.due <= now) {
        // A frame still waiting from the last period: this one is skipped.
        if (!job.ticket->waiting.exchange(true)) {
          due.push_back({it->first.first, job.settings.frame, job.ticket});
          ++job.sent;
        }
        if (job.settings.count != 0 && job.sent >= job.settings.count) {
          it = jobs_.erase(it);
          continue;
        }
        // Adding to the old due time avoids drift: with a 10 ms period, due at 100 and woken at
        // 103, the next is 110. Woken at 135, 110 has passed, so the next is 145, without a burst.
        job.due += std::chrono::microseconds(job.settings.periodMicros);
        // Fallen behind (a busy machine): the next period starts now.
        if (job.due <= now) job.due = now + std::chrono::microseconds(job.settings.periodMicros);
      }
      if (job.due < next) next = job.due;
      ++it;
    }
    if (!due.empty()) {
      lock.unlock();
      for (const Due& d : due) {
        // Nothing was queued, so the mark is cleared here; left set, it would make the job skip
        // every later period.
        if (!send_(d.owner, d.frame, d.ticket)) d.ticket->waiting.store(false);
      }
      lock.lock();
      // Jobs may have changed while the lock was released, so the map is scanned again before
      // sleeping.
      continue;
    }
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace korlin::hub
