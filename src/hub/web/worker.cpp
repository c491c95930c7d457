// SPDX-License-Identifier: MIT

#include "hub/web/worker.h"

#include <boost/asio/post.hpp>

namespace korlin::hub::web {

Worker::Worker(boost::asio::io_context& io, std::size_t capacity)
    : io_(io), capacity_(capacity), thread_([this] { Loop(); }) {}

Worker::~Worker() { Stop(); }

bool Worker::Run(std::function<void()> job, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.emplace_back(std::move(job), std::move(done));
  }
  ready_.notify_one();
  return true;
}

void Worker::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Worker::Loop() {
  for (;;) {
    std::pair<std::function<void()>, std::function<void()>> next;
    {
      std::unique_lock<std::mutex> lock(lock_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    next.first();
    boost::asio::post(io_, std::move(next.second));
  }
}

}  // namespace korlin::hub::web
