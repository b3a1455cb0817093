// A few threads that start platform calls for callers that must not block (io threads).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace relay::apiclient {

// Runs posted tasks in order of posting on a fixed number of threads. Destruction runs the tasks
// already posted, then joins the threads.
class CallPool {
 public:
  explicit CallPool(std::size_t threads);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace relay::apiclient
