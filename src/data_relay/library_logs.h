// gRPC's and protobuf's own log lines as records of the default logger, so that a JSON log
// stays JSON and nothing of theirs goes to standard error in a form of its own.
#pragma once

#include "logger/logger.h"

namespace relay::data_relay {

// Installs the hooks (process-wide, idempotent) and sets gRPC's verbosity for `level`: its
// debug lines only at log level 5, otherwise its errors only (gRPC's own default). A
// GRPC_VERBOSITY in the environment is left to decide instead. Call before the first channel
// and again once the configured level is known.
void RouteLibraryLogs(logger::LogLevel level);

}  // namespace relay::data_relay
