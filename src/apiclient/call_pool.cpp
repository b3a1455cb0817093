/*
 * Runs posted tasks on worker threads that share one queue under a mutex, and drains it before
 * shutdown.
 */
#include "apiclient/call_pool.h"

namespace relay::apiclient {

CallPool::CallPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CallPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void CallPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ is set, so a worker leaves only once no task is
      // waiting.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run outside the lock, so tasks can overlap and may call Post themselves.
    task();
  }
}

}  // namespace relay::apiclient
