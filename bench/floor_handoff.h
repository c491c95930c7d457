// SPDX-License-Identifier: MIT
// The design's floor between a reader thread and its consumer: the least any
// reader-thread design can do. The reader appends each transfer it received
// and bumps one futex word, waking the consumer only when it sleeps; the
// consumer takes everything appended so far and sleeps on the word when it
// found nothing. FutexCount is that word alone, for floors that hand over a
// count of arrivals (a reply, an acknowledgement) rather than bytes.
#ifndef KORLIN_BENCH_FLOOR_HANDOFF_H_
#define KORLIN_BENCH_FLOOR_HANDOFF_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korlin::bench {

// A count that one thread bumps and another waits on, through one futex word;
// a bump makes the futex call only while the waiter sleeps.
class FutexCount {
 public:
  std::uint32_t Value() const { return word_.load(); }
  void Bump() {
    word_.fetch_add(1);
    if (sleeping_.load() != 0) Futex(FUTEX_WAKE_PRIVATE, 1);
  }
  // Sleeps until the count is no longer `seen` (or a spurious wake-up).
  void WaitPast(std::uint32_t seen) {
    sleeping_.store(1);
    if (word_.load() == seen) Futex(FUTEX_WAIT_PRIVATE, seen);
    sleeping_.store(0);
  }
  // Waits until the count has reached `target` (counts that wrap excepted).
  void WaitUntil(std::uint32_t target) {
    for (std::uint32_t seen; (seen = word_.load()) < target;) WaitPast(seen);
  }

 private:
  long Futex(int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr,
                     nullptr, 0);
  }

  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> sleeping_{0};
};

class FloorHandoff {
 public:
  // Reader: hands over one transfer's bytes.
  void Put(const std::uint8_t* data, std::size_t size) {
    {
      std::lock_guard<std::mutex> hold(lock_);  // held for a copy; the two rarely meet
      bytes_.insert(bytes_.end(), data, data + size);
    }
    arrivals_.Bump();
  }
  // Reader: no more transfers; the consumer's Take returns 0 once drained.
  void Close() {
    closed_.store(true);
    arrivals_.Bump();
  }
  // Consumer: waits for bytes (or the close) and swaps them into `out`
  // (emptied first); returns their count, 0 once closed and drained.
  std::size_t Take(std::vector<std::uint8_t>& out) {
    out.clear();
    for (;;) {
      const std::uint32_t seen = arrivals_.Value();
      {
        std::lock_guard<std::mutex> hold(lock_);
        out.swap(bytes_);
      }
      if (!out.empty() || closed_.load()) return out.size();
      arrivals_.WaitPast(seen);
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::uint8_t> bytes_;
  FutexCount arrivals_;
  std::atomic<bool> closed_{false};
};

}  // namespace korlin::bench

#endif  // KORLIN_BENCH_FLOOR_HANDOFF_H_
