// The station's own share of ingesting one live-data message, without a broker: split the topic
// as the transport does and store the message's fields in the live value cache, spread over
// 1,000 records of one table as a busy project would publish them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/data_intake.h"
#include "models/live_cache.h"
#include "mq/topic.h"

namespace relay::models {
namespace {

void BM_IngestLiveData(benchmark::State& state) {
  constexpr int kRecords = 1000;
  auto cache = NewProjectCacheData();
  std::vector<std::string> topics, payloads;
  for (int i = 0; i < kRecords; ++i) {
    topics.push_back("data/p1/t1/r" + std::to_string(i));
    payloads.push_back(R"({"time":1765800000000,"fields":{"v":)" + std::to_string(i) + R"(.5,"s":1,"q":0}})");
  }
  int i = 0;
  for (auto _ : state) {
    const auto parts = mq::splitTopic(topics[i], "/", 4);
    recDataHandle(*cache, 4, parts, payloads[i]);
    i = (i + 1) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestLiveData);

}  // namespace
}  // namespace relay::models
