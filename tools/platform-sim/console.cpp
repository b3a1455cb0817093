/*
 * Writes whole lines to standard output under one mutex, so output from different threads does not
 * interleave, and appends commands to a file when a path is set.
 */
#include "console.h"

#include <cstdio>
#include <fstream>

namespace relay::sim {

void Console::Line(const std::string& text) {
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Console::Command(const std::string& json) {
  std::lock_guard lock(mu_);
  const std::string line = "command: " + json + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (commandsPath_.empty()) return;
  // Opened anew for each command, so a file removed in between is created again.
  std::ofstream out(commandsPath_, std::ios::app);
  out << json << '\n';
  out.flush();
  if (!out) std::fprintf(stderr, "platform-sim: cannot append to %s\n", commandsPath_.c_str());
}

}  // namespace relay::sim
