// Spontaneous data from the broker to many standard masters, measured from outside the station.
//
//   iec104_fanout [--masters 1,20,100] [--rates 500,1000,2000,5000,10000] [--seconds 5]
//
// Starts mosquitto, a station of the standard profile in a process of its own (this program with
// --station, its MQTT transport subscribed to the broker, info records into a file as the gateway
// writes them), and two yardsticks on the same topics: mosquitto_sub, and a subscriber of the
// station's MQTT library (Paho) whose handler only counts. For each number of masters
// it opens that many raw masters (STARTDT; each acknowledges as a master of the standard does:
// every w = 8 I-frames, and what is left once the oldest has waited its t2, here 1 s, a tenth of
// the standard's default), then publishes one changed field per message at each rate
// in turn for the given seconds, the points alternating between two types so that nothing packs.
// A step falls behind when a master has less than 95 % of the changes one second after the last
// publish, or when any change is still missing once the stream has drained; the first step that
// falls behind ends that number of masters. Per step: the changes delivered, p50/p99 from the
// publish to the master (the message's time becomes the CP56Time2a of the change, which the
// master compares with its clock; millisecond resolution), and the CPU time per message of the
// station, of mosquitto_sub and of the Paho subscriber over the same stream, with their ratios to
// mosquitto_sub's. Prints CSV rows in the
// benchmark library's form (bench/run puts them in its table).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "fixtures/mosquitto_fixture.h"
#include "iec104/elements.h"
#include "mq/mqtt.h"
#include "mq/opened_test_util.h"
#include "service/testsupport/service_document.h"
#include "station.h"

extern char** environ;

namespace {

using namespace relay;
using namespace relay::bench;
using namespace std::chrono;

constexpr int kPoints = 100;     // per type
constexpr int64_t kT2Ms = 1000;  // the masters' t2
const std::string kTopic = "data/p1/t1/r1";

int64_t nowMs() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// --- the station process ---

int runStation(const std::string& host, int port) {
  RaiseFileLimit();
  BenchLogs logs(logger::LogLevel(4));
  mq::MQTTConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  auto [q, cleanup, err] = mq::testing::Split(mq::NewMQTTClient(cfg));
  if (err) {
    std::cerr << "iec104_fanout: " << err.text() << "\n";
    return 1;
  }
  service::testsupport::QueueApp app(q);
  service::ServerOptions opts;
  opts.maxConnections = 100000;
  opts.link.profile = service::Profile::Standard;
  opts.link.timeTags = service::TimeTags::CP56;
  auto server = service::NewDriverIEC104Server(opts);
  service::testsupport::ServiceDocument doc;
  for (int i = 0; i < kPoints; ++i) {
    const std::string n = std::to_string(i);
    doc.tag(1, 13, i, "t1", "r1", std::string("f").append(n));
    doc.tag(1, 11, kPoints + i, "t1", "r1", std::string("s").append(n));
  }
  if (Error e = server->Start(Context::Background(), app, doc.text())) {
    std::cerr << "iec104_fanout: " << e.text() << "\n";
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->ListenPort()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.reset();
  cleanup();
  return 0;
}

// --- the MQTT library alone ---

// The station's MQTT library with the station's settings (MQTT 3.1.1, clean session, QoS 0) and a
// handler that only counts: what the library's own threads cost per message, the part of the
// station's figure that no work of the station can remove.
int runPahoSink(const std::string& host, int port) {
  ::mqtt::async_client client("tcp://" + host + ":" + std::to_string(port), "bench-paho-sink");
  std::atomic<uint64_t> received{0};
  client.set_message_callback([&](::mqtt::const_message_ptr) { received.fetch_add(1, std::memory_order_relaxed); });
  ::mqtt::connect_options o;
  o.set_clean_session(true);
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  try {
    client.connect(o)->wait();
    client.subscribe("data/p1/#", 0)->wait();
  } catch (const ::mqtt::exception& e) {
    std::cerr << "iec104_fanout: the Paho sink: " << e.what() << "\n";
    return 1;
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  client.disconnect()->wait();
  return received.load() > 0 ? 0 : 1;
}

// --- processes measured from outside ---

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

Child spawn(std::vector<std::string> args, bool quiet) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.toChild = in[1];
  c.fromChild = out[0];
  return c;
}

std::string readLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// User and system CPU seconds of a process, all its threads.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// --- the masters ---

int64_t tagMs(std::span<const uint8_t> b) { return iec104::unixMillisFromCP56(iec104::readCP56Time2a(b)); }

struct Master {
  int fd = -1;
  std::vector<uint8_t> in;
  uint16_t nr = 0;           // N(S) expected next
  int unacked = 0;           // I-frames read and not yet acknowledged
  int64_t firstUnacked = 0;  // when the oldest of them arrived (ms)
  uint64_t changes = 0;      // objects of spontaneous frames
};

void sendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EAGAIN) {
        std::this_thread::yield();
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void acknowledge(Master& m) {
  const uint8_t s[] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(m.nr << 1), static_cast<uint8_t>(m.nr >> 7)};
  sendAll(m.fd, s, sizeof s);
  m.unacked = 0;
}

class Masters {
 public:
  Masters(uint16_t port, int n) {
    ep_ = ::epoll_create1(0);
    for (int i = 0; i < n; ++i) {
      // Connected and started blocking, then read by the loop.
      auto& m = masters_.emplace_back(std::make_unique<Master>());
      m->fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(m->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
      int one = 1;
      ::setsockopt(m->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const uint8_t start[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
      sendAll(m->fd, start, sizeof start);
      uint8_t con[6];
      if (::recv(m->fd, con, sizeof con, MSG_WAITALL) != 6 || con[2] != 0x0B)
        throw std::runtime_error("no STARTDT con");
      ::fcntl(m->fd, F_SETFL, ::fcntl(m->fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = m.get();
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, m->fd, &ev);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Masters() {
    stop_ = true;
    thread_.join();
    for (auto& m : masters_) ::close(m->fd);
    ::close(ep_);
  }

  // Changes of the master that has fewest, and of the one that has most.
  std::pair<uint64_t, uint64_t> range() {
    std::lock_guard g(mu_);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (auto& m : masters_) {
      lo = std::min(lo, m->changes);
      hi = std::max(hi, m->changes);
    }
    return {lo, hi};
  }
  // Starts a step: counts and latencies from zero.
  void reset() {
    std::lock_guard g(mu_);
    for (auto& m : masters_) m->changes = 0;
    latencies_.clear();
  }
  std::vector<int64_t> latencies() {
    std::lock_guard g(mu_);
    return latencies_;
  }

 private:
  void loop() {
    std::vector<epoll_event> evs(256);
    std::vector<uint8_t> buf(1 << 16);
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 10);
      std::lock_guard g(mu_);
      for (int i = 0; i < n; ++i) {
        auto& m = *static_cast<Master*>(evs[i].data.ptr);
        while (true) {
          const ssize_t r = ::recv(m.fd, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          m.in.insert(m.in.end(), buf.begin(), buf.begin() + r);
        }
        parse(m);
      }
      // t2: nothing acknowledged for a while, whatever w says.
      const int64_t now = nowMs();
      for (auto& m : masters_) {
        if (m->unacked > 0 && now - m->firstUnacked >= kT2Ms) acknowledge(*m);
      }
    }
  }

  void parse(Master& m) {
    std::size_t at = 0;
    const int64_t now = nowMs();
    while (m.in.size() - at >= 2 && m.in.size() - at >= std::size_t{m.in[at + 1]} + 2) {
      const std::span<const uint8_t> f(m.in.data() + at, std::size_t{m.in[at + 1]} + 2);
      at += f.size();
      if ((f[2] & 0x01) == 0) {
        m.nr = static_cast<uint16_t>((m.nr + 1) & 0x7FFF);
        if (m.unacked == 0) m.firstUnacked = now;
        if (++m.unacked >= 8) acknowledge(m);
        if (f.size() < 12 || (f[8] & 0x3F) != 3) continue;
        const std::size_t objects = f[7] & 0x7F;
        const std::size_t size = (f.size() - 12) / std::max<std::size_t>(objects, 1);
        for (std::size_t o = 0; o < objects; ++o) {
          latencies_.push_back(now - tagMs(f.subspan(12 + (o + 1) * size - 7, 7)));
        }
        m.changes += objects;
      } else if (f[2] == 0x43) {
        const uint8_t con[] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
        sendAll(m.fd, con, sizeof con);
      }
    }
    m.in.erase(m.in.begin(), m.in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  int ep_ = -1;
  std::vector<std::unique_ptr<Master>> masters_;
  std::mutex mu_;
  std::vector<int64_t> latencies_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the publisher ---

class Publisher {
 public:
  Publisher(const std::string& host, int port)
      : client_("tcp://" + host + ":" + std::to_string(port), "bench-fanout", kWindow + 100, nullptr) {
    ::mqtt::connect_options o;
    o.set_clean_session(true);
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    client_.connect(o)->wait();
  }
  ~Publisher() { client_.disconnect()->wait(); }

  // `n` messages at `rate` per second, each one changed field carrying the time of its publish.
  void publish(int n, int rate) {
    std::vector<::mqtt::delivery_token_ptr> inFlight(kWindow);
    const auto t0 = steady_clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(t0 + nanoseconds(int64_t{1000000000} * i / rate));
      auto& slot = inFlight[i % kWindow];
      if (slot) slot->wait();
      ++sequence_;
      // Even messages a float, odd ones a scaled value: consecutive changes never share a frame.
      std::string payload = R"({"time":)";
      payload += std::to_string(nowMs());
      payload += R"(,"fields":{")";
      payload += sequence_ % 2 == 0 ? 'f' : 's';
      payload += std::to_string((sequence_ / 2) % kPoints);
      payload += R"(":)";
      payload += std::to_string(sequence_ % 30000);
      payload += "}}";
      slot = client_.publish(kTopic, payload.data(), payload.size(), 0, false);
    }
    for (auto& t : inFlight) {
      if (t) t->wait();
    }
  }

 private:
  static constexpr int kWindow = 4000;
  ::mqtt::async_client client_;
  int64_t sequence_ = 0;
};

std::vector<int> list(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return static_cast<double>(v[at]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> masterCounts{1, 20, 100}, rates{500, 1000, 2000, 5000, 10000};
  int seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--station") return runStation(v, std::stoi(argv[i + 2]));
    if (a == "--paho-sink") return runPahoSink(v, std::stoi(argv[i + 2]));
    if (a == "--masters") masterCounts = list(v);
    if (a == "--rates") rates = list(v);
    if (a == "--seconds") seconds = std::stoi(v);
  }
  RaiseFileLimit();
  BenchLogs logs(logger::LogLevel(3), false);
  fixtures::MosquittoServer broker(fixtures::MosquittoServer::Options{"", "", "log_type subscribe\nlog_type error"});
  Child station = spawn({"/proc/self/exe", "--station", broker.host(), std::to_string(broker.port())}, false);
  const std::string portLine = readLine(station.fromChild);
  if (portLine.empty()) {
    std::cerr << "iec104_fanout: the station did not start\n";
    return 1;
  }
  const auto port = static_cast<uint16_t>(std::stoi(portLine));
  Child sub =
      spawn({"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.port()), "-t", "data/p1/#"}, true);
  Child paho = spawn({"/proc/self/exe", "--paho-sink", broker.host(), std::to_string(broker.port())}, true);
  // The three subscriptions confirmed before the first publish.
  const auto until = steady_clock::now() + 10s;
  while (steady_clock::now() < until) {
    const std::string log = broker.Log();
    std::size_t n = 0;
    for (std::size_t at = log.find("data/p1/#"); at != std::string::npos; at = log.find("data/p1/#", at + 1)) ++n;
    if (n >= 3) break;
    std::this_thread::sleep_for(50ms);
  }
  Publisher pub(broker.host(), broker.port());

  std::printf(
      "name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,"
      "error_message,masters,rate,published,delivered_pct,missing,p50_ms,p99_ms,station_us_per_msg,sub_us_per_msg,"
      "cpu_ratio,paho_us_per_msg,paho_ratio,behind\n");
  std::fflush(stdout);
  for (const int count : masterCounts) {
    Masters masters(port, count);
    for (const int rate : rates) {
      const int n = rate * seconds;
      masters.reset();
      const double station0 = cpuSeconds(station.pid), sub0 = cpuSeconds(sub.pid), paho0 = cpuSeconds(paho.pid);
      const auto began = steady_clock::now();
      pub.publish(n, rate);
      std::this_thread::sleep_for(1s);
      const uint64_t onTime = masters.range().first;
      // Drained: every master has every change, or nothing moved for two seconds.
      auto last = masters.range();
      auto moved = steady_clock::now();
      while (last.first < static_cast<uint64_t>(n) && steady_clock::now() - moved < 2s) {
        std::this_thread::sleep_for(100ms);
        const auto now = masters.range();
        if (now != last) moved = steady_clock::now();
        last = now;
      }
      const double wall = duration<double, std::milli>(steady_clock::now() - began).count();
      const double stationUs = (cpuSeconds(station.pid) - station0) * 1e6 / n;
      const double subUs = (cpuSeconds(sub.pid) - sub0) * 1e6 / n;
      const double pahoUs = (cpuSeconds(paho.pid) - paho0) * 1e6 / n;
      auto lat = masters.latencies();
      const double delivered = 100.0 * static_cast<double>(onTime) / n;
      const uint64_t missing = static_cast<uint64_t>(n) - std::min<uint64_t>(last.first, n);
      const bool behind = delivered < 95 || missing > 0 || last.second > static_cast<uint64_t>(n);
      const double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
      std::printf("\"BM_Fanout/%d/%d\",1,%f,%f,ms,,,,,,%d,%d,%d,%f,%llu,%f,%f,%f,%f,%f,%f,%f,%d\n", count, rate, wall,
                  wall, count, rate, n, delivered, static_cast<unsigned long long>(missing), p50, p99, stationUs, subUs,
                  subUs > 0 ? stationUs / subUs : 0, pahoUs, subUs > 0 ? pahoUs / subUs : 0, behind ? 1 : 0);
      std::fflush(stdout);
      if (behind) break;
    }
  }
  ::kill(sub.pid, SIGTERM);
  ::waitpid(sub.pid, nullptr, 0);
  ::close(paho.toChild);
  ::waitpid(paho.pid, nullptr, 0);
  ::close(station.toChild);
  ::waitpid(station.pid, nullptr, 0);
  return 0;
}
