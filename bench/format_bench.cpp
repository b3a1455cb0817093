// The formatter on a typical frame log line: a text, a number and 20 octets in "% X".
#include "base/format.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

void BM_FormatFrameLog(benchmark::State& state) {
  const std::string addr = "192.168.1.20:52344";
  const std::array<uint8_t, 20> frame = {0x68, 0x12, 0x02, 0x00, 0x04, 0x00, 0x64, 0x01, 0x07, 0x00,
                                         0x01, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00};
  int seq = 0;
  for (auto _ : state) {
    std::string s = relay::Format("发送数据到 %s, 序号 %d: % X", addr, ++seq, frame);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatFrameLog);

}  // namespace
