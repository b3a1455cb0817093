// The process-wide structured logger.
//
// One record per line, JSON or key=value text, to standard output, standard error or a
// size-rotated file. A call context's values (service, project, module, detail, ...) become
// fields of the records written through it. All operations are safe from any thread; records
// never interleave.
//
// The configured logger (InitLogger) hands standard-output and file records to a writer thread
// through a bounded queue: a caller formats its record and never waits for the sink. A full
// queue drops records (counted by DroppedRecords and reported on the sink once the writer has
// caught up). Fatal records and everything queued before them reach the sink before the process
// ends; code that ends the process with _exit calls Flush first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace relay::logger {

// Configured verbosity: 0-2 error, 3 warning, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;

enum class Severity : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
// The minimum severity written for a LogLevel.
Severity getLevel(LogLevel level);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
  RELAY_FIELDS(ServiceName, ProjectId)
};

struct Config {
  LogLevel Level = 0;
  std::string Format;          // "json" selects JSON records, anything else text
  std::string Output;          // "stdout", "stderr" or "file"
  std::string OutputFile;      // the log file when Output is "file"
  int64_t MaxAge = 0;          // days after which rotated files are deleted; 0 keeps them
  int64_t RotationTime = 0;    // carried only
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logger::Syslog Syslog;
  bool Async = true;   // standard-output and file records through the writer thread (InitLogger)
  bool Frames = true;  // whether the IEC 104 sessions log every frame's octets (FrameLines)
  // The IEC 104 frame capture: a folder for rotating pcapng files; empty: off. Read by the
  // station, not by the logger.
  std::string Capture;
  int64_t CaptureSize = 16;   // megabytes per capture file
  int64_t CaptureFiles = 10;  // capture files kept
  RELAY_FIELDS(Level, Format, Output, OutputFile, MaxAge, RotationTime, RotationSize, RotationCount, Syslog, Async,
               Frames, Capture, CaptureSize, CaptureFiles)
};

// Attached to error records; written only when greater than 0.
using Focus = int64_t;

// An error with a suggestion and a focus beside it.
class LogError : public ErrorValue {
 public:
  LogError(std::string suggest, logger::Focus focus, Error err)
      : Suggest(std::move(suggest)), Focus(focus), ERR(std::move(err)) {}
  std::string text() const override { return ERR ? ERR.text() : Suggest; }
  Error cause() const override { return ERR; }

  std::string Suggest;
  logger::Focus Focus;
  Error ERR;
};

// A record attribute's value.
using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
struct Attr {
  std::string key;
  AttrValue value;
};

// Where finished lines go. Write receives one whole record including its final newline and
// is called under the handler's lock, so implementations need no locking of their own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Several whole records in order (the asynchronous writer's batches), under the same lock.
  virtual void WriteBatch(const std::vector<std::string>& lines) {
    for (const auto& l : lines) Write(l);
  }
};

namespace detail {
struct Handler;
// Attribute conversion for WithField/NewData: numbers, booleans and texts keep their kind,
// everything else is printed with %+v.
template <class V>
AttrValue toAttr(const V& v) {
  using U = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return Format("%+v", v);
  }
}
}  // namespace detail

class Logger {
 public:
  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    logf(Severity::Debug, nullptr, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    logf(Severity::Info, nullptr, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    logf(Severity::Warn, nullptr, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    logf(Severity::Error, nullptr, f, a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    logf(Severity::Info, nullptr, f, a...);
  }

  template <class... A>
  void Debugln(const A&... a) const {
    logln(Severity::Debug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    logln(Severity::Info, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    logln(Severity::Warn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    logln(Severity::Error, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    logln(Severity::Info, a...);
  }

  // Write every queued record and then this one at error severity, then end the process at
  // once with status 1 (no clean-up).
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    fatal(Format(f, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    fatal(Join(a...));
  }

  template <class... A>
  void DebugContext(const Context& c, std::string_view f, const A&... a) const {
    logf(Severity::Debug, &c, f, a...);
  }
  template <class... A>
  void InfoContext(const Context& c, std::string_view f, const A&... a) const {
    logf(Severity::Info, &c, f, a...);
  }
  template <class... A>
  void WarnContext(const Context& c, std::string_view f, const A&... a) const {
    logf(Severity::Warn, &c, f, a...);
  }
  template <class... A>
  void ErrorContext(const Context& c, std::string_view f, const A&... a) const {
    logf(Severity::Error, &c, f, a...);
  }

  // A logger whose records carry the given attributes; arguments alternate key and value.
  template <class... A>
  Logger WithField(const A&... kv) const {
    static_assert(sizeof...(A) % 2 == 0, "WithField takes key, value pairs");
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(A) / 2);
    collect(attrs, kv...);
    return with(std::move(attrs));
  }
  // A logger whose records carry "data" = v.
  template <class V>
  Logger NewData(const V& v) const {
    return with({Attr{"data", detail::toAttr(v)}});
  }
  // A logger whose records carry the context fields of `c`.
  Logger WithContext(const Context& c) const;

  const logger::Syslog& syslog() const { return syslog_; }

 private:
  friend Logger NewLogger(const Config&, std::shared_ptr<Sink>);
  friend Logger NewAsyncLogger(const Config&, std::shared_ptr<Sink>, std::size_t);
  // A writer thread when `asyncQueueBytes` > 0.
  static Logger build(const Config& c, std::shared_ptr<Sink> sink, std::size_t asyncQueueBytes);
  friend Logger builtinLogger();

  bool enabled(Severity s) const;
  void write(Severity s, std::string&& msg, const Context* c) const;
  [[noreturn]] void fatal(std::string&& msg) const;
  Logger with(std::vector<Attr> attrs) const;

  template <class... A>
  void logf(Severity s, const Context* c, std::string_view f, const A&... a) const {
    if (!enabled(s)) return;
    write(s, Format(f, a...), c);
  }
  template <class... A>
  void logln(Severity s, const A&... a) const {
    if (!enabled(s)) return;
    write(s, Join(a...), nullptr);
  }
  static void collect(std::vector<Attr>&) {}
  template <class K, class V, class... Rest>
  static void collect(std::vector<Attr>& out, const K& k, const V& v, const Rest&... rest) {
    out.push_back(Attr{Format("%v", k), detail::toAttr(v)});
    collect(out, rest...);
  }

  std::shared_ptr<const detail::Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
  logger::Syslog syslog_;
  std::shared_ptr<std::atomic<int>> levelVar_;
};

// Builds the configured logger and makes it the default. Loggers taken earlier keep their sink.
// Standard output and the file are written through the writer thread when `Async` is set;
// standard error always synchronously. Also sets FrameLines from `Frames`.
void InitLogger(const Config& c);
// The current default logger (a built-in text logger to standard error until InitLogger).
Logger Default();
std::shared_ptr<const Logger> DefaultPtr();
// Replaces the default logger (tests use it to capture records).
void SetDefault(const Logger& l);
// A logger writing to `sink` in the configured form, synchronously; the sink selection of
// Config is ignored.
Logger NewLogger(const Config& c, std::shared_ptr<Sink> sink);

// Bytes of finished lines an asynchronous logger queues before it drops records.
inline constexpr std::size_t kAsyncQueueBytes = 8 << 20;
// The same, with records written by a writer thread of its own through a queue of at most
// `queueBytes`. The thread ends, after writing what is queued, with the last copy of the logger.
Logger NewAsyncLogger(const Config& c, std::shared_ptr<Sink> sink, std::size_t queueBytes = kAsyncQueueBytes);
// Records that asynchronous loggers dropped for a full queue since the process started.
uint64_t DroppedRecords();
// How long Flush waits for the sinks.
inline constexpr std::chrono::milliseconds kFlushBound{3000};
// Waits until every record queued so far by any asynchronous logger is on its sink, at most
// `bound` in all: a sink that takes nothing (a pipe nobody reads, a stalled disk) cannot hold
// the caller. The number of those records not written by then; 0 when all were.
uint64_t FlushWithin(std::chrono::milliseconds bound);
// FlushWithin(kFlushBound).
void Flush();
// Writes `line` (a whole line, newline included) to standard error if it can take it within
// `bound`, never waiting longer: where a stop or a fatal record goes when the configured sink
// is stalled. Whether it was written.
bool WriteStderrWithin(std::string_view line, std::chrono::milliseconds bound);

// Whether the IEC 104 sessions write one record per frame with its octets (`log.frames`).
// Read on every frame: a relaxed atomic.
void SetFrameLines(bool on);
bool FrameLines();

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  DefaultPtr()->Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  DefaultPtr()->Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  DefaultPtr()->Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  DefaultPtr()->Errorf(f, a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  DefaultPtr()->Fatalf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  DefaultPtr()->Errorln(a...);
}
inline Logger WithContext(const Context& c) { return DefaultPtr()->WithContext(c); }

// Context setters.
Context NewModuleContext(const Context& c, std::string module);
Context NewDetailContext(const Context& c, std::string detail);
Context NewSuggestContext(const Context& c, std::string suggest);
Context NewFocusContext(const Context& c, Focus focus);
// Attaches the error's text as detail (and a LogError's suggestion and focus); no error, no change.
Context NewErrorContext(const Context& c, const Error& err);
Context NewServiceContext(const Context& c, std::string service);
Context NewProjectContext(const Context& c, std::string project);
Context NewTableContext(const Context& c, std::string table);
Context NewFlowContext(const Context& c, std::string flow);
Context NewGroupContext(const Context& c, std::string group);
Context NewTableDataContext(const Context& c, std::string tableData);
Context NewTraceIDContext(const Context& c, std::string traceId);
Context NewUserIDContext(const Context& c, std::string userId);
Context NewTagContext(const Context& c, std::string tag);
Context NewStackContext(const Context& c, Error err);

// Context getters: empty (or 0, or no error) when absent or of another type.
std::string FromServiceContext(const Context& c);  // falls back to the default's Syslog.ServiceName
std::string FromProjectContext(const Context& c);  // falls back to the default's Syslog.ProjectId
std::string FromTableContext(const Context& c);
std::string FromFlowContext(const Context& c);
std::string FromModuleContext(const Context& c);
std::string FromGroupContext(const Context& c);
std::string FromSuggestContext(const Context& c);
std::string FromTableDataContext(const Context& c);
std::string FromDetailContext(const Context& c);
std::string FromTraceIDContext(const Context& c);
std::string FromUserIDContext(const Context& c);
std::string FromTagContext(const Context& c);
Focus FromFocusContext(const Context& c);
Error FromStackContext(const Context& c);

// The context fields in record order (getFields).
std::vector<Attr> getFields(const Context& c);

}  // namespace relay::logger
