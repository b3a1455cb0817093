// Redundancy groups over TCP: masters from other loopback addresses play the duplicated
// front-ends of one control centre. No event is lost in a link loss, a switchover or a start
// before any connection of the group exists, and a connection outside every group keeps its own
// buffer as before.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "json/json.h"
#include "metrics/test_exposition.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Frame;
using testsupport::Hex;
using testsupport::HexOf;
using testsupport::RawMaster;
using Config = testsupport::ServiceDocument;

const Bytes kStartDtAct = Hex("68 04 07 00 00 00");
const Bytes kStopDtAct = Hex("68 04 13 00 00 00");
const Bytes kTestFrAct = Hex("68 04 43 00 00 00");
const std::string kStartDtCon = "68 04 0B 00 00 00";
const std::string kStopDtCon = "68 04 23 00 00 00";
const std::string kTestFrCon = "68 04 83 00 00 00";
constexpr int64_t kTime = 1797374826000;  // 2026-12-15 22:47:06.000 UTC

// One short float of the flow point (type 36 on the wire): its value and its time tag's
// milliseconds within the minute, which tell the change apart from every other.
struct Change {
  float value = 0;
  int millis = 0;
  bool operator==(const Change&) const = default;
};

std::vector<Change> changesOf(const Frame& f) {
  std::vector<Change> out;
  constexpr std::size_t kObject = 3 + 4 + 1 + 7;
  for (std::size_t at = 0; at + kObject <= f.objects.size(); at += kObject) {
    Change c;
    std::memcpy(&c.value, &f.objects[at + 3], 4);
    c.millis = f.objects[at + 8] | (f.objects[at + 9] << 8);
    out.push_back(c);
  }
  return out;
}

// The change published as number `i`: the value i and the time kTime + i ms.
Change published(int i) { return {static_cast<float>(i), static_cast<int>((kTime + i) % 60000)}; }

std::vector<Change> publishedRange(int from, int to) {
  std::vector<Change> out;
  for (int i = from; i <= to; ++i) out.push_back(published(i));
  return out;
}

Bytes sFrame(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)};
}

// A master of the test: a raw connection that counts the I-frames it received.
struct Master {
  explicit Master(uint16_t port, const std::string& from) : raw(port, from) {}

  void start() {
    raw.send(kStartDtAct);
    ASSERT_EQ(HexOf(raw.readFrame()), kStartDtCon);
  }
  // The spontaneous changes of the next `n` objects, in order; the end of initialisation (when
  // the station sends it) is read past. Every I-frame read is counted for acknowledgement.
  std::vector<Change> changes(std::size_t n) {
    std::vector<Change> out;
    while (out.size() < n) {
      const Frame f = Frame::Parse(raw.readFrame());
      if (!f.isI) continue;
      ++received;
      if (f.type == 70) continue;
      EXPECT_EQ(f.type, 36);
      EXPECT_EQ(f.cause & 0x3F, 3);
      for (const auto& c : changesOf(f)) out.push_back(c);
    }
    return out;
  }
  // Acknowledges every I-frame received.
  void acknowledge() { raw.send(sFrame(received)); }
  // Nothing is sent to this master before the answer to a TESTFR act sent now.
  void expectNothing() {
    raw.send(kTestFrAct);
    for (int i = 0; i < 8; ++i) {
      const Bytes f = raw.readFrame();
      if (HexOf(f) == kTestFrCon) return;
      const Frame p = Frame::Parse(f);
      EXPECT_FALSE(p.isI && p.type != 70) << HexOf(f);
    }
    ADD_FAILURE() << "no TESTFR con";
  }

  RawMaster raw;
  uint16_t received = 0;
};

class Redundancy : public ::testing::Test {
 protected:
  // Group "scada" of 127.0.0.2 and 127.0.0.3; more groups by `extra`.
  void start(std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
                 {"scada", {"127.0.0.2", "127.0.0.3"}}}) {
    ServerOptions opts;
    opts.link.profile = Profile::Standard;
    opts.link.timeTags = TimeTags::CP56;
    opts.eventJournal = journal;
    for (const auto& [name, masters] : groups) {
      auto nets = ParseAllowList(masters);
      ASSERT_TRUE(nets) << nets.error().text();
      opts.redundancyGroups.push_back({name, *nets});
    }
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, Config().tag(1, 13, 6, "t1", "r1", "flow").text());
    ASSERT_FALSE(err) << err.text();
  }
  std::unique_ptr<Master> connect(const std::string& from) {
    auto m = std::make_unique<Master>(server->ListenPort(), from);
    // The session exists once the station answers.
    m->raw.send(kTestFrAct);
    EXPECT_EQ(HexOf(m->raw.readFrame()), kTestFrCon);
    return m;
  }
  void publish(int from, int to) {
    for (int i = from; i <= to; ++i) {
      json::Value msg{{"time", kTime + i}, {"fields", {{"flow", i}}}};
      ASSERT_GT(mq->deliver("data/p1/t1/r1", msg.dump()), 0);
    }
  }
  // Waits (bounded) until `n` sessions are open: a closed master's session has ended.
  void waitSessions(std::size_t n) {
    for (int i = 0; i < 500 && server->SessionCount() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->SessionCount(), n);
  }
  double metric(const std::string& name, const std::map<std::string, std::string>& labels) {
    metrics::testexposition::Samples s(metrics::Exposition());
    return s.Value(name, labels).value_or(-1);
  }

  // The station's log of a failed test, to tell why.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : logs.Lines()) std::cerr << line << "\n";
  }

  fixtures::LogCapture logs;
  std::string journal;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
};

// The active master stops acknowledging and its link is cut: every change it had not
// acknowledged, and every change published while no connection was started, reaches the standby
// after its STARTDT, oldest first with their own time tags, followed by the new ones.
TEST_F(Redundancy, WhatTheLostLinkDidNotAcknowledgeGoesOutOnTheStandby) {
  start();
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.3");
  a->start();
  publish(1, 3);
  EXPECT_EQ(a->changes(3), publishedRange(1, 3));
  a->acknowledge();
  publish(4, 6);
  EXPECT_EQ(a->changes(3), publishedRange(4, 6));  // received, never acknowledged
  b->expectNothing();                              // the standby is stopped
  a->raw.close();
  waitSessions(1);
  publish(7, 8);  // while no connection of the group is started
  b->start();
  EXPECT_EQ(b->changes(5), publishedRange(4, 8));
  publish(9, 9);
  EXPECT_EQ(b->changes(1), publishedRange(9, 9));
  EXPECT_EQ(metric("iec104_relay_redundancy_events_resent_total", {{"group", "scada"}}), 3);
  EXPECT_EQ(metric("iec104_relay_redundancy_switchovers_total", {{"group", "scada"}}), 1);
  metrics::testexposition::Samples s(metrics::Exposition());
  const auto active = s.All("iec104_relay_redundancy_active_connection");
  ASSERT_EQ(active.size(), 1u);
  const std::string address = active[0].labels.at("address");
  EXPECT_EQ(address.rfind("127.0.0.3:", 0), 0u) << address;
  EXPECT_EQ(metric("iec104_relay_redundancy_connection_started", {{"group", "scada"}, {"address", address}}), 1);
  // The status page: the session's group, and the group's active connection and counts (4-9 wait
  // for their acknowledgement).
  const auto tables = server->StatusTables();
  const auto table = [&](const std::string& key) {
    for (const auto& t : tables) {
      if (t.key == key) return t;
    }
    ADD_FAILURE() << "no table " << key;
    return diag::Table{};
  };
  const auto sessions = table("sessions");
  ASSERT_EQ(sessions.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(sessions.rows[0][2]), "scada");
  const auto groups = table("redundancyGroups");
  ASSERT_EQ(groups.rows.size(), 1u);
  EXPECT_EQ(groups.rows[0], (std::vector<diag::Value>{std::string("scada"), address, int64_t{1}, int64_t{6}, int64_t{3},
                                                      int64_t{1}, int64_t{0}}));
}

// A clean switchover: the master stops the active connection once everything is acknowledged
// and starts the standby, which gets only what is new; the stopped one stays open and gets
// nothing.
TEST_F(Redundancy, ACleanSwitchoverSendsNothingTwice) {
  start();
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.3");
  a->start();
  publish(1, 2);
  EXPECT_EQ(a->changes(2), publishedRange(1, 2));
  a->acknowledge();
  a->raw.send(kStopDtAct);
  EXPECT_EQ(HexOf(a->raw.readFrame()), kStopDtCon);
  publish(3, 4);
  b->start();
  EXPECT_EQ(b->changes(2), publishedRange(3, 4));
  a->expectNothing();
  EXPECT_EQ(metric("iec104_relay_redundancy_events_resent_total", {{"group", "scada"}}), 0);
  b->acknowledge();
  // Back to the first: only the new change.
  b->raw.send(kStopDtAct);
  EXPECT_EQ(HexOf(b->raw.readFrame()), kStopDtCon);
  a->start();
  publish(5, 5);
  EXPECT_EQ(a->changes(1), publishedRange(5, 5));
  EXPECT_EQ(metric("iec104_relay_redundancy_switchovers_total", {{"group", "scada"}}), 2);
}

// A STARTDT on the standby while the active connection is still started: the standby becomes
// active, the old connection is closed and what it had not acknowledged goes out on the new one.
TEST_F(Redundancy, AStartOnTheStandbyReplacesAStartedConnection) {
  start();
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.3");
  a->start();
  publish(1, 2);
  EXPECT_EQ(a->changes(2), publishedRange(1, 2));
  b->start();
  EXPECT_TRUE(a->raw.closedWithin(5s));
  EXPECT_EQ(b->changes(2), publishedRange(1, 2));
  publish(3, 3);
  EXPECT_EQ(b->changes(1), publishedRange(3, 3));
  EXPECT_TRUE(logs.WaitCount("冗余组中另一连接已启动, 关闭原活动连接: 组=scada", 1, 5s));
}

// The group's queue is fed from the start: the first master of the group gets every change
// since, after its STARTDT; acknowledged ones are not sent again to a later connection.
TEST_F(Redundancy, TheFirstMasterGetsTheChangesSinceTheStart) {
  start();
  publish(1, 4);
  auto a = connect("127.0.0.3");
  a->expectNothing();
  a->start();
  EXPECT_EQ(a->changes(4), publishedRange(1, 4));
  a->acknowledge();
  a->expectNothing();  // the acknowledgement is read before the TESTFR
  a->raw.close();
  publish(5, 5);
  auto b = connect("127.0.0.2");
  b->start();
  EXPECT_EQ(b->changes(1), publishedRange(5, 5));
}

// Two groups receive the same changes independently; a connection outside every group keeps a
// buffer of its own and, as before, nothing from before its STARTDT.
TEST_F(Redundancy, GroupsAreIndependentAndOthersKeepTheirOwnBuffer) {
  start({{"north", {"127.0.0.2"}}, {"south", {"127.0.0.3/32"}}});
  publish(1, 2);
  auto outside = connect("127.0.0.1");
  auto north = connect("127.0.0.2");
  north->start();
  EXPECT_EQ(north->changes(2), publishedRange(1, 2));
  north->acknowledge();
  outside->start();
  publish(3, 3);
  EXPECT_EQ(outside->changes(1), publishedRange(3, 3));
  EXPECT_EQ(north->changes(1), publishedRange(3, 3));
  auto south = connect("127.0.0.3");
  south->start();
  EXPECT_EQ(south->changes(3), publishedRange(1, 3));
  EXPECT_EQ(metric("iec104_relay_redundancy_events_queued", {{"group", "south"}}), 3);
  south->acknowledge();
  south->expectNothing();
  EXPECT_EQ(metric("iec104_relay_redundancy_events_queued", {{"group", "south"}}), 0);
}

// With a journal the queue outlives the service: a new service on the same folder sends what
// the old one's masters had not acknowledged, in order, then what is new.
TEST_F(Redundancy, TheJournalKeepsTheQueueAcrossARestart) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("relay-journal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  journal = dir.string();
  start();
  publish(1, 2);
  {
    auto a = connect("127.0.0.2");
    a->start();
    EXPECT_EQ(a->changes(2), publishedRange(1, 2));
    a->acknowledge();
    publish(3, 5);
    EXPECT_EQ(a->changes(3), publishedRange(3, 5));
    a->expectNothing();  // 1 and 2 acknowledged and the acknowledgement read; 3-5 not acknowledged
  }
  server.reset();
  mq = std::make_shared<testsupport::FakeMQ>();
  app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  start();
  publish(6, 6);
  auto b = connect("127.0.0.3");
  b->start();
  EXPECT_EQ(b->changes(4), publishedRange(3, 6));
  EXPECT_TRUE(logs.WaitCount("冗余组事件已从日志恢复: 组=scada,事件=3", 1, 5s));
  server.reset();
  // A group no longer configured has its journal removed.
  mq = std::make_shared<testsupport::FakeMQ>();
  app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  start({{"other", {"127.0.0.2"}}});
  EXPECT_TRUE(logs.WaitCount("冗余组已不在配置中, 删除其事件日志: 组=scada", 1, 5s));
  server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay::service
