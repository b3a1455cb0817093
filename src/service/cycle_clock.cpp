/*
 * Lets a session sleep on its own timer until a clock reaches a time point. The steady clock arms
 * the timer for that time; the manual one parks it at the maximum expiry and lists it in waiters_,
 * and advance() wakes it by cancelling.
 */
#include "service/cycle_clock.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace relay::service {

namespace {
// With as_tuple a cancelled wait returns its error code instead of throwing, so a cancel is an
// ordinary wake-up.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class SteadyClock : public CycleClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> waitUntil(std::shared_ptr<asio::steady_timer> timer, TimePoint at) override {
    timer->expires_at(at);
    co_await timer->async_wait(kTuple);
  }
};
}  // namespace

std::shared_ptr<CycleClock> SteadyCycleClock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

CycleClock::TimePoint ManualCycleClock::now() const {
  std::lock_guard g(lock_);
  return now_;
}

asio::awaitable<void> ManualCycleClock::waitUntil(std::shared_ptr<asio::steady_timer> timer, TimePoint at) {
  {
    std::lock_guard g(lock_);
    if (now_ >= at) co_return;
    // The wait starts before any cancel that advance() posts to the timer's executor can run.
    timer->expires_at(TimePoint::max());
    waiters_.push_back({timer, at});
  }
  co_await timer->async_wait(kTuple);
}

void ManualCycleClock::advance(std::chrono::steady_clock::duration d) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard g(lock_);
    now_ += d;
    std::erase_if(waiters_, [&](const Waiter& w) {
      auto t = w.timer.lock();
      // The timer no longer exists, so its entry is dropped with nothing to wake.
      if (!t) return true;
      if (w.at > now_) return false;
      due.push_back(std::move(t));
      return true;
    });
  }
  // A timer is not thread-safe, so the cancel is posted to its executor; the captured pointer
  // keeps the timer alive until then.
  for (auto& t : due) asio::post(t->get_executor(), [t] { t->cancel(); });
}

std::size_t ManualCycleClock::waiting() const {
  std::lock_guard g(lock_);
  return waiters_.size();
}

}  // namespace relay::service
