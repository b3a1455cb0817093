#include "data_relay/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "config/flags.h"
#include "logger/logger.h"

namespace relay::data_relay {

std::string FatalOutput(const Error& err) {
  if (const auto* fe = errs::As<config::FlagError>(err)) return fe->output();
  std::string out = err.text();
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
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
