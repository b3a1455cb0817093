/*
 * Filters messages by severity, encodes each accepted one as a line and hands it to a sink, either
 * under a lock or through a writer thread's queue. Copies of a Logger, and loggers derived from
 * it, share one handler and differ at most in the attributes they carry, so they meet the same
 * threshold, lock and queue. The free logging functions go through a process-wide default slot,
 * which holds a standard-error logger until InitLogger or SetDefault replaces it. Context values
 * become record fields in getFields, which asks the default logger for a missing service or
 * project.
 */
#include "logger/logger.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "logger/async_writer.h"
#include "logger/record.h"
#include "logger/rotating_file.h"

namespace relay::logger {

namespace detail {

// Serialises whole records onto one sink, directly or through a writer thread.
struct Handler {
  RecordForm form;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<std::atomic<int>> minimum;  // severity threshold this handler applies
  mutable std::mutex mu;                      // the sink's lock when there is no writer thread
  // Its destructor writes what is queued and joins the thread, so whoever releases the last Logger
  // sharing this handler waits for the sink.
  std::unique_ptr<AsyncWriter> async;

  bool enabled(Severity s) const { return static_cast<int>(s) >= minimum->load(std::memory_order_relaxed); }
  std::string encode(Severity s, std::string_view msg, const std::vector<Attr>* attrs,
                     const std::vector<Attr>* extra) const {
    return encodeRecord(form, std::chrono::system_clock::now(), s, msg, attrs, extra);
  }
  // Encodes before any lock is taken, which keeps formatting parallel. The time stamp is taken
  // there too, so records of two threads can reach the sink slightly out of time order.
  void emit(Severity s, std::string_view msg, const std::vector<Attr>* attrs, const std::vector<Attr>* extra) const {
    std::string line = encode(s, msg, attrs, extra);
    if (async) {
      async->Push(std::move(line));
      return;
    }
    std::lock_guard lk(mu);
    sink->Write(line);
  }
  // The record is on the sink, after everything queued before it, when this returns.
  void emitNow(Severity s, std::string_view msg, const std::vector<Attr>* attrs) const {
    std::string line = encode(s, msg, attrs, nullptr);
    if (async) {
      // A sink that takes nothing: the record goes where it can.
      if (!async->WriteNow(line, std::chrono::steady_clock::now() + kFlushBound)) {
        // The line also stays in the writer's queue, so if the sink recovers it can appear there
        // as well as on standard error.
        WriteStderrWithin(line, std::chrono::milliseconds(500));
      }
      return;
    }
    // Without a writer thread there is no time limit: this waits for the lock and for the sink.
    std::lock_guard lk(mu);
    sink->Write(line);
  }
};

}  // namespace detail

namespace {

class FdSink : public Sink {
 public:
  // The descriptor is borrowed and not closed on destruction, so standard output and error outlive
  // the sink.
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    while (!line.empty()) {
      // write may take part of the data: if 60 of 100 octets are accepted, the next pass sends the
      // other 40.
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the record is lost; logging goes on
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One system call for a batch: a pipe or terminal reader sees far fewer wake-ups.
  void WriteBatch(const std::vector<std::string>& lines) override {
    std::string all;
    std::size_t size = 0;
    for (const auto& l : lines) size += l.size();
    all.reserve(size);
    for (const auto& l : lines) all += l;
    Write(all);
  }

 private:
  int fd_;
};

std::shared_ptr<Sink> stdoutSink() {
  static auto s = std::make_shared<FdSink>(STDOUT_FILENO);
  return s;
}
std::shared_ptr<Sink> stderrSink() {
  // One instance per process: InitLogger compares pointers with this sink to recognise standard
  // error, so a fresh object per call would break that test.
  static auto s = std::make_shared<FdSink>(STDERR_FILENO);
  return s;
}

std::shared_ptr<Sink> selectSink(const Config& c) {
  // "file" without a path falls through to standard output, as does an unknown name. A size of 0
  // becomes 100 megabytes, passed on as 100 * 1024 * 1024 = 104857600 octets.
  if (c.Output == "file" && !c.OutputFile.empty()) {
    int64_t mb = c.RotationSize == 0 ? 100 : c.RotationSize;
    return std::make_shared<RotatingFile>(c.OutputFile, mb * 1024 * 1024, c.RotationCount, c.MaxAge);
  }
  if (c.Output == "stderr") return stderrSink();
  return stdoutSink();
}

}  // namespace

Logger builtinLogger() {
  auto h = std::make_shared<detail::Handler>();
  h->form = detail::RecordForm::Plain;
  h->sink = stderrSink();
  h->minimum = std::make_shared<std::atomic<int>>(static_cast<int>(Severity::Info));
  Logger l;
  l.handler_ = std::move(h);
  l.attrs_ = std::make_shared<const std::vector<Attr>>();
  l.levelVar_ = std::make_shared<std::atomic<int>>(static_cast<int>(Severity::Info));
  return l;
}

namespace {
std::atomic<std::shared_ptr<const Logger>>& defaultSlot() {
  // Built on first use, so code that logs during static initialisation already finds a logger. The
  // atomic pointer lets SetDefault swap it while other threads are logging.
  static std::atomic<std::shared_ptr<const Logger>> slot{std::make_shared<const Logger>(builtinLogger())};
  return slot;
}
}  // namespace

// The result is a lower bound: level 3 gives Warn (4), which lets Warn (4) and Error (8) through
// and stops Info (0) and Debug (-4).
Severity getLevel(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2: return Severity::Error;
    case 3: return Severity::Warn;
    case 4: return Severity::Info;
    case 5: return Severity::Debug;
    default: return Severity::Info;
  }
}

Logger Logger::build(const Config& c, std::shared_ptr<Sink> sink, std::size_t asyncQueueBytes) {
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(c.Level)));
  auto h = std::make_shared<detail::Handler>();
  h->form = c.Format == "json" ? detail::RecordForm::Json : detail::RecordForm::Text;
  h->sink = std::move(sink);
  // The handler and the Logger hold the same atomic, so SetLevel on one copy changes the threshold
  // for every logger sharing this handler.
  h->minimum = level;
  if (asyncQueueBytes > 0) {
    // The callback captures the form by value. Capturing the handler's shared pointer instead
    // would make the handler own itself through its writer, and neither would ever be destroyed.
    auto form = h->form;
    h->async = std::make_unique<detail::AsyncWriter>(h->sink, asyncQueueBytes, [form](uint64_t n) {
      return detail::encodeRecord(form, std::chrono::system_clock::now(), Severity::Warn,
                                  Format("日志队列已满, 丢弃记录: 数量=%d", n), nullptr, nullptr);
    });
  }
  Logger l;
  l.handler_ = std::move(h);
  l.attrs_ = std::make_shared<const std::vector<Attr>>();
  l.syslog_ = c.Syslog;
  l.levelVar_ = std::move(level);
  return l;
}

namespace {
// Kept outside the Logger, so SetDefault does not change it; putting back a saved logger leaves
// this switch as it was.
std::atomic<bool> frameLines{true};

}  // namespace

Logger NewLogger(const Config& c, std::shared_ptr<Sink> sink) { return Logger::build(c, std::move(sink), 0); }

Logger NewAsyncLogger(const Config& c, std::shared_ptr<Sink> sink, std::size_t queueBytes) {
  // build reads 0 as "no writer thread", so 0 is raised to 1. Such a queue still works, because
  // Push accepts a line of any length when the queue is empty.
  return Logger::build(c, std::move(sink), queueBytes == 0 ? 1 : queueBytes);
}

void InitLogger(const Config& c) {
  SetFrameLines(c.Frames);
  auto sink = selectSink(c);
  // Standard error stays unbuffered, as readers of that stream expect.
  bool async = c.Async && sink != stderrSink();
  // If nobody else holds the previous default, replacing it destroys its handler here, which first
  // waits for that handler's queued records to be written.
  SetDefault(async ? NewAsyncLogger(c, std::move(sink)) : NewLogger(c, std::move(sink)));
}

void SetFrameLines(bool on) { frameLines.store(on, std::memory_order_relaxed); }
bool FrameLines() { return frameLines.load(std::memory_order_relaxed); }

// The caller gets shared ownership, so the logger stays alive through a call even if SetDefault
// replaces it meanwhile.
std::shared_ptr<const Logger> DefaultPtr() { return defaultSlot().load(); }

Logger Default() { return *DefaultPtr(); }

void SetDefault(const Logger& l) { defaultSlot().store(std::make_shared<const Logger>(l)); }

void Logger::SetLevel(LogLevel level) const {
  levelVar_->store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
}

// The bound covers the whole line, not one write. False can also mean that the start of the line
// was written before time ran out; an empty line gives true at once.
bool WriteStderrWithin(std::string_view line, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!line.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This check also keeps a negative timeout from poll, which would take it as "wait for ever".
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // 0 means the time ran out. A pipe whose reader has gone reports an error here, and writing to
    // it anyway would raise SIGPIPE.
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    // Writable: a pipe or socket takes at least PIPE_BUF octets without waiting; write no more
    // at once, so that the write cannot block.
    ssize_t n = ::write(STDERR_FILENO, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Logger::IsLevelEnabled(LogLevel level) const { return handler_->enabled(getLevel(level)); }

bool Logger::enabled(Severity s) const { return handler_->enabled(s); }

// Does not check the threshold: logf and logln do that first, so a rejected message costs no
// formatting and no field collection.
void Logger::write(Severity s, std::string&& msg, const Context* c) const {
  if (c) {
    std::vector<Attr> fields = getFields(*c);
    handler_->emit(s, msg, attrs_.get(), &fields);
  } else {
    handler_->emit(s, msg, attrs_.get(), nullptr);
  }
}

void Logger::fatal(std::string&& msg) const {
  // Other loggers' queued records first: they happened before this one.
  Flush();
  // _exit runs no destructors, so the record must be out before it. With one stalled asynchronous
  // sink and no other thread flushing, the waits add up to about 6.5 s: 3000 ms in Flush, 3000 ms
  // in WriteNow and 500 ms for standard error.
  handler_->emitNow(Severity::Error, msg, attrs_.get());
  ::_exit(1);
}

Logger Logger::with(std::vector<Attr> attrs) const {
  Logger l = *this;
  // The attribute list is shared between copies and must not change, so a new one is built. Keys
  // are not compared: adding "k" twice keeps both entries.
  auto all = std::make_shared<std::vector<Attr>>(*attrs_);
  all->insert(all->end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  l.attrs_ = std::move(all);
  return l;
}

// The fields are read now, so a later change of the default logger's service or project does not
// reach the returned logger.
Logger Logger::WithContext(const Context& c) const { return with(getFields(c)); }

// Context keys: one private type per value.
namespace {
struct serviceKey {};
struct projectKey {};
struct tableKey {};
struct flowKey {};
struct moduleKey {};
struct groupKey {};
struct suggestKey {};
struct focusKey {};
struct tableDataKey {};
struct detailKey {};
struct traceIDKey {};
struct userIDKey {};
struct tagKey {};
struct stackKey {};

template <class K>
std::string str(const Context& c) {
  const std::string* v = c.Value<K, std::string>();
  return v ? *v : std::string();
}
}  // namespace

Context NewModuleContext(const Context& c, std::string v) { return c.WithValue<moduleKey>(std::move(v)); }
Context NewDetailContext(const Context& c, std::string v) { return c.WithValue<detailKey>(std::move(v)); }
Context NewSuggestContext(const Context& c, std::string v) { return c.WithValue<suggestKey>(std::move(v)); }
// Stored as Focus, the type FromFocusContext asks for; a value stored under another type would
// read as absent.
Context NewFocusContext(const Context& c, Focus f) { return c.WithValue<focusKey>(f); }
Context NewServiceContext(const Context& c, std::string v) { return c.WithValue<serviceKey>(std::move(v)); }
Context NewProjectContext(const Context& c, std::string v) { return c.WithValue<projectKey>(std::move(v)); }
Context NewTableContext(const Context& c, std::string v) { return c.WithValue<tableKey>(std::move(v)); }
Context NewFlowContext(const Context& c, std::string v) { return c.WithValue<flowKey>(std::move(v)); }
Context NewGroupContext(const Context& c, std::string v) { return c.WithValue<groupKey>(std::move(v)); }
Context NewTableDataContext(const Context& c, std::string v) { return c.WithValue<tableDataKey>(std::move(v)); }
Context NewTraceIDContext(const Context& c, std::string v) { return c.WithValue<traceIDKey>(std::move(v)); }
Context NewUserIDContext(const Context& c, std::string v) { return c.WithValue<userIDKey>(std::move(v)); }
Context NewTagContext(const Context& c, std::string v) { return c.WithValue<tagKey>(std::move(v)); }
Context NewStackContext(const Context& c, Error e) { return c.WithValue<stackKey>(std::move(e)); }

Context NewErrorContext(const Context& c, const Error& err) {
  if (!err) return c;
  Context out = NewDetailContext(c, err.text());
  // Looks at the outermost error alone, so a LogError found further down the cause chain adds no
  // suggestion or focus. For a LogError without a cause, text() is its suggestion, so detail and
  // suggest are equal.
  if (auto* le = dynamic_cast<const LogError*>(err.get())) {
    out = NewSuggestContext(out, le->Suggest);
    out = NewFocusContext(out, le->Focus);
  }
  return out;
}

std::string FromServiceContext(const Context& c) {
  // A service stored as an empty string is returned as such and stops the fallback, so getFields
  // then writes neither logType nor service.
  if (auto* v = c.Value<serviceKey, std::string>()) return *v;
  return DefaultPtr()->syslog().ServiceName;
}
std::string FromProjectContext(const Context& c) {
  if (auto* v = c.Value<projectKey, std::string>()) return *v;
  return DefaultPtr()->syslog().ProjectId;
}
std::string FromTableContext(const Context& c) { return str<tableKey>(c); }
std::string FromFlowContext(const Context& c) { return str<flowKey>(c); }
std::string FromModuleContext(const Context& c) { return str<moduleKey>(c); }
std::string FromGroupContext(const Context& c) { return str<groupKey>(c); }
std::string FromSuggestContext(const Context& c) { return str<suggestKey>(c); }
std::string FromTableDataContext(const Context& c) { return str<tableDataKey>(c); }
std::string FromDetailContext(const Context& c) { return str<detailKey>(c); }
std::string FromTraceIDContext(const Context& c) { return str<traceIDKey>(c); }
std::string FromUserIDContext(const Context& c) { return str<userIDKey>(c); }
std::string FromTagContext(const Context& c) { return str<tagKey>(c); }
Focus FromFocusContext(const Context& c) {
  const Focus* v = c.Value<focusKey, Focus>();
  return v ? *v : 0;
}
Error FromStackContext(const Context& c) {
  const Error* v = c.Value<stackKey, Error>();
  return v ? *v : Error();
}

namespace {
template <std::size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (auto b : a) {
    if (b) return false;
  }
  return true;
}
// Two digits per octet, leading zeros kept: 0x0f becomes "0f", and 16 octets always give 32
// characters.
template <std::size_t N>
std::string lowerHex(const std::array<uint8_t, N>& a) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * N);
  for (auto b : a) {
    s += d[b >> 4];
    s += d[b & 0xF];
  }
  return s;
}
void addIf(std::vector<Attr>& out, const char* key, std::string v) {
  if (!v.empty()) out.push_back(Attr{key, std::move(v)});
}
}  // namespace

// The order of these steps is the order of the fields. "trace_id" is the text set by
// NewTraceIDContext, while "traceId" comes from the span context; a record can carry both.
std::vector<Attr> getFields(const Context& c) {
  std::vector<Attr> out;
  addIf(out, "trace_id", FromTraceIDContext(c));
  addIf(out, "user_id", FromUserIDContext(c));
  addIf(out, "tag", FromTagContext(c));
  if (Error e = FromStackContext(c)) out.push_back(Attr{"stack", e.verbose()});
  if (const SpanContext* sc = SpanContextOf(c)) {
    // An identifier of zeros alone stands for "not set" and is left out; the trace and span
    // identifiers are tested separately.
    if (!allZero(sc->traceId)) out.push_back(Attr{"traceId", lowerHex(sc->traceId)});
    if (!allZero(sc->spanId)) out.push_back(Attr{"spanId", lowerHex(sc->spanId)});
  }
  std::string service = FromServiceContext(c);
  if (!service.empty()) {
    out.push_back(Attr{"logType", std::string("__syslog__")});
    out.push_back(Attr{"service", std::move(service)});
  }
  addIf(out, "module", FromModuleContext(c));
  addIf(out, "projectId", FromProjectContext(c));
  addIf(out, "table", FromTableContext(c));
  addIf(out, "group", FromGroupContext(c));
  addIf(out, "suggest", FromSuggestContext(c));
  if (Focus f = FromFocusContext(c); f > 0) out.push_back(Attr{"focus", static_cast<int64_t>(f)});
  addIf(out, "tableData", FromTableDataContext(c));
  addIf(out, "flow", FromFlowContext(c));
  addIf(out, "detail", FromDetailContext(c));
  return out;
}

}  // namespace relay::logger
