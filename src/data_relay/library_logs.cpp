/*
 * Sends gRPC's and protobuf's log lines to the default logger, tagged with the library's name and
 * the file and line they came from. Both hooks ask for the default logger on each call, so a
 * logger set later is used without installing them again.
 */
#include "data_relay/library_logs.h"

#include <grpc/support/log.h>

#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace relay::data_relay {

namespace {

void grpcLog(gpr_log_func_args* args) {
  logger::Logger l = logger::Default();
  // Dropped before the fields and the source text are built, so that debug lines cost little below
  // level 5.
  if (args->severity == GPR_LOG_SEVERITY_DEBUG && !l.IsLevelEnabled(5)) return;
  logger::Logger w = l.WithField("library", "grpc", "source", Format("%s:%d", args->file, args->line));
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: w.Debugf("%s", args->message); break;
    case GPR_LOG_SEVERITY_INFO: w.Infof("%s", args->message); break;
    default:
      w.Errorf("%s", args->message);
      // gRPC aborts right after some of its error lines (failed assertions): keep the line.
      logger::Flush();
      break;
  }
}

void protobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  logger::Logger w = logger::Default().WithField("library", "protobuf", "source", Format("%s:%d", file, line));
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: w.Infof("%s", message); break;
    case google::protobuf::LOGLEVEL_WARNING: w.Warnf("%s", message); break;
    default:
      w.Errorf("%s", message);
      logger::Flush();  // a fatal one ends the process next
      break;
  }
}

}  // namespace

void RouteLibraryLogs(logger::LogLevel level) {
  gpr_set_log_function(&grpcLog);
  google::protobuf::SetLogHandler(&protobufLog);
  const char* env = std::getenv("GRPC_VERBOSITY");
  // An empty GRPC_VERBOSITY counts as unset, so the configured level still decides.
  if (env && *env) return;
  gpr_set_log_verbosity(logger::getLevel(level) == logger::Severity::Debug ? GPR_LOG_SEVERITY_DEBUG
                                                                           : GPR_LOG_SEVERITY_ERROR);
}

}  // namespace relay::data_relay
