// MQTT ingest: how many live-data messages per second go through the MQTT transport into the live
// value cache, beside mosquitto_sub receiving the same stream from the same broker in the same run.
//
// Each iteration starts mosquitto_sub (-C N, QoS 0, output to /dev/null) and, with the transport
// subscribed to data/p1/# at QoS 0, the publisher process (bench/mqtt_stream.cpp) sends N messages
// of ~60 bytes at QoS 0. Both subscribers receive the same stream at the same time, so whatever else loads the
// machine loads both alike. The transport's handler is the service's intake (decode, store in the
// cache, collect the changes), so a message counts once it is in the cache; mosquitto_sub's once
// it has been printed. Both rates are measured from the first publish: the transport's to the
// last message stored, mosquitto_sub's to its exit after the last message (watched through a
// process descriptor, not polled); "ratio" is transport / mosquitto_sub over all iterations,
// "ratio_min" and "ratio_max" the spread of the single iterations. While the publisher sets the
// pace both rates follow it; the CPU time each subscriber spent per message (this whole process
// for the transport, the reaped child for mosquitto_sub) shows what each could take.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/mosquitto_fixture.h"
#include "models/data_intake.h"
#include "models/live_cache.h"
#include "mq/mqtt.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

using Clock = std::chrono::steady_clock;

// Waits at most `bound` for the child to end and reaps it: the moment its end was seen and the
// CPU time it used.
bool waitExit(fixtures::ChildProcess& child, std::chrono::milliseconds bound, Clock::time_point& ended,
              double& cpuSeconds) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(bound.count()));
  ended = Clock::now();
  ::close(fd);
  if (r != 1) return false;
  int status = 0;
  rusage ru{};
  if (::wait4(child.pid(), &status, 0, &ru) != child.pid()) return false;
  child.Forget();
  cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU time of this whole process (the transport's threads, the worker pool, the cache).
double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of this process's threads named `name` (Paho's receiving thread is "MQTTAsync_rcv").
double threadCpuSeconds(const std::string& name) {
  double total = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    // After the name: state, then 10 fields before utime and stime (fields 14 and 15).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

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

  auto cache = models::NewProjectCacheData();
  std::atomic<int> count{0};
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point relayDone;
  // A started service has a point index and so collects each message's changes.
  const models::ChangeSink sink = [](std::vector<models::GeneralTagInfo>& changed, int64_t) {
    benchmark::DoNotOptimize(changed.data());
  };
  Error cerr = q->Consume(Context(), {"data", "p1", "#"}, 4,
                          [&](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
                            models::recDataHandle(*cache, 4, parts, payload, sink);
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

  fixtures::TempDir logs("mqtt-bench");
  double relayRate = 0, subRate = 0;
  double ratioMin = 0, ratioMax = 0;
  double relayCpuPerMsg = 0, subCpuPerMsg = 0, rcvCpuPerMsg = 0;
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

    fixtures::ChildProcess pub;
    const std::string pubLog = logs.path() + "/stream-" + std::to_string(iteration) + ".log";
    pub.Start({RELAY_MQTT_STREAM, broker.host(), std::to_string(broker.port()), std::to_string(n)}, {}, pubLog);
    if (!fixtures::WaitUntil(
            [&] { return fixtures::ReadFile(pubLog).find("ready") != std::string::npos || !pub.Running(); },
            std::chrono::seconds(10)) ||
        !pub.Running()) {
      state.SkipWithError("the publisher did not connect");
      break;
    }
    const auto t0 = Clock::now();
    const double cpu0 = processCpuSeconds();
    const double rcv0 = threadCpuSeconds("MQTTAsync_rcv");
    ::kill(pub.pid(), SIGUSR1);

    Clock::time_point subDone;
    double subCpu = 0;
    const bool subOk = waitExit(sub, std::chrono::seconds(120), subDone, subCpu);
    std::unique_lock lk(mu);
    bool relayOk = cv.wait_for(lk, std::chrono::seconds(120), [&] { return count.load() >= n; });
    lk.unlock();
    const double relayCpu = processCpuSeconds() - cpu0;
    const double rcvCpu = threadCpuSeconds("MQTTAsync_rcv") - rcv0;
    if (!subOk || !relayOk || pub.Wait(std::chrono::seconds(10)) != 0) {
      state.SkipWithError("not every message arrived");
      break;
    }
    double relaySec = std::chrono::duration<double>(relayDone - t0).count();
    double subSec = std::chrono::duration<double>(subDone - t0).count();
    state.SetIterationTime(relaySec);
    relayRate += n / relaySec;
    subRate += n / subSec;
    relayCpuPerMsg += relayCpu / n;
    rcvCpuPerMsg += rcvCpu / n;
    subCpuPerMsg += subCpu / n;
    const double ratio = subSec / relaySec;
    ratioMin = iteration == 1 ? ratio : std::min(ratioMin, ratio);
    ratioMax = iteration == 1 ? ratio : std::max(ratioMax, ratio);
  }
  cleanup();
  if (iteration > 0) {
    state.counters["relay_msgs_per_s"] = relayRate / iteration;
    state.counters["mosquitto_sub_msgs_per_s"] = subRate / iteration;
    state.counters["ratio"] = subRate > 0 ? relayRate / subRate : 0;
    state.counters["ratio_min"] = ratioMin;
    state.counters["ratio_max"] = ratioMax;
    // What each costs a core per message, whatever the stream's pace: the capacity behind the rates.
    state.counters["relay_cpu_us_per_msg"] = relayCpuPerMsg / iteration * 1e6;
    state.counters["mosquitto_sub_cpu_us_per_msg"] = subCpuPerMsg / iteration * 1e6;
    // Of the transport's, what its one receiving thread spent: the part that cannot run in parallel.
    state.counters["relay_receiver_cpu_us_per_msg"] = rcvCpuPerMsg / iteration * 1e6;
  }
}

BENCHMARK(BM_MqttIngest)->Arg(200000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relay::mq
