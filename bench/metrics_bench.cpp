// The cost of the metrics on the hot paths (one frame counted, one platform call observed) and of
// one scrape of a registry holding the series a busy station has.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

using namespace relay;

// One sent I-frame: the table look-up of its series and the atomic add. With several threads, all
// on the same series (the worst case: every session answering interrogations at once).
void BM_MetricsFrameCounted(benchmark::State& state) {
  metrics::IFrame(metrics::Direction::Sent, 1, 20);  // the series exists before timing
  for (auto _ : state) metrics::IFrame(metrics::Direction::Sent, 1, 20);
}
BENCHMARK(BM_MetricsFrameCounted)->Threads(1)->Threads(2);

void BM_MetricsPlatformCallObserved(benchmark::State& state) {
  for (auto _ : state) {
    metrics::PlatformCall(metrics::PlatformService::Core, std::chrono::milliseconds(3), metrics::PlatformFailure::None);
  }
}
BENCHMARK(BM_MetricsPlatformCallObserved);

// A scrape: every family, the frames of a station serving interrogations, counter interrogations,
// commands and clock synchronisation in both directions.
void BM_MetricsExposition(benchmark::State& state) {
  const uint8_t types[] = {1, 9, 15, 46, 100, 101, 103};
  const uint8_t causes[] = {3, 6, 7, 10, 20, 37, 44, 45, 46, 47};
  for (auto t : types) {
    for (auto c : causes) {
      metrics::IFrame(metrics::Direction::Sent, t, c);
      metrics::IFrame(metrics::Direction::Received, t, c);
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics::Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsExposition);

}  // namespace
