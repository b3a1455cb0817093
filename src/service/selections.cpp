/*
 * Keeps at most one selection per command point in a map that all sessions share under one mutex.
 * Expiry is lazy: no timer runs, and a stale entry stays until a call for its point or its owner's
 * release removes it.
 */
#include "service/selections.h"

#include <atomic>

namespace relay::service {

uint64_t Selections::NewOwner() {
  // Counting from 1 leaves 0, a Selection's default owner, unused; only uniqueness matters, so
  // relaxed order is enough.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Selections::expire(const Point& point, Clock::time_point now) {
  auto it = held_.find(point);
  // The end is exclusive: selected at 0 s with a 10 s timeout, a point is free at exactly 10 s.
  if (it != held_.end() && it->second.expires <= now) held_.erase(it);
}

Selections::SelectResult Selections::select(const Point& point, uint64_t owner, uint8_t type,
                                            std::vector<uint8_t> command, bool test, Clock::time_point now) {
  std::lock_guard g(mu_);
  expire(point, now);
  auto it = held_.find(point);
  if (it != held_.end() && it->second.owner != owner) return SelectResult::HeldByOther;
  // Selecting again also restarts the owner's timeout.
  held_[point] = Selection{owner, type, std::move(command), test, now + timeout_};
  return SelectResult::Selected;
}

std::optional<Selections::Selection> Selections::take(const Point& point, uint64_t owner, bool& heldByOther,
                                                      Clock::time_point now) {
  std::lock_guard g(mu_);
  heldByOther = false;
  expire(point, now);
  auto it = held_.find(point);
  if (it == held_.end()) return std::nullopt;
  if (it->second.owner != owner) {
    heldByOther = true;
    return std::nullopt;
  }
  // Moved out first, because the erase destroys the entry.
  Selection s = std::move(it->second);
  held_.erase(it);
  return s;
}

bool Selections::heldByOther(const Point& point, uint64_t owner, Clock::time_point now) {
  std::lock_guard g(mu_);
  expire(point, now);
  auto it = held_.find(point);
  return it != held_.end() && it->second.owner != owner;
}

void Selections::releaseAll(uint64_t owner) {
  std::lock_guard g(mu_);
  std::erase_if(held_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

std::size_t Selections::size() {
  std::lock_guard g(mu_);
  // Expired selections not yet dropped are counted too.
  return held_.size();
}

}  // namespace relay::service
