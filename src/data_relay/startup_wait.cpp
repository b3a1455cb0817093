/*
 * Retries a start-up step while its neighbour is away, until a shared deadline passes. Begin sets
 * that deadline for the Until calls that follow, so time spent in one step is gone for the next.
 * Until runs the attempt, lets NeighbourAway sort its error into retry or final, and pauses
 * through the injected function or the signal wait.
 */
#include "data_relay/startup_wait.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/format.h"
#include "data_relay/fatal.h"
#include "etcd/client.h"
#include "logger/logger.h"

namespace relay::data_relay {

namespace {

constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kMaxPause = std::chrono::seconds(30);

std::string seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// Waits for the stop signals (blocked in every thread since the start); a stop during start-up
// ends the process at once, as nothing has been built that needs an orderly stop.
bool pauseForSignals(std::chrono::nanoseconds d) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds and the remainder in nanoseconds: 2.5 s gives 2 and 500000000.
  timespec ts{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
  int sig = sigtimedwait(&set, nullptr, &ts);
  // A time-out and an interrupted wait both return -1 and count as a finished pause; an
  // interruption only brings the next attempt forward.
  if (sig <= 0) return true;
  const std::string line = Format("启动等待中收到信号, 退出: 信号=%d", sig);
  logger::Infof("%s", line);
  ExitFlushed(0, line);
}

}  // namespace

bool NeighbourAway(const Error& err) {
  if (errs::IsUnreachable(err)) return true;
  if (const auto* s = errs::As<etcd::StatusError>(err)) {
    return s->code() == ::grpc::StatusCode::UNAVAILABLE || s->code() == ::grpc::StatusCode::DEADLINE_EXCEEDED;
  }
  return false;
}

etcd::Config BoundedDial(etcd::Config c, std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds(0)) return c;
  // The cast drops fractions: 5.9 s gives 5, and 300 ms gives 0, which is raised to 1 because a
  // DialTimeout of 0 counts as unbounded below.
  const int64_t secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  if (c.DialTimeout <= 0 || c.DialTimeout > secs) c.DialTimeout = secs;
  return c;
}

StartupWait::StartupWait(Pause pause) : bound_(0), deadline_(Clock::now()), pause_(std::move(pause)) {}

void StartupWait::Begin(std::chrono::nanoseconds bound) {
  begun_ = true;
  bound_ = bound;
  deadline_ = Clock::now() + bound;
}

// Zero before Begin, as the constructor sets the deadline to its own time.
std::chrono::nanoseconds StartupWait::Left() const {
  return std::max<std::chrono::nanoseconds>(deadline_ - Clock::now(), std::chrono::nanoseconds(0));
}

Error StartupWait::Until(const std::string& what, const std::function<Error(std::chrono::nanoseconds left)>& attempt) {
  const auto started = Clock::now();
  std::chrono::nanoseconds pause = kFirstPause;
  for (int attempts = 1;; ++attempts) {
    Error err = attempt(Left());
    if (!err) {
      if (attempts > 1) {
        logger::Infof("启动等待: %s已应答, 等待=%s, 尝试次数=%d", what, seconds(Clock::now() - started), attempts);
      }
      return {};
    }
    if (!NeighbourAway(err)) return err;
    // No wait begun: the one attempt's error as it is, told apart as a neighbour away.
    if (!begun_) return errs::IsUnreachable(err) ? err : errs::Unreachable(err.text(), err);
    // Read again because the attempt itself used up time.
    const auto left = Left();
    if (left <= std::chrono::nanoseconds(0)) {
      return errs::Unreachable(
          Format("启动等待超时: %s在%s内未应答 (startup.timeout): %s", what, seconds(bound_), err.text()), err);
    }
    if (attempts == 1) {
      logger::Warnf("启动等待: %s未应答, 重试至多%s: %v", what, seconds(left), err);
    } else {
      logger::Debugf("启动等待: %s未应答, 尝试次数=%d: %v", what, attempts, err);
    }
    // Cut to the time left, so one more attempt follows at the deadline: with a 30 s bound and
    // instant failures the pauses are 1, 2, 4, 8 and 15 s, not 16.
    const auto wait = std::min(pause, left);
    if (!(pause_ ? pause_(wait) : pauseForSignals(wait))) return errs::New("启动中止");
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxPause);
  }
}

}  // namespace relay::data_relay
