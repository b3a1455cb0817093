#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "http/testing/slow_client.h"
#include "metrics/metrics.h"
#include "metrics/test_exposition.h"

namespace relay::metrics {
namespace {

TEST(MetricsAddress, BracketsHostsWithColons) {
  EXPECT_EQ(Address("127.0.0.1", 9464), "127.0.0.1:9464");
  EXPECT_EQ(Address("::1", 9464), "[::1]:9464");
}

TEST(MetricsEndpoint, ServesTheExpositionOnlyAtMetrics) {
  Endpoint ep;
  ASSERT_FALSE(ep.Start("127.0.0.1", 0));
  ASSERT_GT(ep.Port(), 0);
  httplib::Client c("127.0.0.1", ep.Port());

  SessionAccepted();
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto accepted = testexposition::Samples(res->body).Value("iec104_relay_sessions_accepted_total");
  ASSERT_TRUE(accepted) << res->body;
  EXPECT_GE(*accepted, 1);
  SessionClosed();

  for (const char* path : {"/", "/metrics/x", "/debug/pprof/"}) {
    auto other = c.Get(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  auto post = c.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST(MetricsEndpoint, ATakenAddressIsAnErrorThatNamesIt) {
  Endpoint first;
  ASSERT_FALSE(first.Start("127.0.0.1", 0));
  Endpoint second;
  Error e = second.Start("127.0.0.1", first.Port());
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << e.text();
  EXPECT_EQ(second.Port(), 0);
  second.Stop();  // nothing to stop: returns

  Endpoint bad;
  EXPECT_TRUE(bad.Start("127.0.0.1", 70000));
}

TEST(MetricsEndpoint, StopsRightAfterStart) {
  // Stopping before the serving thread has begun to listen must not leave it serving for ever.
  for (int i = 0; i < 50; ++i) {
    Endpoint ep;
    ASSERT_FALSE(ep.Start("127.0.0.1", 0));
    ep.Stop();
  }
}

TEST(MetricsEndpoint, APeerThatSendsNothingIsDisconnectedAndScrapesGoOn) {
  Endpoint ep;
  ASSERT_FALSE(ep.Start("127.0.0.1", 0));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ep.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // While the silent peer holds one serving thread, a scrape is still answered.
  httplib::Client c("127.0.0.1", ep.Port());
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The server closes the silent connection after its read time-out (seconds, not forever).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char buf[16];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST(MetricsEndpoint, EightSlowClientsAreClosedAndAScrapeBehindThemIsAnswered) {
  // As many clients as the endpoint has workers, half trickling a head that never ends, half
  // silent, then as many more queued behind them: each is closed once its head is overdue, and a
  // scrape that arrives behind all of them is answered on a connection that stays usable.
  http::Limits limits;
  limits.requestHeadTimeout = std::chrono::milliseconds(1500);
  Endpoint ep(limits);
  ASSERT_FALSE(ep.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<http::testing::SlowClient>> slow;
  for (int i = 0; i < 2 * limits.workers; ++i) {
    slow.push_back(std::make_unique<http::testing::SlowClient>(ep.Port(), i % 2 == 0, "/metrics"));
  }

  httplib::Client c("127.0.0.1", ep.Port());
  c.set_read_timeout(30, 0);
  c.set_keep_alive(true);
  for (int scrape = 0; scrape < 2; ++scrape) {
    auto res = c.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("iec104_relay_sessions_open"), std::string::npos);
  }
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->ClosedByServer()) << "client " << i;
}

}  // namespace
}  // namespace relay::metrics
