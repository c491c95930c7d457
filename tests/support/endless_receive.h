// SPDX-License-Identifier: MIT
// A receive on channel 1 of a device that waits without limit, asleep in its
// wait once this is made: only the library's notice of a loss of the device
// (or a close) ends it. A test that unplugs an adapter waits for that end to
// know that the library has seen the loss; a command that fails at once on
// the unplugged pipe may come before it.
#ifndef KORLIN_TESTS_SUPPORT_ENDLESS_RECEIVE_H_
#define KORLIN_TESTS_SUPPORT_ENDLESS_RECEIVE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "korlin.h"
#include "tests/support/asleep.h"

namespace korlin::test {

class EndlessReceive {
 public:
  explicit EndlessReceive(std::uint32_t device)
      : device_(device), thread_([this] {
          id_.store(ThisThreadId());
          CanFrame frame;
          result_.store(VCI_Receive(KORLIN_DEVICE_TYPE, device_, 1, &frame, 1, 0xFFFFFFFFu));
          ended_.store(true);
        }) {
    while (id_.load() == 0) std::this_thread::yield();
    asleep_ = AwaitAsleep(id_.load());
  }
  ~EndlessReceive() {
    if (!ended_.load()) VCI_CloseDevice(KORLIN_DEVICE_TYPE, device_);  // the test does not hang
    thread_.join();
  }
  EndlessReceive(const EndlessReceive&) = delete;
  EndlessReceive& operator=(const EndlessReceive&) = delete;

  // False when the wait had not begun after a while (a loss before it
  // would end nothing).
  bool asleep() const { return asleep_; }
  // True once the wait has ended with nothing received.
  bool Ended() const { return ended_.load() && result_.load() == 0; }
  // Ended(), within ten seconds.
  bool AwaitEnd() const {
    for (int i = 0; i < 5000 && !ended_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Ended();
  }

 private:
  const std::uint32_t device_;
  std::atomic<std::int64_t> id_{0};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint32_t> result_{1};
  bool asleep_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_ENDLESS_RECEIVE_H_
