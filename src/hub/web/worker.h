// SPDX-License-Identifier: MIT
// A thread for what may not run on the network loop: channel controls,
// which wait for the adapter, and a recording's export. Jobs run one at a
// time in order; each one's completion is posted back to the loop.
#ifndef KORLIN_HUB_WEB_WORKER_H_
#define KORLIN_HUB_WEB_WORKER_H_

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korlin::hub::web {

class Worker {
 public:
  Worker(boost::asio::io_context& io, std::size_t capacity);
  ~Worker();  // Stop()
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // `job` on the worker, then `done` on the loop; false when `capacity`
  // jobs wait already (or it stopped).
  bool Run(std::function<void()> job, std::function<void()> done);
  // Finishes the running job, drops the others and joins.
  void Stop();

 private:
  void Loop();

  boost::asio::io_context& io_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs_;  // guarded by lock_
  bool stopping_ = false;                                                     // guarded by lock_
  std::thread thread_;
};

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_WORKER_H_
