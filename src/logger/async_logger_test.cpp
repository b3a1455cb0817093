#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace relay::logger {
namespace {

using namespace std::chrono_literals;

// A sink that records lines and can be held shut: a write that arrives while it is shut waits
// inside the sink (as a full disk or a stalled pipe reader would make it) until Open.
class GateSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::unique_lock lk(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lk, [&] { return open_; });
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  void Shut() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until a write is held inside the sink (bounded).
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, 30s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

Config jsonConfig() {
  Config c;
  c.Level = 4;
  c.Format = "json";
  return c;
}

std::string msgOf(const std::string& line) {
  static const std::regex msg(R"re("msg":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, msg) ? m[1].str() : std::string();
}

TEST(AsyncLogger, RecordsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  auto sink = std::make_shared<GateSink>();
  {
    Logger l = NewAsyncLogger(jsonConfig(), sink);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) l.WithField("t", t).Infof("record %d %s", i, std::string(100, 'x'));
      });
    }
    for (auto& t : ts) t.join();
    Flush();
    EXPECT_EQ(sink->Lines().size(), 2000u);
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2000u);
  std::regex shape(R"re(^\{"time":"[^"]+","level":"INFO","msg":"record (\d+) x{100}","t":(\d)\}\n$)re");
  int next[4] = {0, 0, 0, 0};
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[2].str());
    EXPECT_EQ(std::stoi(m[1].str()), next[t]++) << line;
  }
}

TEST(AsyncLogger, AFullQueueDropsCountsAndReportsWithoutHoldingTheCaller) {
  auto sink = std::make_shared<GateSink>();
  const std::string pad(100, 'p');
  Logger l = NewAsyncLogger(jsonConfig(), sink, 1000);
  uint64_t before = DroppedRecords();

  sink->Shut();
  l.Infof("first %s", pad);
  ASSERT_TRUE(sink->WaitEntered(1));  // the writer holds "first" inside the stalled sink
  // Each record is about 170 octets: five fit into the 1000-octet queue, the rest are dropped.
  // Every call returns although the sink does not move.
  for (int i = 0; i < 20; ++i) l.Infof("queued %02d %s", i, pad);
  uint64_t dropped = DroppedRecords() - before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 20u);

  sink->Open();
  Flush();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1 + (20 - dropped) + 1);
  EXPECT_EQ(msgOf(lines[0]), "first " + pad);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(msgOf(lines[i]), Format("queued %02d %s", i - 1, pad)) << "the oldest records are kept, in order";
  }
  EXPECT_EQ(msgOf(lines.back()), Format("日志队列已满, 丢弃记录: 数量=%d", dropped));
  EXPECT_NE(lines.back().find(R"("level":"WARN")"), std::string::npos) << lines.back();

  // Room again: nothing more is dropped or reported.
  l.Infof("after");
  Flush();
  EXPECT_EQ(DroppedRecords() - before, dropped);
  lines = sink->Lines();
  EXPECT_EQ(msgOf(lines.back()), "after");
}

TEST(AsyncLogger, TheLastCopyWritesWhatIsQueuedBeforeItsThreadEnds) {
  auto sink = std::make_shared<GateSink>();
  {
    Logger l = NewAsyncLogger(jsonConfig(), sink);
    Logger derived = l.WithField("k", 1);
    for (int i = 0; i < 300; ++i) derived.Infof("r%d", i);
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(msgOf(lines.back()), "r299");
}

// The configured logger of a child process that writes to a pipe; what reached the pipe and how
// the child ended.
struct ChildRun {
  std::vector<std::string> lines;
  int status = -1;
};
template <class F>
ChildRun runChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    Config c = jsonConfig();
    c.Output = "stdout";
    InitLogger(c);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ChildRun r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.lines.push_back(out.substr(start, nl - start));
  }
  return r;
}

TEST(AsyncLogger, AFatalRecordFollowsEverythingQueuedBeforeIt) {
  ChildRun r = runChild([] {
    for (int i = 0; i < 5000; ++i) Infof("before %d", i);
    Fatalf("重连回调失败: %s", "x");
  });
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 5001u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(msgOf(r.lines[i]), Format("before %d", i));
  EXPECT_EQ(msgOf(r.lines.back()), "重连回调失败: x");
}

TEST(AsyncLogger, FlushBeforeAnImmediateExitLosesNothing) {
  ChildRun r = runChild([] {
    for (int i = 0; i < 5000; ++i) Infof("line %d", i);
    Flush();
  });
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 5000u);
  EXPECT_EQ(msgOf(r.lines.back()), "line 4999");
}

// A sink that takes nothing cannot hold a flush: it waits its bound, then counts what was not
// written; once the sink takes lines again nothing is lost.
TEST(AsyncLogger, FlushWithinAStalledSinkReturnsInItsBoundCountingWhatWasNotWritten) {
  auto sink = std::make_shared<GateSink>();
  {
    Logger l = NewAsyncLogger(jsonConfig(), sink);
    sink->Shut();
    l.Infof("held in the sink");
    ASSERT_TRUE(sink->WaitEntered(1));
    for (int i = 0; i < 10; ++i) l.Infof("queued %d", i);
    EXPECT_EQ(FlushWithin(200ms), 11u);
    // Again: what the stalled writer holds and what waits behind it are still unwritten.
    EXPECT_EQ(FlushWithin(50ms), 11u);
    sink->Open();
    EXPECT_EQ(FlushWithin(30s), 0u);
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(msgOf(lines.front()), "held in the sink");
  EXPECT_EQ(msgOf(lines.back()), "queued 9");
}

TEST(AsyncLogger, FrameLinesFollowTheConfiguration) {
  EXPECT_TRUE(Config().Frames);
  struct Case {
    bool frames;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Logger saved = Default();
    Config conf = jsonConfig();
    conf.Output = "stderr";
    conf.Frames = c.frames;
    InitLogger(conf);
    EXPECT_EQ(FrameLines(), c.frames);
    SetDefault(saved);
  }
}

}  // namespace
}  // namespace relay::logger
