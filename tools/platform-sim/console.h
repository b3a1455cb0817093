// Line output of the simulator: standard output (flushed per line, so a test reading the log
// file sees each line at once) and the optional commands file.
#pragma once

#include <mutex>
#include <string>

namespace relay::sim {

class Console {
 public:
  explicit Console(std::string commandsPath = "") : commandsPath_(std::move(commandsPath)) {}

  // Prints one line. Safe from any thread.
  void Line(const std::string& text);
  // Prints "command: <json>" and appends <json> as one line to the commands file, if any.
  void Command(const std::string& json);

 private:
  std::mutex mu_;
  std::string commandsPath_;
};

}  // namespace relay::sim
