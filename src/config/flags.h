// Command-line flags: long options with one text value each.
//
// Accepted forms: "--name value" and "--name=value". "--help" and "-h" ask for the usage; "--"
// ends the options; arguments that do not start with "-" are kept as positional arguments.
// Every other form (unknown names, one-dash options, a flag without its value) is an error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relay::config {

// A parse that must end the process: the message, and everything to print before exiting with
// `ExitStatus` (the usage, and for a help request the line saying so).
class FlagError : public ErrorValue {
 public:
  static constexpr int ExitStatus = 2;
  FlagError(std::string message, std::string output, bool help)
      : message_(std::move(message)), output_(std::move(output)), help_(help) {}
  std::string text() const override { return message_; }
  // What the process writes to standard error before it ends.
  const std::string& output() const { return output_; }
  bool helpRequested() const { return help_; }

 private:
  std::string message_;
  std::string output_;
  bool help_;
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a text flag. Declaring a name twice replaces the earlier declaration.
  void String(std::string name, std::string defaultValue, std::string help);

  // Parses the arguments after the program name. Fails with a FlagError.
  Error Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one line per flag, sorted by name, with its help and default.
  std::string Usage() const;

  struct Flag {
    std::string name;
    std::string defaultValue;
    std::string help;
    std::string value;
    bool changed = false;
  };
  // Declared flags by name.
  const std::map<std::string, Flag>& flags() const { return flags_; }
  const Flag* Lookup(std::string_view name) const;
  const std::vector<std::string>& Args() const { return positional_; }

 private:
  Error fail(std::string message) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
};

}  // namespace relay::config
