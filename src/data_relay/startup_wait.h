// Start-up's waits for its neighbours: etcd and the broker may come up after the gateway (a
// whole site powered on at once). A step that fails because a neighbour did not answer is tried
// again after a pause, 1 s and then doubling up to 30 s, until `startup.timeout` has passed since
// the first attempt; any other failure ends start-up at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "etcd/config.h"

namespace relay::data_relay {

// Whether `err` says that a neighbour could not be reached or did not answer in time (an
// UnreachableError in its chain, or an etcd call that failed as unavailable or past its
// deadline), as opposed to one that answered with a refusal.
bool NeighbourAway(const Error& err);

// `c` with its dial time-out cut to `left` (whole seconds, at least 1) when `left` is shorter;
// unchanged when `left` is zero (no wait begun).
etcd::Config BoundedDial(etcd::Config c, std::chrono::nanoseconds left);

class StartupWait {
 public:
  using Clock = std::chrono::steady_clock;
  // Pauses for the given time; false when the process was asked to stop meanwhile.
  using Pause = std::function<bool(std::chrono::nanoseconds)>;

  // `pause`: empty waits for the stop signals (SIGINT, SIGTERM, blocked by then) and ends the
  // process with status 0 when one arrives; a pause that returns false makes Until fail with
  // "启动中止".
  explicit StartupWait(Pause pause = {});

  // How long all steps together may wait, counted from now (the bound is known only once the
  // local configuration has been read). Until it is called, every step has one attempt, and an
  // error of a neighbour away comes back with its text unchanged, as an UnreachableError.
  void Begin(std::chrono::nanoseconds bound);

  // Runs `attempt` with the time left until it succeeds, fails otherwise than with a neighbour
  // away, or the time is over. `what` names the neighbour in the log lines: the first failure
  // is a warning ("启动等待: %s未应答, 重试至多%s: %v"), later ones debug records, and an answer
  // after failures an info record ("启动等待: %s已应答, 等待=%s, 尝试次数=%d"). When the time is
  // over: an UnreachableError "启动等待超时: %s在%s内未应答 (startup.timeout): %w".
  Error Until(const std::string& what, const std::function<Error(std::chrono::nanoseconds left)>& attempt);

  // Time left, never negative.
  std::chrono::nanoseconds Left() const;

 private:
  bool begun_ = false;
  std::chrono::nanoseconds bound_;
  Clock::time_point deadline_;
  Pause pause_;
};

}  // namespace relay::data_relay
