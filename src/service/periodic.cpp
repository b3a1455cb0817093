/*
 * Sends a session's cyclic and background data from the value cache. Each of the two coroutines
 * plans its runs once, at its start, then loops: it waits for data transfer, waits for the next
 * due time and calls send, which reads the values at that moment and splits them into frames. The
 * coroutines have a timer each but share the clock and stopped_. stop and both loops touch this
 * state without a lock, so they have to run on one strand.
 */
#include "service/periodic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "iec104/frames.h"
#include "logger/logger.h"
#include "service/answer.h"
#include "service/client.h"
#include "service/standard_link.h"
#include "service/station.h"

namespace relay::service {

namespace {
using iec104::Cot;
using iec104::TypeId;
using Duration = std::chrono::steady_clock::duration;

constexpr TypeId kCyclicTypes[] = {TypeId::M_ME_NA_1, TypeId::M_ME_NB_1, TypeId::M_ME_NC_1};
constexpr TypeId kBackgroundTypes[] = {TypeId::M_SP_NA_1, TypeId::M_DP_NA_1, TypeId::M_ME_NA_1, TypeId::M_ME_NB_1,
                                       TypeId::M_ME_NC_1};

std::vector<uint16_t> commonsOf(entity::RTUCacheData& tables) {
  std::vector<uint16_t> out;
  for (int64_t rtu : tables.Rtus()) {
    // The range is tested before the cast, which would otherwise wrap: 65537 would become address
    // 1. The global address names no single station and is left out too.
    if (rtu >= 0 && rtu < kGlobalCommonAddress) out.push_back(static_cast<uint16_t>(rtu));
  }
  return out;
}

// A point's own cycle, or none (zero).
Duration ownCycle(const entity::TagStruct& tag) {
  // NaN, infinity, zero and negative cycles all count as no cycle; a positive one below
  // kShortestCycle is raised to it.
  if (!std::isfinite(tag.Cycle) || tag.Cycle <= 0) return Duration::zero();
  const auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(tag.Cycle));
  return std::max<Duration>(d, kShortestCycle);
}

// The values of `run`'s points from the cache, in address order; one without a value is invalid.
std::vector<models::DeviceFloatValueItem> cachedValues(BoundPoints& bound, const PeriodicRun& run, const Reply& reply) {
  std::vector<models::DeviceFloatValueItem> out;
  auto type = bound.Find(run.common, +run.type);
  if (!type) return out;
  out.reserve(run.points.size());
  // Walks two ascending lists side by side, which works only while both stay in address order.
  // With 3, 5, 9 wanted and bound points 1, 3, 4, 5, it yields 3 and 5; 9 has no bound point and
  // gets no item at all, not even an invalid one.
  auto wanted = run.points.begin();
  std::optional<models::DeviceCacheData::Reader> read;
  uint32_t reading = UINT32_MAX;
  for (const auto& p : type->points) {
    while (wanted != run.points.end() && *wanted < p.addr) ++wanted;
    if (wanted == run.points.end()) break;
    if (*wanted != p.addr) continue;
    // Neighbouring points of one record share a reader. The old one is released before the next is
    // made, so at most one exists, and none outlives this function into a coroutine's wait.
    if (p.record != reading) {
      read.reset();
      read.emplace(*type->records[p.record]);
      reading = p.record;
    }
    auto r = (*read)(p.slot);
    if (!r) {
      out.push_back({p.addr, 0, true});
      continue;
    }
    bool fits = false;
    const double element = reply.element(run.type, r->Value, p.scale, fits);
    // A value the type cannot carry goes out as 0 and invalid, so it costs one point and not the
    // frame.
    out.push_back({p.addr, fits ? element : 0, !fits, r->NotTopical});
  }
  return out;
}
}  // namespace

std::vector<PeriodicRun> CyclicRuns(const StationParts& parts, const Reporting& reporting) {
  std::vector<PeriodicRun> runs;
  for (uint16_t common : commonsOf(*parts.tables)) {
    for (TypeId type : kCyclicTypes) {
      auto table = parts.tables->Find(common, +type);
      if (!table) continue;
      const Duration byType = reporting.cycle[static_cast<std::size_t>(Reporting::Slot(+type))];
      std::map<Duration, std::vector<int64_t>> byPeriod;
      for (const auto& [addr, tag] : table->GetTags()) {
        const Duration own = ownCycle(tag);
        // A point's own cycle wins over its type's: with 2 s of its own and 10 s for the type it
        // joins the 2 s run. With neither, it is in no cyclic run.
        const Duration period = own > Duration::zero() ? own : byType;
        if (period > Duration::zero()) byPeriod[period].push_back(addr);
      }
      for (auto& [period, points] : byPeriod) runs.push_back({common, type, period, std::move(points)});
    }
  }
  return runs;
}

std::vector<PeriodicRun> BackgroundRuns(const StationParts& parts) {
  std::vector<PeriodicRun> runs;
  for (uint16_t common : commonsOf(*parts.tables)) {
    for (TypeId type : kBackgroundTypes) {
      auto table = parts.tables->Find(common, +type);
      if (!table) continue;
      const std::size_t most = iec104::MaxMeasured(type);
      for (const auto& [addr, tag] : table->GetTags()) {
        // A run is closed when the address or type changes or it is full, so each fits one frame.
        // If a frame held 3 points, 7 of them would make runs of 3, 3 and 1.
        if (runs.empty() || runs.back().common != common || runs.back().type != type ||
            runs.back().points.size() == most) {
          runs.push_back({common, type, {}, {}});
        }
        runs.back().points.push_back(addr);
      }
    }
  }
  return runs;
}

PeriodicSender::PeriodicSender(const asio::any_io_executor& ex, const Reporting& reporting)
    : reporting_(reporting), clock_(reporting.clock ? reporting.clock : SteadyCycleClock()), ex_(ex) {}

void PeriodicSender::stop() {
  // The flag is what ends the loops; cancelling only cuts short a wait in progress. A timer is
  // null until its coroutine has found something to send.
  stopped_ = true;
  if (cyclicTimer_) cyclicTimer_->cancel();
  if (backgroundTimer_) backgroundTimer_->cancel();
}

asio::awaitable<bool> PeriodicSender::waitUntil(const std::shared_ptr<asio::steady_timer>& timer,
                                                CycleClock::TimePoint at) {
  while (!stopped_ && clock_->now() < at) co_await clock_->waitUntil(timer, at);
  co_return !stopped_;
}

asio::awaitable<void> PeriodicSender::send(StandardLink& link, const StationParts& parts, const PeriodicRun& run,
                                           Cot cause) {
  // Read once for the whole run: if sendI has to wait, later frames still carry the values of this
  // moment.
  const auto values = cachedValues(*parts.points, run, link);
  const auto priority = cause == Cot::Periodic ? StandardLink::Priority::Cyclic : StandardLink::Priority::Background;
  const std::size_t most = iec104::MaxMeasured(run.type);
  // A cyclic run may exceed one frame: 100 values at 40 a frame would go as 40, 40 and 20.
  for (std::size_t at = 0; at < values.size(); at += most) {
    const std::span<const models::DeviceFloatValueItem> chunk(values.data() + at, std::min(most, values.size() - at));
    co_await link.sendI(
        MeasuredAnswer(run.common, run.type, cause, MeasuredItems(chunk, iec104::kQualityNotTopical), 0), priority);
  }
}

asio::awaitable<void> PeriodicSender::runCyclic(std::shared_ptr<Client> session, StandardLink& link,
                                                const StationParts& parts) {
  auto runs = CyclicRuns(parts, reporting_);
  if (runs.empty()) co_return;
  cyclicTimer_ = std::make_shared<asio::steady_timer>(ex_);
  std::vector<CycleClock::TimePoint> next(runs.size());
  bool started = false;
  while (!stopped_ && !session->ended()) {
    if (!link.dataTransferStarted()) {
      // Forgetting the schedule makes every run start a full period afresh once data transfer is
      // started again.
      started = false;
      if (!co_await link.waitDataTransferStarted()) co_return;
      continue;
    }
    if (!started) {
      // Each run's first cycle ends one period after data transfer started.
      started = true;
      const auto now = clock_->now();
      for (std::size_t i = 0; i < runs.size(); ++i) next[i] = now + runs[i].period;
    }
    auto now = clock_->now();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (next[i] > now) continue;
      co_await send(link, parts, runs[i], Cot::Periodic);
      if (stopped_) co_return;
      // A cycle missed while the window was closed is not made up for.
      next[i] += runs[i].period;
      now = clock_->now();
      if (next[i] <= now) next[i] = now + runs[i].period;
    }
    const auto earliest = *std::min_element(next.begin(), next.end());
    // An early wake-up does no harm, as the loop tests the session, data transfer and due times
    // again.
    co_await clock_->waitUntil(cyclicTimer_, earliest);
  }
}

asio::awaitable<void> PeriodicSender::runBackground(std::shared_ptr<Client> session, StandardLink& link,
                                                    const StationParts& parts) {
  if (reporting_.backgroundScan <= Duration::zero()) co_return;
  const auto runs = BackgroundRuns(parts);
  // Besides saving a timer, this keeps the division below from dividing by zero.
  if (runs.empty()) co_return;
  backgroundTimer_ = std::make_shared<asio::steady_timer>(ex_);
  // One run after another at an even step, so that a period covers every point once.
  const Duration step = reporting_.backgroundScan / static_cast<Duration::rep>(runs.size());
  while (!stopped_ && !session->ended()) {
    if (!link.dataTransferStarted() && !co_await link.waitDataTransferStarted()) co_return;
    auto at = clock_->now();
    for (const auto& run : runs) {
      // Counted from the previous due time and not from now, so a slow send does not push back the
      // rest. A 60 s scan of 12 runs has a step of 5 s, with runs due at 5, 10 and so on up to 60
      // s.
      at += step;
      if (!co_await waitUntil(backgroundTimer_, at)) co_return;
      if (!link.dataTransferStarted()) break;  // the scan starts over once started again
      co_await send(link, parts, run, Cot::Background);
    }
  }
}

}  // namespace relay::service
