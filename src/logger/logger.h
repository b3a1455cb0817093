// The process-wide structured logger.
//
// One record per line, JSON or key=value text, to standard output, standard error or a
// size-rotated file. A call context's values (service, project, module, detail, ...) become
// fields of the records written through it. All operations are safe from any thread; records
// never interleave.
#pragma once

#include <atomic>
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
  std::string Format;      // "json" selects JSON records, anything else text
  std::string Output;      // "stdout", "stderr" or "file"
  std::string OutputFile;  // the log file when Output is "file"
  int64_t MaxAge = 0;          // days after which rotated files are deleted; 0 keeps them
  int64_t RotationTime = 0;    // carried only
  int64_t RotationSize = 0;    // megabytes; 0 means 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logger::Syslog Syslog;
  RELAY_FIELDS(Level, Format, Output, OutputFile, MaxAge, RotationTime, RotationSize, RotationCount, Syslog)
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
  void Debugf(std::string_view f, const A&... a) const { logf(Severity::Debug, nullptr, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { logf(Severity::Info, nullptr, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { logf(Severity::Warn, nullptr, f, a...); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const { logf(Severity::Error, nullptr, f, a...); }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const { logf(Severity::Info, nullptr, f, a...); }

  template <class... A>
  void Debugln(const A&... a) const { logln(Severity::Debug, a...); }
  template <class... A>
  void Infoln(const A&... a) const { logln(Severity::Info, a...); }
  template <class... A>
  void Warnln(const A&... a) const { logln(Severity::Warn, a...); }
  template <class... A>
  void Errorln(const A&... a) const { logln(Severity::Error, a...); }
  template <class... A>
  void Println(const A&... a) const { logln(Severity::Info, a...); }

  // Write at error severity, then end the process at once with status 1 (no clean-up).
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    write(Severity::Error, Format(f, a...), nullptr);
    exitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    write(Severity::Error, Join(a...), nullptr);
    exitFatal();
  }

  template <class... A>
  void DebugContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::Debug, &c, f, a...); }
  template <class... A>
  void InfoContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::Info, &c, f, a...); }
  template <class... A>
  void WarnContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::Warn, &c, f, a...); }
  template <class... A>
  void ErrorContext(const Context& c, std::string_view f, const A&... a) const { logf(Severity::Error, &c, f, a...); }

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
  friend Logger builtinLogger();

  bool enabled(Severity s) const;
  void write(Severity s, std::string&& msg, const Context* c) const;
  [[noreturn]] static void exitFatal();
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
void InitLogger(const Config& c);
// The current default logger (a built-in text logger to standard error until InitLogger).
Logger Default();
std::shared_ptr<const Logger> DefaultPtr();
// Replaces the default logger (tests use it to capture records).
void SetDefault(const Logger& l);
// A logger writing to `sink` in the configured form; the sink selection of Config is ignored.
Logger NewLogger(const Config& c, std::shared_ptr<Sink> sink);

template <class... A>
void Debugf(std::string_view f, const A&... a) { DefaultPtr()->Debugf(f, a...); }
template <class... A>
void Infof(std::string_view f, const A&... a) { DefaultPtr()->Infof(f, a...); }
template <class... A>
void Warnf(std::string_view f, const A&... a) { DefaultPtr()->Warnf(f, a...); }
template <class... A>
void Errorf(std::string_view f, const A&... a) { DefaultPtr()->Errorf(f, a...); }
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) { DefaultPtr()->Fatalf(f, a...); }
template <class... A>
void Errorln(const A&... a) { DefaultPtr()->Errorln(a...); }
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
