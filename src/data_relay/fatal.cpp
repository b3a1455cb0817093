/*
 * Ends the process through _exit, which skips static destructors and stdio flushing, so each path
 * first flushes what it needs. ExitFlushed limits its wait for the log and reports what was lost;
 * Fatal prints the error and derives the status from its cause.
 */
#include "data_relay/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/format.h"
#include "config/flags.h"
#include "logger/logger.h"

namespace relay::data_relay {

std::string FatalOutput(const Error& err) {
  if (const auto* fe = errs::As<config::FlagError>(err)) return fe->output();
  std::string out = err.text();
  // The empty check comes first because back() needs at least one character.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

namespace {

constexpr auto kStopFlushBound = std::chrono::seconds(3);
constexpr auto kStderrBound = std::chrono::milliseconds(500);

}  // namespace

void ExitFlushed(int status, const std::string& stopLine) {
  const uint64_t unwritten = logger::FlushWithin(kStopFlushBound);
  // fflush could block on a stalled output, so this branch uses bounded writes only. With a stop
  // line the bounds add up to 3 + 0.5 + 0.5 = 4 s.
  if (unwritten > 0) {
    logger::WriteStderrWithin(
        Format("%s ERROR 日志输出阻塞, 停止时未写出的记录: 数量=%d, 退出状态=%d\n", LocalTimeText(), unwritten, status),
        kStderrBound);
    if (!stopLine.empty()) logger::WriteStderrWithin(LocalTimeText() + " INFO " + stopLine + "\n", kStderrBound);
  } else {
    // Nothing is stalled: what the standard streams buffer can go out too.
    std::fflush(nullptr);
  }
  ::_exit(status);
}

int StartupFailureStatus(const Error& err) {
  return errs::IsUnreachable(err) ? kNeighbourAwayStatus : kStartupFailureStatus;
}

void Fatal(const Error& err) {
  const std::string out = FatalOutput(err);
  logger::Flush();
  std::cout.flush();
  std::fflush(stdout);
  std::size_t off = 0;
  // write may take only a part: if 60 of 100 octets go out, the next round offers the remaining
  // 40. Any error ends the loop, since the process is ending anyway.
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Library threads (gRPC, queue clients) may be running: end at once, as a failed start-up
  // leaves nothing worth cleaning up.
  ::_exit(StartupFailureStatus(err));
}

}  // namespace relay::data_relay
