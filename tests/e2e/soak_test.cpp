// Long runs that show slow faults: connection churn against the gateway process (descriptors,
// threads and memory must come back to where they were) and a master whose session outlives the
// 15-bit sequence numbers in both directions.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "e2e/stack.h"
#include "logger/logger.h"
#include "master.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using service::testsupport::Frame;
using service::testsupport::Hex;
using service::testsupport::RawMaster;

struct ProcessFigures {
  long descriptors = -1;
  long threads = -1;
  long rssKiB = -1;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  std::error_code ec;
  f.descriptors = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") in >> f.threads;
    if (key == "VmRSS:") in >> f.rssKiB;
  }
  return f;
}

// The gateway's count of open IEC 104 sessions, from its diagnostics page; -1 if unreadable.
int openSessions(const Stack& stack) {
  httplib::Client http("127.0.0.1", stack.pprofPort());
  http.set_read_timeout(10, 0);
  auto res = http.Get("/debug/pprof/vars");
  if (!res || res->status != 200) return -1;
  const std::string key = "service.sessions: ";
  auto at = res->body.find(key);
  if (at == std::string::npos) return -1;
  return std::stoi(res->body.substr(at + key.size()));
}

TEST(Soak, TenThousandConnectionsLeaveDescriptorsThreadsAndMemoryFlat) {
  Stack stack;
  const auto port = static_cast<uint16_t>(stack.iecPort());
  const pid_t pid = stack.gateway().pid();
  // One cycle: connect, start data transfer, see it confirmed, disconnect.
  auto cycle = [&] {
    RawMaster m(port);
    m.send(Hex("68 04 07 00 00 00"));
    Frame f = Frame::Parse(m.readFrame());
    if (!f.isU) throw std::runtime_error("no STARTDT con");
    m.close();
  };
  auto settled = [&] {
    if (!fixtures::WaitUntil([&] { return openSessions(stack) == 0; }, 30s)) {
      throw std::runtime_error("sessions still open: " + std::to_string(openSessions(stack)));
    }
    return figuresOf(pid);
  };

  constexpr int kWarmUp = 1000, kCycles = 10000, kStep = 1000;
  for (int i = 0; i < kWarmUp; ++i) cycle();
  const ProcessFigures base = settled();
  std::printf("after %5d cycles: descriptors %ld, threads %ld, RSS %ld KiB\n", kWarmUp, base.descriptors, base.threads,
              base.rssKiB);
  ProcessFigures now = base;
  for (int done = kWarmUp; done < kCycles;) {
    for (int i = 0; i < kStep; ++i) cycle();
    done += kStep;
    now = settled();
    std::printf("after %5d cycles: descriptors %ld, threads %ld, RSS %ld KiB\n", done, now.descriptors, now.threads,
                now.rssKiB);
  }
  // A descriptor may be in passing (the diagnostics connection just served, for one): what
  // counts is that the count comes back.
  EXPECT_TRUE(fixtures::WaitUntil([&] { return figuresOf(pid).descriptors <= base.descriptors; }, 10s))
      << "descriptors: " << figuresOf(pid).descriptors << ", at the start " << base.descriptors;
  EXPECT_EQ(now.threads, base.threads);
  // A session's memory is a few KiB: 9,000 sessions kept would be tens of MiB; the allocator's
  // own fluctuation stays well inside this.
  EXPECT_LT(now.rssKiB - base.rssKiB, 2048) << "RSS grew from " << base.rssKiB << " KiB to " << now.rssKiB << " KiB";
  EXPECT_TRUE(stack.gateway().Running());
}

class NullSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

TEST(Soak, AMasterRunsAcrossTheSequenceNumberWrapInBothDirections) {
  // Every frame is a log record at the default level; they are not what this run is about.
  const logger::Logger previous = logger::Default();
  logger::Config quiet;
  quiet.Level = 0;
  quiet.Format = "json";
  logger::SetDefault(logger::NewLogger(quiet, std::make_shared<NullSink>()));
  struct Restore {
    logger::Logger l;
    ~Restore() { logger::SetDefault(l); }
  } restore{previous};

  auto api = std::make_shared<service::testsupport::FakeAPI>();
  auto mq = std::make_shared<service::testsupport::FakeMQ>();
  service::testsupport::FakeApp app{api, mq, Stack::kProject};
  auto server = service::NewDriverIEC104Server();
  const std::string doc = service::testsupport::ServiceDocument().tag(1, 1, 0, "t", "r", "on").text(0);
  ASSERT_FALSE(server->Start(Context::Background(), app, doc));

  // Each clock synchronisation is one I-frame each way: past 32,767 both counters wrap to 0,
  // and the master checks every N(S) and N(R) it receives on the way.
  constexpr int kSyncs = 33000;
  master104::Options o;
  o.port = server->ListenPort();
  o.ca = 1;
  o.steps.assign(kSyncs, master104::Step{master104::Step::Kind::Clock});
  std::ostringstream out;
  master104::Master m(o, out);
  auto failure = m.Run();
  ASSERT_FALSE(failure) << failure->text();
  EXPECT_EQ(m.confirmations().size(), static_cast<std::size_t>(kSyncs));
}

}  // namespace
}  // namespace relay::e2e
