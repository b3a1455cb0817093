// Latency of a spontaneous change: from the publish of a live value on the broker to the frame
// that carries it at a master. A real mosquitto, the gateway's MQTT transport, a station in the
// standard profile and a raw master on loopback, one change at a time (each waits for its frame
// before the next is published), so that the figure is the path's own latency and not a queue's.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include "fixtures/mosquitto_fixture.h"
#include "json/json.h"
#include "mq/mqtt.h"
#include "mq/opened_test_util.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"
#include "station.h"

namespace relay::bench {
namespace {

using Clock = std::chrono::steady_clock;

using service::testsupport::QueueApp;

void BM_SpontaneousLatency(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BenchLogs logs(logger::LogLevel(3), false);
  fixtures::MosquittoServer broker(fixtures::MosquittoServer::Options{"", "", "log_type subscribe\nlog_type error"});
  mq::MQTTConfig cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  auto [q, cleanup, err] = mq::testing::Split(mq::NewMQTTClient(cfg));
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  QueueApp app(q);
  service::ServerOptions opts;
  opts.link.profile = service::Profile::Standard;
  auto server = service::NewDriverIEC104Server(opts);
  const std::string doc = service::testsupport::ServiceDocument().tag(1, 9, 0, "t1", "r1", "v").text();
  if (Error e = server->Start(Context::Background(), app, doc)) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  // The subscription is made by the start; the broker confirms it before the first publish.
  broker.WaitLog("data/p1/#", std::chrono::seconds(10));

  ::mqtt::async_client pub(cfg.DNS(), "bench-spontaneous", 100, nullptr);
  ::mqtt::connect_options copts;
  copts.set_clean_session(true);
  copts.set_mqtt_version(MQTTVERSION_3_1_1);
  pub.connect(copts)->wait();

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n) * 3);
  int value = 0;
  for (auto _ : state) {
    RawMaster m(server->ListenPort());
    // STARTDT con and the end of initialisation, acknowledged with the first change.
    uint16_t received = m.startDataTransfer({1});
    const auto began = Clock::now();
    for (int i = 0; i < n; ++i) {
      ++value;
      const std::string payload = R"({"fields":{"v":)" + std::to_string(value % 30000) + "}}";
      const auto t0 = Clock::now();
      pub.publish("data/p1/t1/r1", payload.data(), payload.size(), 0, false);
      Frame f = Frame::Parse(m.readFrame());
      const auto t1 = Clock::now();
      if (!f.isI || (f.cause & 0x3F) != 3) {
        state.SkipWithError("not a spontaneous frame");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // Acknowledged at once, as a master with w = 1 does: the window never closes.
      received = static_cast<uint16_t>((received + 1) & 0x7FFF);
      m.send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received << 1), static_cast<uint8_t>(received >> 7)});
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  pub.disconnect()->wait();
  server.reset();
  cleanup();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
  state.counters["changes"] = static_cast<double>(micros.size());
}

BENCHMARK(BM_SpontaneousLatency)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relay::bench
