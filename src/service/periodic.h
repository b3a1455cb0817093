// The transmissions a session of the standard profile makes by itself at a period, while data
// transfer is started: cyclic data (cause 1), the measured values of the points with a cycle at
// their period, and the background scan (cause 2), every monitored point once per period, spread
// evenly over it. Both are sent without time tag, from the live value cache (a point without a
// value goes out invalid), and below spontaneous data in priority (StandardLink::Priority).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "iec104/types.h"
#include "service/cycle_clock.h"
#include "service/station_options.h"

namespace relay::service {

class Client;
class StandardLink;
struct StationParts;

// Points of one common address and type sent together, in address order.
struct PeriodicRun {
  uint16_t common = 0;
  iec104::TypeId type = iec104::TypeId::M_ME_NA_1;
  std::chrono::steady_clock::duration period{};  // cyclic runs only
  std::vector<int64_t> points;                   // point numbers, ascending
};

// The cyclic runs of `parts`' tables: one per common address, measured type and period, the
// period a point's own "cycle" or its type's in `reporting`.
std::vector<PeriodicRun> CyclicRuns(const StationParts& parts, const Reporting& reporting);
// The background scan of `parts`' tables: every monitored point (types 1, 3, 9, 11, 13) in runs
// of what one frame holds, by common address and type.
std::vector<PeriodicRun> BackgroundRuns(const StationParts& parts);

class PeriodicSender {
 public:
  PeriodicSender(const asio::any_io_executor& ex, const Reporting& reporting);

  // Each sends until the session ends; `session` keeps it alive meanwhile. Both return at once
  // when there is nothing to send.
  asio::awaitable<void> runCyclic(std::shared_ptr<Client> session, StandardLink& link, const StationParts& parts);
  asio::awaitable<void> runBackground(std::shared_ptr<Client> session, StandardLink& link, const StationParts& parts);
  // The session is ending: both wake and stop.
  void stop();

 private:
  // Waits until the clock reaches `at`; false when the session ends first.
  asio::awaitable<bool> waitUntil(const std::shared_ptr<asio::steady_timer>& timer, CycleClock::TimePoint at);
  asio::awaitable<void> send(StandardLink& link, const StationParts& parts, const PeriodicRun& run, iec104::Cot cause);

  Reporting reporting_;
  std::shared_ptr<CycleClock> clock_;
  asio::any_io_executor ex_;
  // Made when there is something to send: a session without periodic data carries none.
  std::shared_ptr<asio::steady_timer> cyclicTimer_;
  std::shared_ptr<asio::steady_timer> backgroundTimer_;
  bool stopped_ = false;
};

}  // namespace relay::service
