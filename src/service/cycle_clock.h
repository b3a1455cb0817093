// The clock of a session's periodic transmissions (cyclic data, background scan): the steady
// clock in service, a clock that tests move by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace relay::service {

class CycleClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~CycleClock() = default;
  virtual TimePoint now() const = 0;
  // Resumes once the clock reaches `at`, or earlier when `timer` is cancelled (the session
  // ends); the caller tests again what it waits for. Call on the timer's executor.
  virtual asio::awaitable<void> waitUntil(std::shared_ptr<asio::steady_timer> timer, TimePoint at) = 0;
};

// The steady clock.
std::shared_ptr<CycleClock> SteadyCycleClock();

// A clock that stands still until advance() moves it; waiters due then resume.
class ManualCycleClock : public CycleClock {
 public:
  TimePoint now() const override;
  asio::awaitable<void> waitUntil(std::shared_ptr<asio::steady_timer> timer, TimePoint at) override;
  // Any thread: moves the clock on by `d` and wakes the waiters that are due.
  void advance(std::chrono::steady_clock::duration d);
  // Waiters now registered (sessions waiting for their next period).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::weak_ptr<asio::steady_timer> timer;
    TimePoint at;
  };
  mutable std::mutex lock_;
  TimePoint now_ = std::chrono::steady_clock::now();
  std::vector<Waiter> waiters_;
};

}  // namespace relay::service
