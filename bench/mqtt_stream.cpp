// The live-data stream of BM_MqttIngest, published from a process of its own so that the
// publisher shares nothing with the subscriber being measured (Paho keeps one set of threads, one
// lock and one allocation registry per process for all its clients).
//
//   mqtt_stream HOST PORT N
// Connects, prints "ready", waits for SIGUSR1, then publishes N live-data messages of about 60
// bytes at QoS 0 on data/p1/t1/r0 .. r99, pipelined, and exits 0 once every publish is sent.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT N\n", argv[0]);
    return 2;
  }
  // Blocked before Paho starts its threads, so that only sigwait receives it.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);

  const std::string uri = std::string("tcp://") + argv[1] + ":" + argv[2];
  const int n = std::atoi(argv[3]);
  // Up to kWindow publishes in flight: Paho refuses more than its buffer holds.
  constexpr int kWindow = 4000;
  try {
    mqtt::async_client pub(uri, "bench-pub", kWindow + 100, nullptr);
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    pub.connect(opts)->wait();
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&go, &sig);

    std::vector<mqtt::delivery_token_ptr> inFlight(kWindow);
    for (int i = 0; i < n; ++i) {
      auto& slot = inFlight[i % kWindow];
      if (slot) slot->wait();
      const std::string topic = "data/p1/t1/r" + std::to_string(i % 100);
      const std::string payload = R"({"time":1765800000000,"fields":{"v":)" + std::to_string(i) + R"(,"s":1}})";
      slot = pub.publish(topic, payload.data(), payload.size(), 0, false);
    }
    for (auto& t : inFlight) {
      if (t) t->wait();
    }
    pub.disconnect()->wait();
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "mqtt_stream: %s\n", e.what());
    return 1;
  }
  return 0;
}
