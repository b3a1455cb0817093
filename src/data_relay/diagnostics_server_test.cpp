#include "data_relay/diagnostics_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "fixtures/server_process.h"
#include "http/testing/slow_client.h"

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
      {"/debug/pprof/", "/debug/pprof/threads"},  {"/debug/pprof/threads", "threads: "},
      {"/debug/pprof/status", "VmRSS:"},          {"/debug/pprof/vars", "sessions: 2"},
      {"/debug/requests", "start ok request r1"}, {"/debug/events", "link ok linked"},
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

// A served endpoint on a free loopback port, stopped at the end of the scope.
class Served {
 public:
  explicit Served(DiagnosticsOptions opts = {}) : server_(opts) {
    if (server_.Bind("127.0.0.1", 0)) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~Served() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return server_.Port(); }

 private:
  DiagnosticsServer server_;
  std::thread thread_;
};

// Points TMPDIR at `dir` for the scope.
class TempDirVariable {
 public:
  explicit TempDirVariable(const std::string& dir) {
    if (const char* v = std::getenv("TMPDIR")) previous_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirVariable() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(DiagnosticsServer, TheCpuProfileNeitherFollowsALinkNorLeavesAFileBehind) {
  fixtures::TempDir tmp("relay-pprof-test");
  TempDirVariable var(tmp.path());
  // What an attacker prepares at the name a profile was once written to: a link to a file of
  // the user the instance runs as.
  const std::string victim = tmp.path() + "/victim";
  fixtures::WriteFile(victim, "precious");
  const std::string planted = tmp.path() + "/relay-cpu-" + std::to_string(::getpid()) + ".prof";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0) << std::strerror(errno);

  Served served;
  httplib::Client c("127.0.0.1", served.port());
  c.set_read_timeout(60, 0);
  auto res = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  // A gperftools CPU profile opens with the header slots 0, 3 (header words), 0 (version).
  ASSERT_GE(res->body.size(), 3 * sizeof(std::uintptr_t));
  std::uintptr_t header[3];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);

  const std::string after = fixtures::ReadFile(victim);
  EXPECT_TRUE(after == "precious") << "the file behind the link now holds " << after.size() << " octets";
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The profile's own directory and file are gone once it has been served.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"victim", planted.substr(tmp.path().size() + 1)}));
}

using http::testing::SlowClient;

TEST(DiagnosticsServer, ClientsThatNeverCompleteARequestCannotHoldEveryWorker) {
  Served served;
  // As many tricklers as there are workers, then as many silent clients queued behind them.
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 2 * DiagnosticsServer::kWorkers; ++i) {
    slow.push_back(std::make_unique<SlowClient>(served.port(), i < DiagnosticsServer::kWorkers, "/debug/pprof/"));
  }

  // Queued behind all of them, and answered all the same; its connection stays usable.
  httplib::Client c("127.0.0.1", served.port());
  c.set_read_timeout(40, 0);
  c.set_keep_alive(true);
  for (const char* path : {"/debug/pprof/", "/debug/pprof/vars"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << path;
  }
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->ClosedByServer()) << "client " << i;
}

}  // namespace
}  // namespace relay::data_relay
