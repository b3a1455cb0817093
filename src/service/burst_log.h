// Logs the first of a run of like events and counts the rest, so that a flood writes one line per
// burst instead of one per event. A burst ends after a quiet second. Not locked: the owner
// serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace relay::service {

class BurstLog {
 public:
  // Records one event; true when it opens a burst (and should be logged). Opening a burst puts
  // the number of events the previous burst left unlogged in `*unlogged` when given.
  bool first(uint64_t* unlogged = nullptr) {
    const auto now = std::chrono::steady_clock::now();
    const bool opens = last_ == std::chrono::steady_clock::time_point{} || now - last_ >= kQuiet;
    last_ = now;
    if (!opens) {
      ++suppressed_;
      return false;
    }
    if (unlogged) *unlogged = suppressed_;
    suppressed_ = 0;
    return true;
  }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point last_{};
  uint64_t suppressed_ = 0;
};

// Logs the first `logged` events of a burst (events less than a second apart) and counts the
// rest; the count is due when the next burst opens, or every 10 s while one lasts. Not locked:
// the owner serialises its calls.
class BurstCounter {
 public:
  explicit BurstCounter(int logged) : logged_(logged) {}

  // Records one event: true when it is to be logged. `unlogged` gets the events left unlogged
  // that are due to be reported now (0 for none).
  bool record(uint64_t& unlogged) {
    const auto now = std::chrono::steady_clock::now();
    unlogged = 0;
    if (now - last_ >= kQuiet) {
      unlogged = std::exchange(quiet_, 0);
      inBurst_ = 0;
    } else if (quiet_ > 0 && now - quietSince_ >= kReport) {
      unlogged = std::exchange(quiet_, 0);
    }
    last_ = now;
    if (++inBurst_ <= logged_) return true;
    if (quiet_++ == 0) quietSince_ = now;
    return false;
  }
  // The events left unlogged and not yet reported (for a last report).
  uint64_t takeUnlogged() { return std::exchange(quiet_, 0); }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(1);
  static constexpr auto kReport = std::chrono::seconds(10);
  int logged_;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::steady_clock::time_point quietSince_{};
  int inBurst_ = 0;
  uint64_t quiet_ = 0;
};

}  // namespace relay::service
