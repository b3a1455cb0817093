// Test helper: a Handler that records what it receives and lets a test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace relay::mq::testing {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      // Notified under the lock: once a waiter has seen the message, this call no longer
      // touches the inbox, which the test may then destroy.
      std::lock_guard lk(mu_);
      got_.push_back(Received{topic, parts, payload});
      cv_.notify_all();
    };
  }
  // Waits until at least `n` messages arrived, at most `bound`.
  bool WaitSize(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return got_.size() >= n; });
  }
  std::vector<Received> Messages() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

}  // namespace relay::mq::testing
