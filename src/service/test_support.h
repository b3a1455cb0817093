// Helpers shared by this module's tests: hex octet strings, a captured default logger and a
// link without a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "iec104/testing/hex.h"
#include "logger/logger.h"
#include "service/client.h"
#include "service/compatible_link.h"
#include "service/station.h"

namespace relay::service::testing {

using iec104::testing::hex;

struct LogLine {
  std::string level;
  std::string msg;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << " " << l.msg; }

// Makes the default logger a debug-level JSON logger into memory for the fixture's lifetime.
class LogCapture {
 public:
  LogCapture() : saved_(logger::Default()) {
    logger::Config c;
    c.Level = 5;
    c.Format = "json";
    logger::SetDefault(logger::NewLogger(c, sink_));
  }
  ~LogCapture() { logger::SetDefault(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records written since the last call.
  std::vector<LogLine> take() {
    std::vector<LogLine> out;
    for (const auto& line : sink_->take()) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j.value("level", ""), j.value("msg", "")});
    }
    return out;
  }

 private:
  struct Sink : logger::Sink {
    void Write(std::string_view line) override {
      std::lock_guard g(mu);
      lines.emplace_back(line);
    }
    std::vector<std::string> take() {
      std::lock_guard g(mu);
      return std::exchange(lines, {});
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  logger::Logger saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// A compatible link over a session without a socket: what its builders queue is read back with
// takeQueued.
struct CompatibleBench {
  explicit CompatibleBench(const asio::any_io_executor& ex)
      : session(ex), station(StationParts{}), link(session, station) {}
  std::optional<iec104::Frame> takeQueued() { return session.takeQueued(); }
  Client session;
  Station station;
  CompatibleLink link;
};

}  // namespace relay::service::testing
