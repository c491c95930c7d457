// SPDX-License-Identifier: MIT
// A HostLink that keeps what the model sends, for driving the device model
// directly. Send can be held at a gate to play a host that does not read.
#ifndef KORLIN_TESTS_SIM_RECORDING_LINK_H_
#define KORLIN_TESTS_SIM_RECORDING_LINK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/host_link.h"

namespace korlin::sim {

class RecordingLink final : public HostLink {
 public:
  using Bytes = std::vector<std::uint8_t>;

  bool Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) override {
    std::unique_lock lock(mutex_);
    ++sending_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --sending_;
    (pipe == PipeRole::kResponses ? responses_ : framesIn_).emplace_back(data, data + size);
    changed_.notify_all();
    return true;
  }
  void Unplug() override {
    std::lock_guard lock(mutex_);
    ++unplugs;
  }
  void Replug() override {
    std::lock_guard lock(mutex_);
    ++replugs;
  }

  // The next message on the pipe, waiting up to `timeout`.
  std::optional<Bytes> Next(PipeRole pipe,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::unique_lock lock(mutex_);
    auto& q = pipe == PipeRole::kResponses ? responses_ : framesIn_;
    if (!changed_.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
    Bytes b = std::move(q.front());
    q.pop_front();
    return b;
  }
  // The 19-byte frames of the next transfers, until `count` are in or time runs out.
  std::vector<Bytes> Frames(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto t = Next(PipeRole::kFramesIn, left.count() > 0 ? left : std::chrono::milliseconds(0));
      if (!t) break;
      for (std::size_t i = 0; i + 19 <= t->size(); i += 19)
        out.emplace_back(t->begin() + i, t->begin() + i + 19);
    }
    return out;
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a Send is waiting at the gate.
  bool WaitSending() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return sending_ > 0; });
  }

  int unplugs = 0;
  int replugs = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> responses_, framesIn_;
  bool held_ = false;
  int sending_ = 0;
};

}  // namespace korlin::sim

#endif  // KORLIN_TESTS_SIM_RECORDING_LINK_H_
