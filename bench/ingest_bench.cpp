// The station's own share of ingesting one live-data message, without a broker, split where the
// transport splits it:
//   BM_IngestLiveData        the handler: split the topic (into a reused vector, as the transport's
//                            pool threads do) and store the message's fields in the live value
//                            cache, spread over 1,000 records of one table as a busy project
//                            would publish them;
//   BM_IngestThroughStream   the same messages handed from one thread (Paho's receiving thread in
//                            the transport) through an ordered MessageStream to the shared worker
//                            pool, which runs the handler: the hop's cost on top of the handler's.
//                            CPU time is the whole process's, per message, in "cpu_ns_per_msg".
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/data_intake.h"
#include "models/live_cache.h"
#include "mq/topic.h"
#include "mq/worker_pool.h"

namespace relay::models {
namespace {

constexpr int kRecords = 1000;

struct Messages {
  std::vector<std::string> topics, payloads;
  Messages() {
    for (int i = 0; i < kRecords; ++i) {
      topics.push_back("data/p1/t1/r" + std::to_string(i));
      payloads.push_back(R"({"time":1765800000000,"fields":{"v":)" + std::to_string(i) + R"(.5,"s":1,"q":0}})");
    }
  }
};

void BM_IngestLiveData(benchmark::State& state) {
  const Messages m;
  auto cache = NewProjectCacheData();
  std::vector<std::string> parts;
  int i = 0;
  for (auto _ : state) {
    mq::splitTopicInto(m.topics[i], "/", 4, parts);
    recDataHandle(*cache, 4, parts, m.payloads[i]);
    i = (i + 1) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestLiveData);

double processCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The intake as a stream's delivery; counts what it has handled.
class Intake : public mq::Delivery {
 public:
  explicit Intake(ProjectCacheData& cache) : cache_(cache) {}
  void Deliver(const std::string& topic, const std::string& payload) const override {
    thread_local std::vector<std::string> parts;
    mq::splitTopicInto(topic, "/", 4, parts);
    recDataHandle(cache_, 4, parts, payload);
    if (++handled == target.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  mutable std::atomic<int64_t> handled{0};
  std::atomic<int64_t> target{-1};
  mutable std::mutex mu;
  mutable std::condition_variable cv;

 private:
  ProjectCacheData& cache_;
};

void BM_IngestThroughStream(benchmark::State& state) {
  constexpr int kBatch = 10000;
  const Messages m;
  auto cache = NewProjectCacheData();
  auto intake = std::make_shared<Intake>(*cache);
  // As many ordered streams as the MQTT transport keeps, chosen by topic as it chooses them.
  std::vector<std::unique_ptr<mq::MessageStream>> streams;
  for (int s = 0; s < 16; ++s) streams.push_back(std::make_unique<mq::MessageStream>(mq::WorkerPool::Shared()));
  double cpu = 0;
  int64_t pushed = 0;
  for (auto _ : state) {
    intake->target = pushed + kBatch;
    const double cpu0 = processCpuNs();
    for (int k = 0; k < kBatch; ++k) {
      const std::string& topic = m.topics[k % kRecords];
      streams[std::hash<std::string>{}(topic) % streams.size()]->Push(intake, topic, m.payloads[k % kRecords]);
    }
    pushed += kBatch;
    std::unique_lock lk(intake->mu);
    intake->cv.wait(lk, [&] { return intake->handled.load() >= pushed; });
    cpu += processCpuNs() - cpu0;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["cpu_ns_per_msg"] = cpu / static_cast<double>(pushed);
}
BENCHMARK(BM_IngestThroughStream)->UseRealTime();

}  // namespace
}  // namespace relay::models
