#include "data_relay/diagnostics_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/diagnostics.h"

namespace relay::data_relay {
namespace {

TEST(DiagnosticsAddress, BracketsHostsWithColons) {
  EXPECT_EQ(diagnosticsAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(diagnosticsAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(diagnosticsAddress("", "6060"), ":6060");
}

TEST(DiagnosticsServer, ServesPagesAndReportsATakenAddress) {
  diag::Register("sessions", [] { return std::string("2"); });
  diag::RecordRequest("start", "request r1", false);
  diag::RecordEvent("link", "linked", false);

  DiagnosticsServer server;
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  std::thread t([&] { server.Serve(); });

  httplib::Client c("127.0.0.1", server.Port());
  struct Case {
    const char* path;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", "/debug/pprof/threads"},
      {"/debug/pprof/threads", "threads: "},
      {"/debug/pprof/status", "VmRSS:"},
      {"/debug/pprof/vars", "sessions: 2"},
      {"/debug/requests", "start ok request r1"},
      {"/debug/events", "link ok linked"},
  };
  for (const auto& cs : cases) {
    auto res = c.Get(cs.path);
    ASSERT_TRUE(res) << cs.path;
    EXPECT_EQ(res->status, 200) << cs.path;
    EXPECT_NE(res->body.find(cs.contains), std::string::npos) << cs.path << ": " << res->body;
  }
  auto bad = c.Get("/debug/pprof/profile?seconds=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  DiagnosticsServer second;
  Error e = second.Bind("127.0.0.1", server.Port());
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos) << e.text();

  server.Stop();
  t.join();
  diag::Unregister("sessions");
}

}  // namespace
}  // namespace relay::data_relay
