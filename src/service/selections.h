// The selections of select-before-operate, shared by every session of the service: which
// connection has selected which command point, with which command, until when.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace relay::service {

class Selections {
 public:
  using Clock = std::chrono::steady_clock;

  // A command point: common address, command type without time tag, point number.
  using Point = std::tuple<uint16_t, int64_t, int64_t>;

  struct Selection {
    uint64_t owner = 0;            // the connection that selected (NewOwner)
    uint8_t type = 0;              // the type identification as received (a tagged select is another type)
    std::vector<uint8_t> command;  // the element, S/E cleared and time tag left out
    bool test = false;             // selected by a test command (T): only a test execute matches
    Clock::time_point expires;
  };

  explicit Selections(Clock::duration timeout = std::chrono::seconds(10)) : timeout_(timeout) {}

  // A number that names one connection for as long as the process runs.
  static uint64_t NewOwner();

  enum class SelectResult : uint8_t { Selected, HeldByOther };
  // Reserves `point` for `owner` with `type` and `command` for the timeout; a selection of the
  // same owner is replaced, a live one of another owner refuses.
  SelectResult select(const Point& point, uint64_t owner, uint8_t type, std::vector<uint8_t> command, bool test,
                      Clock::time_point now = Clock::now());

  // The live selection of `point`, ended and handed out when it is `owner`'s; a live selection of
  // another owner is left in place and reported in `heldByOther`.
  std::optional<Selection> take(const Point& point, uint64_t owner, bool& heldByOther,
                                Clock::time_point now = Clock::now());

  // Whether a live selection of another owner than `owner` holds `point`.
  bool heldByOther(const Point& point, uint64_t owner, Clock::time_point now = Clock::now());

  // Ends every selection of `owner` (its connection has ended).
  void releaseAll(uint64_t owner);

  std::size_t size();
  Clock::duration timeout() const { return timeout_; }

 private:
  // Drops the selection of `point` when it has expired; the caller holds the lock.
  void expire(const Point& point, Clock::time_point now);

  const Clock::duration timeout_;
  std::mutex mu_;
  std::map<Point, Selection> held_;
};

}  // namespace relay::service
