/*
 * Runs StartMetrics against real loopback sockets and checks what it serves, logs and returns.
 * Port 0 lets the system pick a free port, which Port() then reports for the HTTP client and the
 * expected log text. The tests cover a normal start, the logger's drop count reaching the scrape,
 * and an address already bound.
 */
#include "data_relay/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "fixtures/log_capture.h"
#include "metrics/endpoint.h"
#include "metrics/test_exposition.h"

namespace relay::data_relay {
namespace {

TEST(StartMetrics, ServesAndLogsTheBoundAddress) {
  fixtures::LogCapture logs;
  auto ep = StartMetrics(MetricsConfig{true, "127.0.0.1", 0});
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(logs.Count("metrics启动: 地址=127.0.0.1:" + std::to_string(ep->Port())), 1u);
  httplib::Client c("127.0.0.1", ep->Port());
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("iec104_relay_sessions_open"), std::string::npos);
  ep->Stop();
}

// Holds every write until opened, so that an asynchronous logger's queue fills.
class HeldSink : public logger::Sink {
 public:
  void Write(std::string_view) override {
    std::unique_lock lk(mu_);
    open_cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

TEST(StartMetrics, TheLoggersDroppedRecordsAreAmongTheMetrics) {
  auto ep = StartMetrics(MetricsConfig{true, "127.0.0.1", 0});
  ASSERT_NE(ep, nullptr);
  httplib::Client c("127.0.0.1", ep->Port());
  // Gives -1 when the request fails or the sample is absent, so the ASSERT_GE below tells a
  // missing counter from one that stands at 0.
  auto scraped = [&] {
    auto res = c.Get("/metrics");
    return res ? metrics::testexposition::Samples(res->body)
                     .Value("iec104_relay_log_records_dropped_total")
                     .value_or(-1)
               : -1;
  };
  const double before = scraped();
  ASSERT_GE(before, 0);

  auto sink = std::make_shared<HeldSink>();
  logger::Config lc;
  lc.Level = 4;
  lc.Format = "json";
  {
    logger::Logger l = logger::NewAsyncLogger(lc, sink, 1000);
    // DroppedRecords takes no logger, so earlier drops in the process may be counted; only the
    // increase over this loop is compared.
    const uint64_t dropped = logger::DroppedRecords();
    for (int i = 0; i < 50; ++i) l.Infof("record %02d %s", i, std::string(100, 'p'));
    const uint64_t lost = logger::DroppedRecords() - dropped;
    ASSERT_GT(lost, 0u);
    // Scraped while the sink is still held, so the drops must show without waiting for the queue
    // to drain.
    EXPECT_EQ(scraped(), before + static_cast<double>(lost));
    sink->Open();
  }
  ep->Stop();
}

TEST(StartMetrics, ATakenAddressIsLoggedAndGivesNoEndpoint) {
  metrics::Endpoint holder;
  ASSERT_FALSE(holder.Start("127.0.0.1", 0));
  fixtures::LogCapture logs;
  // The holder keeps this port bound until the test ends, so the second bind has to fail.
  const std::string addr = "127.0.0.1:" + std::to_string(holder.Port());
  auto ep = StartMetrics(MetricsConfig{true, "127.0.0.1", holder.Port()});
  EXPECT_EQ(ep, nullptr);
  EXPECT_EQ(logs.Count("metrics启动: 地址=" + addr + ". listen tcp " + addr + ": bind: Address already in use"), 1u)
      << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace relay::data_relay
