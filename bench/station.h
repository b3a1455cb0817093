// A whole IEC 104 station for the load benchmarks: a started server whose common address 1 has
// cached single points and normalised values, its logs, and the master's side of one general
// interrogation.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "logger/logger.h"
#include "logger/rotating_file.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"

namespace relay::bench {

using service::testsupport::Bytes;
using service::testsupport::Frame;
using service::testsupport::RawMaster;

class NullSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// The default logger for the life of the object: JSON records at `level`, into a file in the
// temporary directory (removed at the end) through the writer thread, or, with `file` false, to a
// sink that drops them.
class BenchLogs {
 public:
  explicit BenchLogs(logger::LogLevel level, bool file = true) : previous_(logger::Default()) {
    logger::Config c;
    c.Level = level;
    c.Format = "json";
    if (file) {
      path_ = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()) + ".log");
      // As the gateway writes a file: through the writer thread.
      logger::SetDefault(
          logger::NewAsyncLogger(c, std::make_shared<logger::RotatingFile>(path_, int64_t{1} << 40, 0, 0)));
    } else {
      logger::SetDefault(logger::NewLogger(c, std::make_shared<NullSink>()));
    }
  }
  ~BenchLogs() {
    logger::Flush();
    logger::SetDefault(previous_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }

 private:
  logger::Logger previous_;
  std::filesystem::path path_;
};

// Raises this process's open-file soft limit to its hard limit.
inline void RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A started server whose common address 1 has `points` single points and as many normalised
// values, every one of them cached from a live data message.
struct Station {
  explicit Station(int points, service::ServerOptions opts = {}) {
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
    server = service::NewDriverIEC104Server(opts);
    if (Error err = server->Start(Context::Background(), app, doc.dump())) throw std::runtime_error(err.text());
    json::Value msg{{"time", 1}, {"fields", fields}};
    mq->deliver("data/p1/t/r", msg.dump());
  }

  std::shared_ptr<service::testsupport::FakeAPI> api = std::make_shared<service::testsupport::FakeAPI>();
  std::shared_ptr<service::testsupport::FakeMQ> mq = std::make_shared<service::testsupport::FakeMQ>();
  service::testsupport::FakeApp app{api, mq, "p1"};
  std::shared_ptr<service::DriverIEC104Server> server;
};

// A master's general interrogations of common address 1, numbered as it goes. With a positive
// `w` it acknowledges every w I-frames received, as a standard master does (a station of the
// standard profile stops at k unacknowledged frames). `received` counts the I-frames the master
// read before (a standard station's end of initialisation).
class Interrogator {
 public:
  explicit Interrogator(RawMaster& m, int w = 0, uint16_t received = 0) : m_(m), w_(w), nr_(received) {}

  // Sends one activation and reads up to its termination; the frames read, appended to `keep`
  // when given.
  int run(std::vector<Bytes>* keep = nullptr) {
    m_.send(RawMaster::IFrame(ns_, nr_, {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
    ns_ = static_cast<uint16_t>((ns_ + 1) % 32768);
    unacked_ = 0;  // the activation carried N(R)
    int frames = 0;
    while (true) {
      Bytes raw = m_.readFrame();
      Frame f = Frame::Parse(raw);
      ++frames;
      if (f.isI) nr_ = static_cast<uint16_t>((f.ns + 1) % 32768);
      if (f.isI && w_ > 0 && ++unacked_ >= w_) {
        m_.send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr_ << 1) & 0xFF), static_cast<uint8_t>(nr_ >> 7)});
        unacked_ = 0;
      }
      if (keep) keep->push_back(std::move(raw));
      if (f.type == 0x64 && f.cause == 10) return frames;
    }
  }

  // Seconds taken by one interrogation.
  double timed(int* frames = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const int n = run();
    if (frames) *frames = n;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  RawMaster& m_;
  int w_ = 0;
  int unacked_ = 0;
  uint16_t ns_ = 0, nr_ = 0;
};

}  // namespace relay::bench
