// The whole system end to end: platform simulator, etcd, mosquitto, the gateway and IEC 104
// masters as separate processes on loopback. Every run ends with a check that no log line of
// any process carries a password, the secret key or the token.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include "e2e/stack.h"
#include "fixtures/prometheus_fixture.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr int kSingle0 = 25089;   // point number 0 of the monitored points
constexpr int kCommand0 = 24577;  // point number 0 of the command points

// A socket listening on every address at a free port; the port goes to `*port`.
int holdPort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0 and the kernel picks a free port, which getsockname reads back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // The caller owns the descriptor and must keep it open for as long as the port is to stay taken.
  return fd;
}

// Each test builds the stack itself, so that it can set options first. TearDown runs even after a
// failed ASSERT and before the member is destroyed, so the logs can still be searched then.
class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    // Null when a test failed before building its stack or has already reset it, as the test over
    // both queues does.
    if (stack) {
      EXPECT_THAT(stack->LinesWithSecrets(), IsEmpty());
    }
  }
  MasterRun giUntil(int ca, const std::function<bool(const std::map<int, double>&)>& ready,
                    std::chrono::milliseconds bound) {
    return stack->GiUntil(ca, ready, bound);
  }
  std::unique_ptr<Stack> stack;
};

// Follows a value along its ways to a master: live data already published, a later change on the
// queue, and the query for a record without live data.
TEST_F(EndToEnd, LiveValuesAndTheLatestDataQueryReachTheMastersInterrogations) {
  stack = std::make_unique<Stack>();
  // The simulator's values reach the cache at the configured addresses.
  const std::map<int, double> expected{{kSingle0, 1}, {kSingle0 + 1, 0}, {kSingle0 + 2, 120}, {kSingle0 + 3, 340}};
  // Values arrive asynchronously after the start, so the interrogation is repeated until all four
  // match or the bound passes.
  MasterRun gi = giUntil(
      1, [&](const auto& p) { return p == expected; }, 20s);
  ASSERT_EQ(gi.status, 0) << gi.output;
  EXPECT_EQ(gi.Points("gi", 1), expected) << gi.output;

  // Counters are asked for separately: the one at 25093 (point number 4) must appear here and is
  // absent from the four addresses, 25089 to 25092, expected above.
  MasterRun ci = stack->Master({"ci"});
  ASSERT_EQ(ci.status, 0) << ci.output;
  EXPECT_EQ(ci.Points("ci", 1), (std::map<int, double>{{kSingle0 + 4, 1234}})) << ci.output;

  // A change on the queue shows in the next interrogation; the other values stay.
  stack->Publish("t1", "r2", R"({"on": true, "level": 341})");
  // Record r2 feeds 25090 and 25092, so these go from 0 to 1 and from 340 to 341, while 25089 and
  // 25091 must keep 1 and 120.
  auto changed = expected;
  changed[kSingle0 + 1] = 1;
  changed[kSingle0 + 3] = 341;
  gi = giUntil(
      1, [&](const auto& p) { return p == changed; }, 20s);
  EXPECT_EQ(gi.Points("gi", 1), changed) << gi.output;

  // A record nobody published: its value comes from the platform's latest-data query.
  MasterRun fromQuery = stack->Master({"gi"}, 2);
  ASSERT_EQ(fromQuery.status, 0) << fromQuery.output << stack->GatewayLog();
  EXPECT_EQ(fromQuery.Points("gi", 2), (std::map<int, double>{{kSingle0, 1}})) << fromQuery.output;
}

// Live data published on RabbitMQ and on Kafka reaches a master's interrogation at the
// configured addresses, as on MQTT.
TEST_F(EndToEnd, LiveValuesReachTheInterrogationOverRabbitMQAndKafka) {
  const std::map<int, double> expected{{kSingle0, 1}, {kSingle0 + 1, 0}, {kSingle0 + 2, 120}, {kSingle0 + 3, 340}};
  for (const char* queue : {"rabbit", "kafka"}) {
    SCOPED_TRACE(queue);
    StackOptions opts;
    opts.queue = queue;
    stack = std::make_unique<Stack>(opts);
    MasterRun gi = giUntil(
        1, [&](const auto& p) { return p == expected; }, 60s);
    ASSERT_EQ(gi.status, 0) << gi.output;
    EXPECT_EQ(gi.Points("gi", 1), expected) << gi.output << stack->SimulatorLog() << stack->GatewayLog();
    // TearDown sees only a stack still held by the fixture, so each round checks its own logs
    // before letting go of it.
    EXPECT_THAT(stack->LinesWithSecrets(), IsEmpty());
    // Without the reset, the next round's assignment would build the new stack while the old one
    // still runs, because the old one is destroyed only after the new one is complete.
    stack.reset();
  }
}

// Checks both ends of a command: the confirmations the master gets, and the records the simulator
// writes for what reached it.
TEST_F(EndToEnd, AnExecutedDoubleCommandReachesTheDriverService) {
  stack = std::make_unique<Stack>();
  // The select has a master run of its own, so the execute of 24577 in the next run does not
  // follow a select of that same run.
  MasterRun select = stack->Master({"select", std::to_string(kCommand0), "on"});
  ASSERT_EQ(select.status, 0) << select.output;
  MasterRun exec =
      stack->Master({"execute", std::to_string(kCommand0), "on", "command", std::to_string(kCommand0 + 1), "off"});
  ASSERT_EQ(exec.status, 0) << exec.output;
  int confirmations = 0;
  for (const auto& l : exec.lines) {
    if (l.value("type", "") == "C_DC_NA_1") {
      ++confirmations;
      // The default is true, so a confirmation line that lacks the field fails as well.
      EXPECT_FALSE(l.value("negative", true)) << l.dump();
    }
  }
  EXPECT_EQ(confirmations, 3) << exec.output;  // execute; select and execute of "command"

  // Two executions, so two commands; the selects reach nobody.
  ASSERT_TRUE(fixtures::WaitUntil(
      [&] {
        auto t = stack->CommandsFile();
        // Counting line ends rather than lines makes sure the second record is written completely
        // before it is parsed.
        return std::count(t.begin(), t.end(), '\n') >= 2;
      },
      20s))
      << stack->SimulatorLog() << stack->GatewayLog();
  std::vector<json::Value> commands;
  std::istringstream in(stack->CommandsFile());
  for (std::string line; std::getline(in, line);) commands.push_back(json::Value::parse(line));
  // The wait above is content with two or more; the exact count here is what catches a select that
  // was passed on.
  ASSERT_EQ(commands.size(), 2u) << stack->CommandsFile();
  // One row per execution, in the order sent: "on" at 24577 closes r1 with controlType 2, and
  // "off" at 24578 opens r2 with controlType 1.
  struct Want {
    const char* record;
    const char* name;
    int controlType;
  } want[] = {{"r1", "close", 2}, {"r2", "open", 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    // Accepts a record that wraps the command in "data" as well as one that holds its fields
    // directly.
    const json::Value c = commands[i].contains("data") ? commands[i]["data"] : commands[i];
    EXPECT_EQ(c.value("table", ""), "t1") << c.dump();
    EXPECT_EQ(c.value("tableData", ""), want[i].record) << c.dump();
    EXPECT_EQ(c.value("name", ""), want[i].name) << c.dump();
    EXPECT_EQ(c["params"].value("controlType", -1), want[i].controlType) << c.dump();
  }
}

TEST_F(EndToEnd, LiveDataFlowsAgainAfterTheBrokerRestarts) {
  stack = std::make_unique<Stack>();
  // The value must be 1 before the broker goes away, so that the 0 published afterwards can be
  // told from the old value.
  ASSERT_EQ(giUntil(
                1, [](const auto& p) { return p.count(kSingle0) && p.at(kSingle0) == 1; }, 20s)
                .status,
            0);
  stack->broker().Stop();
  stack->broker().Start();
  // The gateway subscribes again once it is back; until then a message finds no subscriber, so
  // each attempt publishes anew.
  bool arrived = fixtures::WaitUntil(
      [&] {
        stack->Publish("t1", "r1", R"({"on": false})");
        auto r = stack->Master({"gi"});
        return r.status == 0 && r.Points("gi", 1)[kSingle0] == 0;
      },
      60s);
  EXPECT_TRUE(arrived) << stack->GatewayLog();
  EXPECT_TRUE(stack->gateway().Running());
}

// Two sessions straddle the failure: A needs only cached values and must not notice it, while B
// needs the failing query and must still get an answer for its point.
TEST_F(EndToEnd, AFailingLatestDataQueryAnswersItsPointsInvalidAndEndsNoSession) {
  stack = std::make_unique<Stack>();
  // All four points have to be cached first, since session A is to be answered without the query.
  ASSERT_EQ(giUntil(
                1, [](const auto& p) { return p.size() == 4; }, 20s)
                .status,
            0);
  // Session A answers from the cache alone and stays open across the failure.
  fixtures::ChildProcess a;
  const std::string aOut = stack->dir() + "/session-a.out";
  // Runs in the background: one interrogation, 8 s of sleep, then another on the same connection,
  // with the query being switched off in between.
  stack->StartMaster(a, {"gi", "sleep", "8", "gi"}, 1, aOut);
  // The first answer proves that A is connected before the query is turned off.
  ASSERT_TRUE(Stack::WaitFor(aOut, "\"step\":\"gi\"", 20s)) << fixtures::ReadFile(aOut);

  ::kill(stack->simulator().pid(), SIGUSR1);
  // The signal is handled asynchronously; until this line is logged, the query could still answer
  // B with the real value 1.
  ASSERT_TRUE(Stack::WaitFor(stack->simulatorLogFile(), "latest-data query off", 10s));
  // Session B needs the query for common address 2: its point is answered invalid (value 0, IV)
  // and the interrogation is terminated as usual.
  MasterRun b = stack->Master({"gi", "gi"}, 2);
  EXPECT_EQ(b.status, 0) << b.output;
  EXPECT_EQ(b.Points("gi", 2), (std::map<int, double>{{kSingle0, 0}})) << b.output;
  int invalid = 0;
  for (const auto& l : b.lines) {
    // Adds 1 for each matching line. The quality must equal 0x80 exactly, so IV together with any
    // other quality bit does not count.
    invalid += l.value("ioa", 0) == kSingle0 && l.value("step", "") == "gi" && l.value("quality", 0) == 0x80;
  }
  EXPECT_EQ(invalid, 2) << "both interrogations of the one session answered" << b.output;

  int aStatus = a.Wait(60s);
  MasterRun aRun = Stack::ParseMaster(aStatus, fixtures::ReadFile(aOut));
  EXPECT_EQ(aStatus, 0) << aRun.output;
  int gis = 0;
  // Each interrogation reports 25089 once, so two lines mean that A was answered both before and
  // after its sleep.
  for (const auto& l : aRun.lines) gis += l.value("ioa", 0) == kSingle0 && l.value("step", "") == "gi";
  EXPECT_EQ(gis, 2) << aRun.output;
  EXPECT_TRUE(stack->gateway().Running());

  // The query back on: common address 2 answers again.
  ::kill(stack->simulator().pid(), SIGUSR2);
  ASSERT_TRUE(Stack::WaitFor(stack->simulatorLogFile(), "latest-data query on", 10s));
  MasterRun again = stack->Master({"gi"}, 2);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.Points("gi", 2), (std::map<int, double>{{kSingle0, 1}})) << again.output;
}

// An orderly stop has to close the open sessions, log each closing and exit with 0.
TEST_F(EndToEnd, TerminationWithMastersConnectedEndsWithStatusZero) {
  stack = std::make_unique<Stack>();
  ASSERT_EQ(giUntil(
                1, [](const auto& p) { return p.size() == 4; }, 20s)
                .status,
            0);
  fixtures::ChildProcess masters[2];
  for (int i = 0; i < 2; ++i) {
    const std::string out = stack->dir() + "/watch-" + std::to_string(i) + ".out";
    // Watching for 120 s outlasts the 60 s allowed for the gateway's exit, so the masters do not
    // leave by themselves first.
    stack->StartMaster(masters[i], {"gi", "watch", "120"}, 1, out);
    // The signal may go out only when both masters have been answered; otherwise fewer than two
    // sessions might be open to close.
    ASSERT_TRUE(Stack::WaitFor(out, "\"step\":\"gi\"", 20s)) << fixtures::ReadFile(out) << stack->GatewayLog();
  }
  ::kill(stack->gateway().pid(), SIGTERM);
  EXPECT_EQ(stack->gateway().Wait(60s), 0) << stack->GatewayLog();
  // Read after the process has ended, so the lines of the shutdown are in it.
  const std::string log = stack->GatewayLog();
  EXPECT_NE(log.find("关闭服务: 信号="), std::string::npos) << log;
  std::size_t closed = 0;
  // Counts the occurrences of the closing message, resuming one byte after each hit; two masters
  // must give two.
  for (std::size_t at = log.find("断开服务器连接，程序关闭"); at != std::string::npos;
       at = log.find("断开服务器连接，程序关闭", at + 1)) {
    ++closed;
  }
  EXPECT_EQ(closed, 2u) << log;
  // The masters see the station go away.
  for (auto& m : masters) EXPECT_NE(m.Wait(30s), -1);
}

TEST_F(EndToEnd, ASecondSignalDuringTheStopEndsTheProcessAtOnceWithStatusOne) {
  stack = std::make_unique<Stack>();
  // Two different signals, so neither merges into the other while pending: the first starts
  // the orderly stop, the second one is taken while it runs.
  ::kill(stack->gateway().pid(), SIGINT);
  ::kill(stack->gateway().pid(), SIGTERM);
  // Status 1 tells the immediate exit from the orderly stop, which ends with 0 in the test above.
  EXPECT_EQ(stack->gateway().Wait(60s), 1) << stack->GatewayLog();
  EXPECT_NE(stack->GatewayLog().find("再次收到信号, 立即退出: 信号="), std::string::npos) << stack->GatewayLog();
}

TEST_F(EndToEnd, DiagnosticsPagesShowTheRunningInstance) {
  stack = std::make_unique<Stack>();
  // Waiting for the four values ensures that the platform's start has been carried out, so the
  // pages have point tables and a start request to show.
  ASSERT_EQ(giUntil(
                1, [](const auto& p) { return p.size() == 4; }, 20s)
                .status,
            0);
  httplib::Client http("127.0.0.1", stack->pprofPort());
  http.set_read_timeout(10, 0);
  auto vars = http.Get("/debug/pprof/vars");
  // The result is empty when no HTTP response came at all, so it is checked before the status is
  // read.
  ASSERT_TRUE(vars) << httplib::to_string(vars.error());
  EXPECT_EQ(vars->status, 200);
  EXPECT_NE(vars->body.find("service.listenPort: " + std::to_string(stack->iecPort())), std::string::npos)
      << vars->body;
  // Two common addresses make the two rtus. The six tags are four interrogated points and one
  // counter at address 1, plus one point at address 2.
  EXPECT_NE(vars->body.find("service.pointTables: rtus=2 tags=6 commands=2"), std::string::npos) << vars->body;
  EXPECT_NE(vars->body.find("link.streams: 2"), std::string::npos) << vars->body;
  auto requests = http.Get("/debug/requests");
  ASSERT_TRUE(requests);
  EXPECT_NE(requests->body.find("start"), std::string::npos) << requests->body;
  auto threads = http.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->status, 200);
}

TEST_F(EndToEnd, ATakenDiagnosticsAddressIsLoggedAndTheInstanceRunsOn) {
  // Another socket holds the diagnostics port.
  StackOptions opts;
  // Taken before the stack is built, so the gateway finds the port in use when it starts.
  int holder = holdPort(&opts.pprofPort);
  ASSERT_GE(holder, 0);

  stack = std::make_unique<Stack>(opts);
  const std::string taken = "pprof启动: 地址=127.0.0.1:" + std::to_string(opts.pprofPort) + ". ";
  EXPECT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), taken, 10s)) << stack->GatewayLog();
  // The failed diagnostics listener must not touch the service itself: all four points still reach
  // a master.
  MasterRun gi = giUntil(
      1, [](const auto& p) { return p.size() == 4; }, 20s);
  EXPECT_EQ(gi.status, 0) << gi.output;
  EXPECT_TRUE(stack->gateway().Running());
  ::close(holder);
}

TEST_F(EndToEnd, AStartOnATakenPortIsReportedAndTheInstanceRunsOn) {
  StackOptions opts;
  int holder = holdPort(&opts.iecPort);
  ASSERT_GE(holder, 0);
  // The start is meant to fail here, so the stack must not insist on a successful one.
  opts.expectStarted = false;
  stack = std::make_unique<Stack>(opts);
  // Read without waiting, so the test relies on the stack's constructor returning only after the
  // simulator has logged the outcome of the start.
  const std::string sim = stack->SimulatorLog();
  EXPECT_NE(sim.find("status=false info=执行错误 detail="), std::string::npos) << sim;
  // The system's text for a port in use has to travel back to the platform as the detail of the
  // failed start.
  EXPECT_NE(sim.find("already in use"), std::string::npos) << sim;
  EXPECT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "初始化监听TCP失败:", 10s)) << stack->GatewayLog();
  EXPECT_TRUE(stack->gateway().Running());
  ::close(holder);
}

// Does a known amount of work on the station, then checks through a real Prometheus that the
// counters reflect it and that the alert rules stay quiet.
TEST_F(EndToEnd, PrometheusScrapesWhatTheStationDid) {
  StackOptions opts;
  opts.metrics = true;
  stack = std::make_unique<Stack>(opts);
  fixtures::PrometheusServer prom({{"127.0.0.1:" + std::to_string(stack->metricsPort())},
                                   {std::string(RELAY_SOURCE_DIR) + "/packaging/prometheus/iec104-relay.rules.yml"}});
  EXPECT_TRUE(Stack::WaitFor(stack->gatewayLogFile(),
                             "metrics启动: 地址=127.0.0.1:" + std::to_string(stack->metricsPort()), 10s))
      << stack->GatewayLog();

  // Interrogations (one of them through the latest-data query) and a selected and executed command.
  ASSERT_EQ(giUntil(
                1, [](const auto& p) { return p.size() == 4; }, 20s)
                .status,
            0);
  ASSERT_EQ(stack->Master({"ci"}).status, 0);
  ASSERT_EQ(stack->Master({"gi"}, 2).status, 0);
  MasterRun cmd = stack->Master({"command", std::to_string(kCommand0), "on"});
  ASSERT_EQ(cmd.status, 0) << cmd.output;

  // What Prometheus reads back through its query API, each within a bound.
  struct Want {
    const char* query;
    // Lower bounds follow from the runs above: giUntil, ci, gi at address 2 and command make at
    // least four sessions, two general interrogations (type 100), one counter interrogation (type
    // 101) and two confirmations of type 46, for select and execute.
    double atLeast;
    // 1e9 means no real upper limit, since giUntil may interrogate many times. Rows from 0 to 0
    // demand that nothing was dropped, refused or failed.
    double atMost;
  } wants[] = {
      {R"(up{job="iec104-relay"})", 1, 1},
      {"iec104_relay_link_up", 1, 1},
      {"iec104_relay_link_streams_open", 2, 2},
      {"iec104_relay_queue_messages_received_total", 2, 1e9},
      {"iec104_relay_queue_messages_decoded_total", 2, 1e9},
      {R"(sum(iec104_relay_queue_messages_dropped_total))", 0, 0},
      {"iec104_relay_live_cache_points", 6, 6},
      {"iec104_relay_live_value_age_seconds", 0, 600},
      {R"(iec104_relay_platform_call_duration_seconds_count{service="core"})", 1, 1e9},
      {R"(iec104_relay_platform_call_duration_seconds_count{service="driver"})", 1, 1e9},
      {R"(sum(iec104_relay_platform_call_errors_total))", 0, 0},
      {"iec104_relay_sessions_accepted_total", 4, 1e9},
      {"iec104_relay_sessions_open", 0, 0},
      {R"(sum(iec104_relay_sessions_refused_total))", 0, 0},
      {R"(iec104_relay_frames_received_total{format="U",type="startdt_act"})", 4, 1e9},
      {R"(iec104_relay_frames_received_total{format="I",type="100",cause="6"})", 2, 1e9},
      {R"(iec104_relay_frames_sent_total{format="I",type="100",cause="7"})", 2, 1e9},
      {R"(iec104_relay_frames_sent_total{format="I",type="100",cause="10"})", 2, 1e9},
      {R"(iec104_relay_frames_sent_total{format="I",type="101",cause="10"})", 1, 1e9},
      {R"(iec104_relay_frames_sent_total{format="I",type="46",cause="7"})", 2, 1e9},
      {R"(iec104_relay_interrogation_duration_seconds_count{kind="general"})", 2, 1e9},
      {R"(iec104_relay_interrogation_duration_seconds_count{kind="counter"})", 1, 1e9},
      {R"(iec104_relay_command_outcomes_total{outcome="positive"})", 2, 1e9},
      {R"(sum(iec104_relay_command_outcomes_total{outcome!="positive"}))", 0, 0},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.query);
    // Prometheus scrapes at intervals, so a value may lag behind the station; each query is
    // repeated until it falls within its range.
    auto v = prom.WaitValue(
        w.query, [&](double x) { return x >= w.atLeast && x <= w.atMost; }, 30s);
    ASSERT_TRUE(v) << prom.Get("/api/v1/targets") << prom.Log();
    EXPECT_GE(*v, w.atLeast);
    EXPECT_LE(*v, w.atMost);
  }

  // The example alert rules load and evaluate without error, and none fires on a working instance.
  json::Value rules;
  auto evaluatedRules = [&] {
    // With exceptions off, an unreadable answer gives a discarded value, which counts as no rules
    // and leads to another try.
    rules = json::Value::parse(prom.Get("/api/v1/rules"), nullptr, false);
    std::size_t n = 0;
    if (rules.is_discarded()) return n;
    for (const auto& g : rules["data"]["groups"]) {
      // A lastEvaluation in year 0001 is Go's zero time: the rule is loaded but has not been
      // evaluated yet, so it is not counted.
      for (const auto& r : g["rules"]) n += r.value("lastEvaluation", "").rfind("0001-", 0) != 0;
    }
    return n;
  };
  // Compared for equality, so adding a rule to the file or removing one means changing the 7.
  ASSERT_TRUE(fixtures::WaitUntil([&] { return evaluatedRules() == 7; }, 30s)) << rules.dump();
  // The lambda fills rules by reference, so this walks the very answer in which all seven had been
  // evaluated.
  for (const auto& g : rules["data"]["groups"]) {
    for (const auto& r : g["rules"]) {
      EXPECT_EQ(r.value("health", ""), "ok") << r.dump();
      // A pending alert passes; only one that has reached firing fails the test.
      EXPECT_NE(r.value("state", ""), "firing") << r.dump();
    }
  }
}

}  // namespace
}  // namespace relay::e2e
