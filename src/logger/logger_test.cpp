/*
 * These tests fix the exact bytes the logger writes, and the rules by which levels, contexts and
 * errors become record fields. Most go through the LoggerTest fixture: it builds a logger over an
 * in-memory sink, makes it the process default, and the test then takes the captured lines and
 * compares them with the time removed. Cases that end the process or need real output streams run
 * in a child process, so the parent's default logger and stdout stay as they were. A few call the
 * record encoders directly on a string.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "logger/record.h"

namespace relay::logger {
namespace {

// Keeps every written line in memory. The mutex is needed because the concurrency test takes its
// records from four logging threads.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Leaves an empty list behind, so a loop that takes after each case sees that case's records
    // alone.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Removes the leading time field so records compare exactly.
std::string withoutTime(const std::string& line, bool json) {
  // The JSON pattern also consumes the opening brace, which is why the replacement puts "{" back.
  // Both patterns are anchored, so a later field that looks like a time is left alone.
  static const std::regex jsonTime(R"re(^\{"time":"[^"]+",)re");
  static const std::regex textTime(R"re(^time=\S+ )re");
  return json ? std::regex_replace(line, jsonTime, "{") : std::regex_replace(line, textTime, "");
}

// Record times: local time with its zone, nanoseconds without trailing zeros; the calendar part
// is reused within a second, so times in the same second, the next one and an earlier one must
// each come out whole.
TEST(RecordTime, NanosecondsAndSecondsInAnyOrder) {
  // The expected strings carry +08:00, so the zone is set here. localtime_r need not reread TZ by
  // itself, hence the tzset.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const detail::SystemTime base{std::chrono::seconds(1781577599)};  // 2026-06-16T10:39:59+08:00
  // The order of the cases matters: the fourth moves on to 10:40:00 and the fifth goes back to
  // 10:39:59, so a kept calendar part has to be replaced in both directions. The last lies one
  // nanosecond before the base and must borrow from the second.
  const struct {
    std::chrono::nanoseconds after;
    const char* text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-06-16T10:39:59+08:00"},
      {std::chrono::nanoseconds(500000000), "2026-06-16T10:39:59.5+08:00"},
      {std::chrono::nanoseconds(123456789), "2026-06-16T10:39:59.123456789+08:00"},
      {std::chrono::nanoseconds(1000000001), "2026-06-16T10:40:00.000000001+08:00"},
      {std::chrono::nanoseconds(1000), "2026-06-16T10:39:59.000001+08:00"},
      {-std::chrono::nanoseconds(1), "2026-06-16T10:39:58.999999999+08:00"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::appendTimeRFC3339Nano(out, base + std::chrono::duration_cast<detail::SystemTime::duration>(c.after));
    EXPECT_EQ(out, c.text);
  }
}

struct LoggerTest : ::testing::Test {
  void SetUp() override {
    // make() replaces the process-wide default, so the one found here is put back in TearDown to
    // keep tests independent.
    saved = Default();
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override { SetDefault(saved); }
  Logger make(const std::string& format, LogLevel level, Syslog sys = {}) {
    Config c;
    c.Level = level;
    c.Format = format;
    c.Syslog = std::move(sys);
    // The logger is both returned and installed as default, because context fields fall back to
    // the default logger's service and project.
    Logger l = NewLogger(c, sink);
    SetDefault(l);
    return l;
  }
  Logger saved;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// Levels 0 to 2 let only errors through, 3 adds warnings, 4 info and 5 debug. Values above 5 act
// like 4, not like "everything".
TEST_F(LoggerTest, LevelMapping) {
  struct Case {
    LogLevel level;
    bool debug, info, warn, error;
  } cases[] = {
      {0, false, false, false, true}, {1, false, false, false, true}, {2, false, false, false, true},
      {3, false, false, true, true},  {4, false, true, true, true},   {5, true, true, true, true},
      {6, false, true, true, true},   {100, false, true, true, true},
  };
  for (const auto& c : cases) {
    Logger l = make("json", c.level);
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    std::string got;
    // With the time gone a line starts with {"level":" which is ten characters, so index 10 holds
    // the first letter of the severity. Four passing calls give "DIWE".
    for (auto& line : sink->take()) got += withoutTime(line, true).substr(10, 1);
    std::string want =
        std::string(c.debug ? "D" : "") + (c.info ? "I" : "") + (c.warn ? "W" : "") + (c.error ? "E" : "");
    EXPECT_EQ(got, want) << "level " << c.level;
    EXPECT_EQ(l.IsLevelEnabled(5), c.debug) << "level " << c.level;
  }
}

TEST_F(LoggerTest, SetLevelIsSharedByDerivedLoggers) {
  Logger l = make("text", 4);
  // Derived before the level changes, so the second Debugf shows only if both loggers use one
  // level and not a copy.
  Logger d = l.WithField("k", "v");
  d.Debugf("hidden");
  l.SetLevel(5);
  d.Debugf("shown");
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(withoutTime(lines[0], false), "level=DEBUG msg=shown k=v\n");
}

TEST_F(LoggerTest, JsonRecordWithContextFields) {
  Logger l = make("json", 5, Syslog{"p1-i1-s1", "p1"});
  // Each call returns a new context, so the result must be passed on to the next call or the
  // earlier values are lost.
  Context ctx = NewModuleContext(Context(), "启动服务");
  ctx = NewFocusContext(ctx, 3);
  ctx = NewErrorContext(ctx, errs::New("dial \"x\" failed"));
  ctx = NewTraceIDContext(ctx, "t-1");
  SpanContext sc;
  // Only the span id is set: 0x2a in the last byte gives sixteen hex digits ending in 2a, and no
  // traceId field is expected.
  sc.spanId = {0, 0, 0, 0, 0, 0, 0, 0x2a};
  ctx = WithSpanContext(ctx, sc);
  l.WithField("port", 2404).InfoContext(ctx, "监听端口 %d", 2404);
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(withoutTime(lines[0], true),
            R"({"level":"INFO","msg":"监听端口 2404","port":2404,"trace_id":"t-1","spanId":"000000000000002a",)"
            R"("logType":"__syslog__","service":"p1-i1-s1","module":"启动服务","projectId":"p1","focus":3,)"
            R"("detail":"dial \"x\" failed"})"
            "\n");
  // The fraction is optional in the pattern because trailing zeros are dropped and a whole second
  // has none.
  EXPECT_TRUE(
      std::regex_search(lines[0], std::regex(R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+08:00",)re")))
      << lines[0];
}

TEST_F(LoggerTest, TextRecordQuotesWhereNeeded) {
  Logger l = make("text", 4, Syslog{"svc", ""});
  // An empty detail in the context gives no field, while the empty data value set through NewData
  // below is written as data="".
  Context ctx = NewDetailContext(Context(), "");
  ctx = NewSuggestContext(ctx, "a=b");
  l.WithContext(ctx).Warnf("再次启动实时数据订阅错误: %s", "x");
  l.Infof("plain");
  l.NewData(std::string("")).Errorf("tab\there");
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(withoutTime(lines[0], false),
            "level=WARN msg=\"再次启动实时数据订阅错误: x\" logType=__syslog__ service=svc suggest=\"a=b\"\n");
  EXPECT_EQ(withoutTime(lines[1], false), "level=INFO msg=plain\n");
  EXPECT_EQ(withoutTime(lines[2], false), "level=ERROR msg=\"tab\\there\" data=\"\"\n");
  // Unlike JSON times, text times have exactly three fraction digits.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"re(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00 )re")))
      << lines[1];
}

// Message texts in the text form: plain ASCII is copied in runs, everything else rune by rune.
TEST_F(LoggerTest, TextValuesQuoteAndEscapeEveryKindOfByte) {
  Logger l = make("text", 4);
  // A backslash alone does not force quotes, so a\b stays as it is; once a space forces them, the
  // backslash is doubled.
  const struct {
    std::string msg, shown;
  } cases[] = {
      {"a\\b", "a\\b"},
      {"a b\\c", "\"a b\\\\c\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x=1", "\"x=1\""},
      {"del\x7f", "\"del\\x7f\""},
      {"ok\xff!", "\"ok\\xff!\""},
      {"发送: [68 04 07 00 00 00]", "\"发送: [68 04 07 00 00 00]\""},
      {"行\n尾", "\"行\\n尾\""},
  };
  for (const auto& c : cases) {
    l.Infof("%s", c.msg);
    auto lines = sink->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(withoutTime(lines[0], false), "level=INFO msg=" + c.shown + "\n") << c.msg;
  }
}

TEST_F(LoggerTest, ContextFieldRules) {
  // Called for its effect on the default logger; the returned logger is not needed.
  make("json", 4, Syslog{"fallback-svc", "fallback-p"});
  // No context value: the default logger's identity fills service and project.
  auto f = getFields(Context());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key, "logType");
  EXPECT_EQ(std::get<std::string>(f[1].value), "fallback-svc");
  EXPECT_EQ(std::get<std::string>(f[2].value), "fallback-p");
  // A stored empty service suppresses the fallback.
  auto g = getFields(NewProjectContext(NewServiceContext(Context(), ""), ""));
  EXPECT_TRUE(g.empty());
  // Focus of 0 or below is left out; a zero span id with a non-zero trace id gives traceId alone.
  SpanContext sc;
  sc.traceId[15] = 1;
  // Service and project fall back separately. The stored empty service removes logType and
  // service, but no project was stored, so projectId still comes from the default logger.
  auto h = getFields(WithSpanContext(NewFocusContext(NewServiceContext(Context(), ""), -2), sc));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].key, "traceId");
  EXPECT_EQ(std::get<std::string>(h[0].value), "00000000000000000000000000000001");
  EXPECT_EQ(h[1].key, "projectId");
}

TEST_F(LoggerTest, ErrorContext) {
  Context base = NewModuleContext(Context(), "m");
  // A null error adds nothing: the module stays readable and the detail is empty.
  Context same = NewErrorContext(base, Error());
  EXPECT_EQ(FromModuleContext(same), "m");
  EXPECT_EQ(FromDetailContext(same), "");

  Context plain = NewErrorContext(base, errs::New("boom"));
  EXPECT_EQ(FromDetailContext(plain), "boom");
  EXPECT_EQ(FromSuggestContext(plain), "");
  EXPECT_EQ(FromFocusContext(plain), 0);

  // A LogError passed directly fills three values: the suggestion, the focus 7 and, as detail, the
  // text of its inner error.
  Error le(std::make_shared<LogError>("重启", 7, errs::New("inner")));
  Context rich = NewErrorContext(base, le);
  EXPECT_EQ(FromDetailContext(rich), "inner");
  EXPECT_EQ(FromSuggestContext(rich), "重启");
  EXPECT_EQ(FromFocusContext(rich), 7);
  // A LogError wrapped inside another error is not looked for.
  Context wrapped = NewErrorContext(base, errs::Errorf("outer: %w", le));
  EXPECT_EQ(FromSuggestContext(wrapped), "");
  EXPECT_EQ(FromDetailContext(wrapped), "outer: inner");

  Context stacked = NewStackContext(Context(), errs::WithStack(errs::New("s")));
  EXPECT_EQ(FromStackContext(stacked).text(), "s");
}

TEST_F(LoggerTest, PrintLineForms) {
  Logger l = make("text", 5);
  // No operands give an empty message, shown as "". With several, a space is put between them and
  // no newline enters the message.
  l.Debugln();
  l.Infoln("a", 5);
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(withoutTime(lines[0], false), "level=DEBUG msg=\"\"\n");
  EXPECT_EQ(withoutTime(lines[1], false), "level=INFO msg=\"a 5\"\n");
}

TEST_F(LoggerTest, FormatAndOutputComparisonsAreExact) {
  // "JSON" in capitals selects text; "STDERR" in capitals and "file" without a path write to stdout.
  Config c;
  c.Format = "JSON";
  Logger l = NewLogger(c, sink);
  // The level is left at its default, which does not matter here: errors pass at every level tried
  // in LevelMapping.
  l.Errorf("x");
  EXPECT_EQ(withoutTime(sink->take().at(0), false), "level=ERROR msg=x\n");

  for (const char* output : {"STDERR", "file"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Redirected before InitLogger, so the logger's output goes into the pipe from the start.
      dup2(fds[1], STDOUT_FILENO);
      Config fc;
      fc.Output = output;
      fc.Level = 4;
      InitLogger(fc);
      Infof("to-stdout");
      // _exit runs no destructors and flushes no stdio buffers, so the record has to be pushed out
      // first.
      Flush();
      _exit(0);
    }
    // While the parent holds a write end, read would block forever if the child wrote nothing;
    // once it is closed, read returns 0 when the child exits.
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Must stop the test here, since a negative n would turn into a huge length in the string
    // below.
    ASSERT_GT(n, 0) << output;
    EXPECT_NE(std::string(buf, n).find("msg=to-stdout"), std::string::npos) << output;
  }
}

TEST_F(LoggerTest, FatalWritesWholeRecordThenExitsOne) {
  // The pattern is matched against the child's stderr, hence Output "stderr". Fatalf has no
  // severity name of its own: the record says ERROR.
  EXPECT_EXIT(
      {
        Config c;
        c.Output = "stderr";
        c.Format = "json";
        c.Level = 4;
        InitLogger(c);
        Fatalf("重连回调失败: %s", "x");
      },
      ::testing::ExitedWithCode(1), R"re(\{"time":"[^"]+","level":"ERROR","msg":"重连回调失败: x"\})re");
}

TEST_F(LoggerTest, BuiltinDefaultWritesPlainLinesAtInfo) {
  // The pattern is anchored at the start of stderr, so a "hidden" line written first would make it
  // fail.
  EXPECT_EXIT(
      {
        Logger d = Default();
        d.SetLevel(5);  // does not change what the built-in logger filters
        d.Debugf("hidden");
        d.WithField("count", 3).Infof("hello");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), R"re(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO hello count=3)re");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  Logger l = make("json", 4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; the logger can be
    // captured by reference because all threads are joined before it goes away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) l.WithField("t", t).Infof("record %d %s", i, std::string(100, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 2000u);
  // regex_match needs the whole line to fit, so a cut or spliced record fails even when the total
  // of 4 x 500 lines is right.
  std::regex shape(R"re(^\{"time":"[^"]+","level":"INFO","msg":"record \d+ x{100}","t":\d\}\n$)re");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(RecordEncoding, EscapesControlAndInvalidText) {
  std::string j;
  // The length counts bytes: eight single ones and three for the last character. It must change
  // with the literal.
  detail::appendJsonString(j, std::string("a\"b\\c\n\x01\xff中", 11));
  EXPECT_EQ(j, R"("a\"b\\c\n\u0001\ufffd中")");
  std::string t;
  detail::appendTextValue(t, "中文");
  EXPECT_EQ(t, "中文");
  // The append functions add to what the string already holds.
  t.clear();
  detail::appendTextValue(t, std::string("\x01", 1));
  EXPECT_EQ(t, R"("\x01")");
}

}  // namespace
}  // namespace relay::logger
