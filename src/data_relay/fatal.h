// Ending the process on a start-up failure.
#pragma once

#include <string>

#include "base/error.h"

namespace relay::data_relay {

// A start-up failure ends the process with this status: the configuration cannot work, and
// starting again will not help (the systemd unit does not).
inline constexpr int kStartupFailureStatus = 2;
// ... or with this one (EX_TEMPFAIL of sysexits.h) when a neighbour (etcd, the broker) did not
// answer within `startup.timeout`: starting again later may well succeed (the unit does).
inline constexpr int kNeighbourAwayStatus = 75;

// The status for a start-up failure `err`: kNeighbourAwayStatus when it is an UnreachableError
// (or has one among its causes), else kStartupFailureStatus.
int StartupFailureStatus(const Error& err);

// What a start-up failure writes to standard error: a flag error's own output (the usage, and
// the help line for a help request), otherwise the error's text, ending with a newline.
std::string FatalOutput(const Error& err);

// The local time as the lines written straight to standard error begin ("2026/12/17 02:50:00").
std::string LocalTimeText();

// Ends the process with `status` once the log sink has taken every queued record, or once it has
// had 3 s to do so: a sink that takes nothing (a pipe nobody reads) cannot hold the stop. Records
// left unwritten are then counted on standard error ("日志输出阻塞, 停止时未写出的记录:
// 数量=N, 退出状态=S"), followed by `stopLine` when given, as far as standard error takes them
// without waiting. Library threads may still run: no static destructors.
[[noreturn]] void ExitFlushed(int status, const std::string& stopLine = {});

// Writes FatalOutput(err) to standard error and ends the process at once with
// StartupFailureStatus(err).
[[noreturn]] void Fatal(const Error& err);

}  // namespace relay::data_relay
