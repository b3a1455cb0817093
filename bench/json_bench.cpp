// Decoding and encoding a typical live-data message.
#include "json/json.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

// DataID and the Fields values are json::Value, so they can hold whatever JSON type arrives;
// kMessage puts a number, a boolean and a string in Fields.
struct DataMessage {
  std::string TableID;
  relay::json::Value DataID;
  std::map<std::string, relay::json::Value> Fields;
  std::string Source;
  int64_t Time = 0;
  RELAY_JSON_NAMED(TableID, "tableId", DataID, "tableDataId", Fields, "fields", Source, "source", Time, "time")
};

const std::string kMessage =
    R"({"tableId":"t1","tableDataId":"r1","fields":{"temp":21.5,"on":true,"name":"x"},"source":"s","time":1700000000000})";

void BM_UnmarshalLiveData(benchmark::State& state) {
  for (auto _ : state) {
    // Built anew on each pass so that no map nodes or string buffers carry over; its construction
    // and destruction are therefore part of the timed work.
    DataMessage m;
    relay::Error err = relay::json::Unmarshal(kMessage, m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_UnmarshalLiveData);

void BM_MarshalLiveData(benchmark::State& state) {
  DataMessage m;
  // Decoded once, outside the timing. After SkipWithError the loop below runs no iterations.
  if (relay::json::Unmarshal(kMessage, m)) state.SkipWithError("message does not decode");
  for (auto _ : state) {
    auto out = relay::json::Marshal(m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalLiveData);

}  // namespace
