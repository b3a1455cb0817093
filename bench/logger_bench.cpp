// The cost of one log record: formatting, context fields and encoding, written to a sink that
// drops the line (so the figure is the logger's own work, not the terminal's).
#include <benchmark/benchmark.h>

#include "logger/logger.h"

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
  const std::vector<uint8_t> frame{0x68, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x64, 0x01, 0x07, 0x00,
                                   0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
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

}  // namespace
