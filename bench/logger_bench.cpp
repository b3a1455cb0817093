// The cost of one log record: formatting, context fields and encoding, written to a sink that
// drops the line (so the figure is the logger's own work, not the terminal's); and the cost to
// the caller of a record that goes to a real log file, written synchronously or handed to the
// writer thread.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fixtures/server_process.h"
#include "logger/logger.h"
#include "logger/rotating_file.h"

namespace {

using namespace relay;

class NullSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

logger::Logger makeLogger(const char* format) {
  logger::Config c;
  c.Level = 4;
  c.Format = format;
  c.Syslog = {"p1-inst-svc", "p1"};
  return logger::NewLogger(c, std::make_shared<NullSink>());
}

void BM_LogRecordJson(benchmark::State& state) {
  auto l = makeLogger("json");
  Context ctx = logger::NewModuleContext(Context(), "启动服务");
  const std::vector<uint8_t> frame{0x68, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x64, 0x01,
                                   0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
  for (auto _ : state) l.InfoContext(ctx, "发送数据 %s [% X]", "127.0.0.1:40000", frame);
}
BENCHMARK(BM_LogRecordJson);

void BM_LogRecordText(benchmark::State& state) {
  auto l = makeLogger("text");
  Context ctx = logger::NewModuleContext(Context(), "启动服务");
  for (auto _ : state) l.InfoContext(ctx, "收到数据 %s 长度 %d", "127.0.0.1:40000", 16);
}
BENCHMARK(BM_LogRecordText);

// A record below the minimum severity: what a debug line costs in production.
void BM_LogRecordFiltered(benchmark::State& state) {
  auto l = makeLogger("json");
  for (auto _ : state) l.Debugf("调试 %s %d", "x", 1);
}
BENCHMARK(BM_LogRecordFiltered);

// One frame record (the per-frame info line of a session, 16 octets) into a log file; argument
// 0 writes it on the caller's thread, 1 hands it to the writer thread. The time is the caller's:
// with the writer thread it no longer contains the file write. "dropped" counts records the
// queue could not take (none means the writer kept up with the caller).
void BM_LogRecordToFile(benchmark::State& state) {
  const bool async = state.range(0) == 1;
  fixtures::TempDir dir("relay-logger-bench");
  {
    auto file = std::make_shared<logger::RotatingFile>(dir.path() + "/bench.log", int64_t(1) << 40, 0, 0);
    logger::Config c;
    c.Level = 4;
    c.Format = "json";
    c.Syslog = {"p1-inst-svc", "p1"};
    auto l = async ? logger::NewAsyncLogger(c, file) : logger::NewLogger(c, file);
    Context ctx = logger::NewModuleContext(Context(), "启动服务");
    const std::vector<uint8_t> frame{0x68, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x64, 0x01,
                                     0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
    uint64_t dropped = logger::DroppedRecords();
    for (auto _ : state) l.InfoContext(ctx, "发送数据 %s [% X]", "127.0.0.1:40000", frame);
    logger::Flush();
    state.counters["dropped"] = static_cast<double>(logger::DroppedRecords() - dropped);
  }
  state.SetLabel(async ? "writer thread" : "caller writes");
}
BENCHMARK(BM_LogRecordToFile)->Arg(0)->Arg(1);

}  // namespace
