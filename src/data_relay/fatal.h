// Ending the process on a start-up failure.
#pragma once

#include <string>

#include "base/error.h"

namespace relay::data_relay {

// Every start-up failure ends the process with this status.
inline constexpr int kStartupFailureStatus = 2;

// What a start-up failure writes to standard error: a flag error's own output (the usage, and
// the help line for a help request), otherwise the error's text, ending with a newline.
std::string FatalOutput(const Error& err);

// Writes FatalOutput(err) to standard error and ends the process with status 2 at once.
[[noreturn]] void Fatal(const Error& err);

}  // namespace relay::data_relay
