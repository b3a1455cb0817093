#include "data_relay/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "fixtures/log_capture.h"
#include "metrics/endpoint.h"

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

TEST(StartMetrics, ATakenAddressIsLoggedAndGivesNoEndpoint) {
  metrics::Endpoint holder;
  ASSERT_FALSE(holder.Start("127.0.0.1", 0));
  fixtures::LogCapture logs;
  const std::string addr = "127.0.0.1:" + std::to_string(holder.Port());
  auto ep = StartMetrics(MetricsConfig{true, "127.0.0.1", holder.Port()});
  EXPECT_EQ(ep, nullptr);
  EXPECT_EQ(logs.Count("metrics启动: 地址=" + addr + ". listen tcp " + addr + ": bind: Address already in use"), 1u)
      << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace relay::data_relay
