// The process's limit of open descriptors: every IEC 104 session holds one, so the soft limit
// (often 1024) and not memory would bound the number of masters.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace relay::data_relay {

struct FileLimit {
  uint64_t before = 0;  // soft limit found at the call
  uint64_t soft = 0;    // soft limit after the call
  uint64_t hard = 0;    // hard limit (fs.nr_open stands in for "unlimited")
  Error err;            // why the soft limit could not be raised; the limits stay as they were
};

// Raises the soft RLIMIT_NOFILE to the hard limit.
FileLimit RaiseOpenFileLimit();

// Raises the limit and logs the outcome (one info line, or an error line when it failed).
void RaiseAndLogOpenFileLimit();

}  // namespace relay::data_relay
