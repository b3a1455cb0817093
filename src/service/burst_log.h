// Logs the first of a run of like events and counts the rest, so that a flood writes one line per
// burst instead of one per event. A burst ends after a quiet second. Not locked: the owner
// serialises its calls.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace relay::service
