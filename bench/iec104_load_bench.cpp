// The IEC 104 server under load, measured as a master sees it over loopback TCP:
//   - general interrogation of 10,000 single points plus 10,000 normalised values, all cached,
//     on one common address: time from the activation to its termination, beside the wire floor
//     (the same octets, pre-encoded, written by a plain socket to the same kind of master);
//   - the same interrogation over TLS beside a plain station;
//   - general interrogation of 6 cached points;
//   - idle sessions: how much resident memory each open session costs the process.
// Log records go to a JSON file, at the default info level and at error level.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_pki.h"
#include "service/tls.h"
#include "station.h"

namespace {

using namespace relay;
using namespace relay::bench;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A plain socket that answers every interrogation activation with the same pre-encoded octets in
// one write: what the wire and the master cost, without the station.
class WireFloor {
 public:
  explicit WireFloor(const std::vector<Bytes>& frames) {
    for (const auto& f : frames) answer_.insert(answer_.end(), f.begin(), f.end());
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0) {
      throw std::runtime_error("wire floor: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WireFloor() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (conn_ >= 0) ::close(conn_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    uint8_t request[16];
    while (true) {
      std::size_t got = 0;
      while (got < sizeof request) {
        const ssize_t k = ::recv(conn_, request + got, sizeof request - got, 0);
        if (k <= 0) return;
        got += static_cast<std::size_t>(k);
      }
      std::size_t done = 0;
      while (done < answer_.size()) {
        const ssize_t k = ::send(conn_, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return;
        done += static_cast<std::size_t>(k);
      }
    }
  }

  Bytes answer_;
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// range(0): log level (4 info, the default; 0 error). Iteration time is the station's; the wire
// floor is measured in the same iterations, alternating with it.
void BM_GeneralInterrogation20k(benchmark::State& state) {
  BenchLogs logs(static_cast<logger::LogLevel>(state.range(0)));
  Station station(10000);
  RawMaster master(station.server->ListenPort(), std::chrono::seconds(60));
  Interrogator gi(master);
  std::vector<Bytes> answer;
  gi.run(&answer);  // warm-up, and the octets the wire floor sends
  WireFloor floor(answer);
  RawMaster floorMaster(floor.port(), std::chrono::seconds(60));
  Interrogator floorGi(floorMaster);

  std::vector<double> station_s, floor_s;
  int frames = 0;
  for (auto _ : state) {
    const double t = gi.timed(&frames);
    state.SetIterationTime(t);
    station_s.push_back(t);
    floor_s.push_back(floorGi.timed());
  }
  const double s = median(station_s), f = median(floor_s);
  state.counters["frames_per_gi"] = frames;
  state.counters["median_ms"] = s * 1e3;
  state.counters["wire_floor_ms"] = f * 1e3;
  state.counters["ratio_to_floor"] = f > 0 ? s / f : 0;
}
BENCHMARK(BM_GeneralInterrogation20k)->Arg(4)->Arg(0)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same interrogation in the standard profile (k 12, w 8): the station stops at 12
// unacknowledged frames and the master acknowledges every 8, so the answer flows in windows
// instead of one stream. Info level into a JSON file.
void BM_GeneralInterrogation20kStandard(benchmark::State& state) {
  BenchLogs logs(logger::LogLevel(4));
  service::ServerOptions opts;
  opts.link.profile = service::Profile::Standard;
  Station station(10000, opts);
  RawMaster master(station.server->ListenPort(), std::chrono::seconds(60));
  const uint16_t initialised = master.startDataTransfer({1});  // STARTDT con, end of initialisation
  Interrogator gi(master, opts.link.w, initialised);
  gi.run();  // warm-up
  std::vector<double> times;
  int frames = 0;
  for (auto _ : state) {
    const double t = gi.timed(&frames);
    state.SetIterationTime(t);
    times.push_back(t);
  }
  state.counters["frames_per_gi"] = frames;
  state.counters["median_ms"] = median(times) * 1e3;
}
BENCHMARK(BM_GeneralInterrogation20kStandard)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same interrogation over TLS (client certificate verified, certificates made at start),
// alternating in each iteration with a plain station: iteration time is the TLS station's.
void BM_GeneralInterrogation20kTls(benchmark::State& state) {
  BenchLogs logs(logger::LogLevel(4));
  fixtures::TestPki pki;
  service::ServerOptions opts;
  auto ctx = service::NewTlsContext({pki.station.cert, pki.station.key, pki.ca.cert, true});
  if (!ctx) throw std::runtime_error(ctx.error().text());
  opts.tls = *ctx;
  Station tlsStation(10000, opts);
  Station plainStation(10000);
  RawMaster tlsMaster(tlsStation.server->ListenPort(), {pki.ca.cert, pki.master.cert, pki.master.key},
                      std::chrono::seconds(60));
  RawMaster plainMaster(plainStation.server->ListenPort(), std::chrono::seconds(60));
  Interrogator tlsGi(tlsMaster), plainGi(plainMaster);
  tlsGi.run();
  plainGi.run();

  std::vector<double> tls_s, plain_s;
  for (auto _ : state) {
    const double t = tlsGi.timed();
    state.SetIterationTime(t);
    tls_s.push_back(t);
    plain_s.push_back(plainGi.timed());
  }
  const double t = median(tls_s), p = median(plain_s);
  state.counters["tls_median_ms"] = t * 1e3;
  state.counters["plain_median_ms"] = p * 1e3;
  state.counters["ratio_tls_to_plain"] = p > 0 ? t / p : 0;
}
BENCHMARK(BM_GeneralInterrogation20kTls)->Iterations(30)->Unit(benchmark::kMillisecond)->UseManualTime();

// A general interrogation of 6 cached points (3 single points, 3 normalised values), at the
// default info level into a JSON file.
void BM_GeneralInterrogation6(benchmark::State& state) {
  BenchLogs logs(4);
  Station station(3);
  RawMaster master(station.server->ListenPort(), std::chrono::seconds(10));
  Interrogator gi(master);
  gi.run();
  std::vector<double> times;
  for (auto _ : state) {
    const double t = gi.timed();
    state.SetIterationTime(t);
    times.push_back(t);
  }
  state.counters["median_us"] = median(times) * 1e6;
}
BENCHMARK(BM_GeneralInterrogation6)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseManualTime();

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// range(0): idle sessions opened (each has exchanged one TESTFR, so it is fully set up). Master
// and station share this process; bench/iec104_load measures them apart.
void BM_IdleSessions(benchmark::State& state) {
  BenchLogs logs(4, false);
  RaiseFileLimit();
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
