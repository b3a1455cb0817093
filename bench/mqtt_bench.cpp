// MQTT ingest: how many live-data messages per second the MQTT transport hands to a handler,
// beside mosquitto_sub receiving the same stream from the same broker in the same run.
//
// Each iteration starts mosquitto_sub (-C N) and subscribes the transport to data/p1/#, then a
// pipelined Paho publisher sends N messages of ~60 bytes at QoS 0. Both rates are measured from
// the first publish to the last message received; "ratio" is transport / mosquitto_sub.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include "fixtures/mosquitto_fixture.h"
#include "mq/mqtt.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

using Clock = std::chrono::steady_clock;

void BM_MqttIngest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fixtures::MosquittoServer broker(
      fixtures::MosquittoServer::Options{"", "", "log_type subscribe\nlog_type error\nlog_type warning"});
  MQTTConfig cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  auto [q, cleanup, err] = mq::testing::Split(NewMQTTClient(cfg));
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }

  std::atomic<int> count{0};
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point relayDone;
  Error cerr = q->Consume(Context(), {"data", "p1", "#"}, 4,
                          [&](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
                            benchmark::DoNotOptimize(parts.data());
                            benchmark::DoNotOptimize(payload.data());
                            if (++count == n) {
                              std::lock_guard lk(mu);
                              relayDone = Clock::now();
                              cv.notify_all();
                            }
                          });
  if (cerr) {
    state.SkipWithError(cerr.text().c_str());
    return;
  }

  // Up to kWindow publishes in flight: Paho refuses more than its buffer holds.
  constexpr int kWindow = 4000;
  ::mqtt::async_client pub(cfg.DNS(), "bench-pub", kWindow + 100, nullptr);
  ::mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  pub.connect(opts)->wait();

  double relayRate = 0, subRate = 0;
  int iteration = 0;
  for (auto _ : state) {
    count = 0;
    relayDone = {};
    std::string subId = "bench-sub-" + std::to_string(iteration++);
    fixtures::ChildProcess sub;
    sub.Start({"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.port()), "-i", subId, "-t",
               "data/p1/#", "-C", std::to_string(n), "-q", "0"},
              {}, "/dev/null");
    if (!broker.WaitLog(subId + " 0 data/p1/#", std::chrono::seconds(10))) {
      state.SkipWithError("mosquitto_sub did not subscribe");
      break;
    }

    auto t0 = Clock::now();
    std::vector<::mqtt::delivery_token_ptr> inFlight(kWindow);
    for (int i = 0; i < n; ++i) {
      auto& slot = inFlight[i % kWindow];
      if (slot) slot->wait();
      std::string topic = "data/p1/t1/r" + std::to_string(i % 100);
      std::string payload = R"({"time":1765800000000,"fields":{"v":)" + std::to_string(i) + R"(,"s":1}})";
      slot = pub.publish(topic, payload.data(), payload.size(), 0, false);
    }
    for (auto& t : inFlight) {
      if (t) t->wait();
    }

    Clock::time_point subDone;
    bool subOk = fixtures::WaitUntil(
        [&] {
          if (sub.Running()) return false;
          subDone = Clock::now();
          return true;
        },
        std::chrono::seconds(120));
    std::unique_lock lk(mu);
    bool relayOk = cv.wait_for(lk, std::chrono::seconds(120), [&] { return count.load() >= n; });
    if (!subOk || !relayOk) {
      state.SkipWithError("not every message arrived");
      break;
    }
    double relaySec = std::chrono::duration<double>(relayDone - t0).count();
    double subSec = std::chrono::duration<double>(subDone - t0).count();
    state.SetIterationTime(relaySec);
    relayRate += n / relaySec;
    subRate += n / subSec;
  }
  pub.disconnect()->wait();
  cleanup();
  if (iteration > 0) {
    state.counters["relay_msgs_per_s"] = relayRate / iteration;
    state.counters["mosquitto_sub_msgs_per_s"] = subRate / iteration;
    state.counters["ratio"] = subRate > 0 ? relayRate / subRate : 0;
  }
}

BENCHMARK(BM_MqttIngest)->Arg(200000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relay::mq
