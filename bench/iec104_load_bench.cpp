// The IEC 104 server under load, measured as a master sees it over loopback TCP:
//   - general interrogation of 10,000 single points plus 10,000 normalised values, all cached,
//     on one common address: time from the activation to its termination;
//   - idle sessions: how much resident memory each open session costs the process.
// Log records go to a sink that drops them, at the default info level and at error level.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"

namespace {

using namespace relay;
using service::testsupport::Bytes;
using service::testsupport::Frame;
using service::testsupport::RawMaster;

class NullSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

class QuietLogs {
 public:
  explicit QuietLogs(logger::LogLevel level) : previous_(logger::Default()) {
    logger::Config c;
    c.Level = level;
    c.Format = "json";
    logger::SetDefault(logger::NewLogger(c, std::make_shared<NullSink>()));
  }
  ~QuietLogs() { logger::SetDefault(previous_); }

 private:
  logger::Logger previous_;
};

// A started server whose common address 1 has `points` single points and as many normalised
// values, every one of them cached from a live data message.
struct Station {
  explicit Station(int points) {
    json::Value setting{{"rtu", 1}, {"tags", json::Value::array()}};
    json::Value fields = json::Value::object();
    for (int i = 0; i < points; ++i) {
      const std::string s = "s" + std::to_string(i), n = "n" + std::to_string(i);
      setting["tags"].push_back(
          {{"type", 1}, {"addr", i}, {"table", {{"id", "t"}}}, {"tableData", {{"id", "r"}}}, {"tagid", {{"id", s}}}});
      setting["tags"].push_back(
          {{"type", 9}, {"addr", i}, {"table", {{"id", "t"}}}, {"tableData", {{"id", "r"}}}, {"tagid", {{"id", n}}}});
      fields[s] = i % 2;
      fields[n] = i;
    }
    json::Value doc{{"port", 0}, {"setting", json::Value::array({setting})}};
    server = service::NewDriverIEC104Server();
    if (Error err = server->Start(Context::Background(), app, doc.dump())) throw std::runtime_error(err.text());
    json::Value msg{{"time", 1}, {"fields", fields}};
    mq->deliver("data/p1/t/r", msg.dump());
  }

  std::shared_ptr<service::testsupport::FakeAPI> api = std::make_shared<service::testsupport::FakeAPI>();
  std::shared_ptr<service::testsupport::FakeMQ> mq = std::make_shared<service::testsupport::FakeMQ>();
  service::testsupport::FakeApp app{api, mq, "p1"};
  std::shared_ptr<service::DriverIEC104Server> server;
};

Bytes interrogation(uint16_t ns, uint16_t nr) {
  return RawMaster::IFrame(ns, nr, {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14});
}

// range(0): log level (4 info, 0 error).
void BM_GeneralInterrogation20k(benchmark::State& state) {
  QuietLogs logs(static_cast<logger::LogLevel>(state.range(0)));
  Station station(10000);
  RawMaster master(station.server->ListenPort(), std::chrono::seconds(60));
  uint16_t ns = 0, nr = 0;
  int64_t frames = 0, objects = 0;
  for (auto _ : state) {
    master.send(interrogation(ns, nr));
    ns = static_cast<uint16_t>((ns + 1) % 32768);
    while (true) {
      Frame f = Frame::Parse(master.readFrame());
      ++frames;
      nr = static_cast<uint16_t>((f.ns + 1) % 32768);
      if (f.type == 1 || f.type == 9) objects += f.count();
      if (f.type == 0x64 && f.cause == 10) break;
    }
  }
  state.counters["frames_per_gi"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
  state.counters["objects_per_gi"] = benchmark::Counter(static_cast<double>(objects) / state.iterations());
}
BENCHMARK(BM_GeneralInterrogation20k)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// range(0): idle sessions opened (each has exchanged one TESTFR, so it is fully set up).
void BM_IdleSessions(benchmark::State& state) {
  QuietLogs logs(4);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const int n = static_cast<int>(state.range(0));
  Station station(1);
  const Bytes testFr{0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
  double perSession = 0;
  for (auto _ : state) {
    const long before = residentKiB();
    std::vector<std::unique_ptr<RawMaster>> masters;
    masters.reserve(n);
    for (int i = 0; i < n; ++i) {
      masters.push_back(std::make_unique<RawMaster>(station.server->ListenPort()));
      masters.back()->send(testFr);
      masters.back()->readFrame();
    }
    const long after = residentKiB();
    perSession = (after - before) * 1024.0 / n;
    state.counters["sessions"] = static_cast<double>(station.server->SessionCount());
    masters.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (station.server->SessionCount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  state.counters["rss_bytes_per_session"] = perSession;
}
BENCHMARK(BM_IdleSessions)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
