#include "service/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"
#include "json/json.h"
#include "metrics/test_exposition.h"
#include "service/send_queue.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::FakeAPI;
using testsupport::FakeApp;
using testsupport::FakeMQ;
using testsupport::Frame;
using testsupport::Hex;
using testsupport::HexOf;
using testsupport::RawMaster;

using Config = testsupport::ServiceDocument;

using testsupport::Asdu;
Bytes gi(uint16_t common, uint16_t ns = 0, uint16_t nr = 0, uint8_t cause = 6) {
  return RawMaster::IFrame(ns, nr, Asdu(0x64, 0x01, cause, common, {0, 0, 0, 0x14}));
}
Bytes ci(uint16_t common, uint16_t ns = 0, uint16_t nr = 0) {
  return RawMaster::IFrame(ns, nr, Asdu(0x65, 0x01, 6, common, {0, 0, 0, 0x05}));
}
Bytes doubleCommand(uint16_t common, uint16_t point, uint8_t dco, uint8_t cause = 6) {
  const uint16_t ioa = static_cast<uint16_t>(point + 0x6001);
  return RawMaster::IFrame(
      0, 0,
      Asdu(0x2E, 0x01, cause, common, {static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8), 0, dco}));
}
const Bytes kStartDtAct = Hex("68 04 07 00 00 00");
const Bytes kTestFrAct = Hex("68 04 43 00 00 00");
const Bytes kTestFrCon = Hex("68 04 83 00 00 00");

// Values by information object address, from monitor frames (types 1, 9, 15).
std::map<uint32_t, double> objectsOf(const std::vector<Bytes>& frames, uint8_t type) {
  std::map<uint32_t, double> out;
  for (const auto& raw : frames) {
    Frame f = Frame::Parse(raw);
    if (f.type != type) continue;
    const auto& o = f.objects;
    if (type == 15) {
      if (f.count() == 0) continue;
      uint32_t ioa = o[0] | (o[1] << 8) | (o[2] << 16);
      for (std::size_t i = 0; i < f.count(); ++i, ++ioa) {
        float v;
        std::memcpy(&v, &o[3 + 5 * i], 4);
        out[ioa] = v;
      }
      continue;
    }
    const std::size_t stride = type == 1 ? 4 : 6;
    for (std::size_t i = 0; i < f.count(); ++i) {
      const uint8_t* p = &o[stride * i];
      const uint32_t ioa = p[0] | (p[1] << 8) | (p[2] << 16);
      out[ioa] = type == 1 ? p[3] : static_cast<double>(p[3] | (p[4] << 8));
    }
  }
  return out;
}

// Reads frames up to and including the activation termination of `type`.
std::vector<Bytes> readAnswer(RawMaster& m, uint8_t type) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 2000; ++i) {
    frames.push_back(m.readFrame());
    Frame f = Frame::Parse(frames.back());
    if (f.type == type && (f.cause & 0x3F) == 10) return frames;  // whatever the originator
  }
  ADD_FAILURE() << "no activation termination";
  return frames;
}

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DriverIEC104Server> start(const std::string& doc, ServerOptions opts = {}) {
    // Only the standard profile ends its initialisation.
    commons = opts.link.standard() ? testsupport::CommonAddresses(doc) : std::vector<uint16_t>{};
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, doc);
    EXPECT_FALSE(err) << err.text();
    return server;
  }
  std::unique_ptr<RawMaster> connect() { return std::make_unique<RawMaster>(server->ListenPort()); }
  // STARTDT, and in the standard profile the end of initialisation of the first start that
  // comes after it; the station's next N(S).
  uint16_t startDataTransfer(RawMaster& m) { return m.startDataTransfer(commons); }
  void publish(const std::string& table, const std::string& record, const json::Value& fields) {
    json::Value msg{{"tableId", table}, {"tableDataId", record}, {"time", 1000}, {"fields", fields}};
    EXPECT_GT(mq->deliver("data/p1/" + table + "/" + record, msg.dump()), 0);
  }
  // Waits until `n` sessions are open.
  bool sessionsOpen(std::size_t n, std::chrono::milliseconds bound = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server->SessionCount() == n) return true;
      std::this_thread::yield();
    }
    return server->SessionCount() == n;
  }
  bool sessionsGone(std::chrono::milliseconds bound = 5s) { return sessionsOpen(0, bound); }

  fixtures::LogCapture logs;  // first: outlives the server and its threads
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeMQ> mq = std::make_shared<FakeMQ>();
  std::unique_ptr<FakeApp> app = std::make_unique<FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
  std::vector<uint16_t> commons;  // ending their initialisation in the document started last
};

TEST_F(ServerTest, AnswersUFramesAndAnEmptyInterrogation) {
  start(Config().command(1, 0, "t1", "r1", "close").text());  // an address without monitored points
  auto m = connect();
  m->send(kStartDtAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 0B 00 00 00");
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00");
  m->send(Hex("68 04 13 00 00 00"));  // STOPDT act: no answer, no effect
  m->send(gi(1));
  auto frames = m->readFrames(2);  // no data ASDUs without objects
  EXPECT_EQ(HexOf(frames[0]), "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
  EXPECT_EQ(HexOf(frames[1]), "68 0E 02 00 02 00 64 01 0A 00 01 00 00 00 00 14");
  EXPECT_TRUE(api->queries().empty());
  EXPECT_EQ(logs.Count("接收总召唤激活帧"), 1u);
}

// A master flooding U-frames gets every confirmation, but the log holds the first few frames of
// the burst and then one line with the number left out: the log cannot be filled by a peer.
TEST_F(ServerTest, AStormOfUFramesIsLoggedByItsFirstFramesAndACount) {
  for (const char* profile : {"compatible", "standard"}) {
    SCOPED_TRACE(profile);
    ServerOptions opts;
    opts.link.profile = *ParseProfile("iec104.profile", profile);
    start(Config().command(1, 0, "t1", "r1", "close").text(), opts);
    const std::size_t before = logs.Count("收到原始数据");
    const std::size_t reportsBefore = logs.Count("U帧过多, 未逐帧记录");
    auto m = connect();
    Bytes storm;
    for (int i = 0; i < 200; ++i) storm.insert(storm.end(), kStartDtAct.begin(), kStartDtAct.end());
    m->send(storm);
    // The standard station also sends its end of initialisation once, after the first confirmation.
    const bool standard = opts.link.standard();
    const auto frames = m->readFrames(standard ? 201 : 200);
    std::size_t confirmations = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (HexOf(frames[i]) == "68 04 0B 00 00 00") {
        ++confirmations;
        continue;
      }
      ASSERT_TRUE(standard && i > 0) << HexOf(frames[i]);
      EXPECT_EQ(frames[i], testsupport::EndOfInitialisation(0, 0, 1, 0));
    }
    EXPECT_EQ(confirmations, 200u);
    // A quiet second ends the burst: the next U-frame is logged again, after the count.
    std::this_thread::sleep_for(1100ms);
    m->send(kTestFrAct);
    EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00");
    EXPECT_EQ(logs.Count("收到原始数据") - before, 4u);
    ASSERT_TRUE(logs.WaitCount("U帧过多, 未逐帧记录", reportsBefore + 1, 5s));
    const auto lines = logs.Lines();
    const auto report = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const std::string& l) { return l.find("U帧过多") != std::string::npos; });
    ASSERT_NE(report, lines.rend());
    EXPECT_NE(report->find("数量=197"), std::string::npos) << *report;
    m.reset();
    ASSERT_TRUE(sessionsGone());
  }
}

TEST_F(ServerTest, GeneralInterrogationAnswersFromLiveDataOfTheQueue) {
  start(
      Config().tag(1, 1, 0, "t1", "r1", "on").tag(1, 1, 1, "t1", "r1", "off").tag(1, 9, 5, "t1", "r2", "temp").text());
  ASSERT_EQ(mq->subscriptions().size(), 1u);
  EXPECT_EQ(mq->subscriptions()[0].topic, (std::vector<std::string>{"data", "p1", "#"}));
  EXPECT_EQ(mq->subscriptions()[0].splitN, 4);
  publish("t1", "r1", {{"on", 1}, {"off", false}});
  publish("t1", "r2", {{"temp", "1234.7"}});

  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(objectsOf(frames, 1), (std::map<uint32_t, double>{{25089, 1}, {25090, 0}}));
  EXPECT_EQ(HexOf(frames[2]), "68 10 04 00 02 00 09 01 14 00 01 00 06 62 00 D2 04 00");
  EXPECT_TRUE(api->queries().empty()) << "a fully cached configuration makes no platform call";
}

TEST_F(ServerTest, GeneralInterrogationQueriesThePlatformForUncachedPoints) {
  start(Config()
            .tag(1, 1, 0, "t1", "r1", "on")
            .tag(1, 1, 1, "t1", "r1", "off")
            .tag(1, 1, 2, "t1", "r1", "nowhere")
            .tag(1, 9, 5, "t1", "r2", "temp")
            .text());
  api->setValue("t1", "r1", "on", 1);
  api->setValue("t1", "r1", "off", 0);
  api->setValue("t1", "r2", "temp", 77);
  publish("t1", "r1", {{"off", 1}});  // cached: wins over the platform, and is not queried

  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  // "nowhere" has no value anywhere: sent invalid (SIQ 0x80) at its own address.
  EXPECT_EQ(objectsOf(frames, 1), (std::map<uint32_t, double>{{25089, 1}, {25090, 1}, {25091, 0x80}}));
  EXPECT_EQ(objectsOf(frames, 9), (std::map<uint32_t, double>{{25094, 77}}));
  auto queries = api->queries();
  ASSERT_EQ(queries.size(), 2u);
  using Q = apiclient::LatestQuery;
  EXPECT_EQ(queries[0], (std::vector<Q>{{{"id", "r1"}, {"tableId", "t1"}, {"tagId", "on"}},
                                        {{"id", "r1"}, {"tableId", "t1"}, {"tagId", "nowhere"}}}));
  EXPECT_EQ(queries[1], (std::vector<Q>{{{"id", "r2"}, {"tableId", "t1"}, {"tagId", "temp"}}}));

  // Values that arrive after an interrogation are the cache's from then on, for every session.
  publish("t1", "r1", {{"on", 0}, {"nowhere", 1}});
  publish("t1", "r2", {{"temp", 5}});
  auto second = connect();
  second->send(gi(1));
  frames = readAnswer(*second, 0x64);
  EXPECT_EQ(objectsOf(frames, 1), (std::map<uint32_t, double>{{25089, 0}, {25090, 1}, {25091, 1}}));
  EXPECT_EQ(objectsOf(frames, 9), (std::map<uint32_t, double>{{25094, 5}}));
  EXPECT_EQ(api->queries().size(), 2u) << "every value was cached by then";
}

// A latest-data query that fails costs the points it asked for, not the session: they go out
// invalid (value 0, IV) at their own addresses, cached points keep their values, the request is
// terminated and the session serves the next one. Each failure message is logged once per burst;
// the line that opens the next burst counts the failures left unlogged.
TEST_F(ServerTest, FailedQueryAnswersItsPointsInvalidAndKeepsTheSession) {
  const std::string doc = Config()
                              .tag(1, 1, 0, "t1", "r1", "on")
                              .tag(1, 1, 1, "t1", "r1", "uncached")
                              .tag(1, 9, 5, "t1", "r2", "temp")
                              .tag(1, 9, 6, "t1", "r2", "uncached")
                              .tag(1, 15, 3, "t1", "r3", "c3")
                              .tag(1, 15, 4, "t1", "r3", "uncached")
                              .text();
  const std::string singleFailed = "根据过滤器查询单点遥信时序数据失败. platform down";
  const std::string normalisedFailed = "根据过滤器查询归一遥测时序数据失败. platform down";
  using Elements = std::map<uint32_t, std::pair<double, int>>;
  // (value, quality octet) by address: type 1 SPI and the rest of its SIQ, type 9 NVA and QDS,
  // type 15 the counter (a float in the compatible profile, binary in the standard one) and its
  // sequence octet.
  auto elements = [](const std::vector<Bytes>& frames, uint8_t type, Profile profile) {
    Elements out;
    for (const auto& raw : frames) {
      Frame f = Frame::Parse(raw);
      if (f.type != type) continue;
      const uint8_t* p = f.objects.data();
      uint32_t ioa = 0;
      for (std::size_t i = 0; i < f.count(); ++i) {
        if (i == 0 || !f.sequence()) {
          ioa = p[0] | (p[1] << 8) | (p[2] << 16);
          p += 3;
        } else {
          ++ioa;
        }
        if (type == 1) {
          out[ioa] = {p[0] & 0x01, p[0] & 0xFE};
          p += 1;
        } else if (type == 9) {
          out[ioa] = {static_cast<int16_t>(p[0] | (p[1] << 8)), p[2]};
          p += 3;
        } else {
          float real;
          int32_t binary;
          std::memcpy(&real, p, 4);
          std::memcpy(&binary, p, 4);
          out[ioa] = {profile == Profile::Compatible ? real : binary, p[4]};
          p += 5;
        }
      }
    }
    return out;
  };
  const Elements singles{{25089, {1, 0}}, {25090, {0, 0x80}}};
  const Elements normalised{{25094, {1234, 0}}, {25095, {0, 0x80}}};

  for (Profile profile : {Profile::Compatible, Profile::Standard}) {
    SCOPED_TRACE(profile == Profile::Standard ? "standard" : "compatible");
    ServerOptions opts;
    opts.link.profile = profile;
    start(doc, opts);
    api->failLatest(errs::New("platform down"));
    publish("t1", "r1", {{"on", 1}});
    publish("t1", "r2", {{"temp", 1234}});
    publish("t1", "r3", {{"c3", 5}});
    const std::size_t singleLines = logs.Count(singleFailed);
    const std::size_t normalisedLines = logs.Count(normalisedFailed);
    const std::size_t queries = api->queries().size();

    auto m = connect();
    auto sent = startDataTransfer(*m);
    m->send(gi(1));
    auto frames = readAnswer(*m, 0x64);
    EXPECT_EQ(Frame::Parse(frames.front()).cause, 7);
    EXPECT_EQ(elements(frames, 1, profile), singles);
    EXPECT_EQ(elements(frames, 9, profile), normalised);
    sent = static_cast<uint16_t>(sent + frames.size());

    m->send(ci(1, 1, sent));
    frames = readAnswer(*m, 0x65);
    EXPECT_EQ(Frame::Parse(frames.front()).cause, 7);
    EXPECT_EQ(elements(frames, 15, profile), (Elements{{25092, {5, 0x00}}, {25093, {0, 0x80}}}));
    sent = static_cast<uint16_t>(sent + frames.size());

    m->send(gi(1, 2, sent));
    frames = readAnswer(*m, 0x64);
    EXPECT_EQ(Frame::Parse(frames.front()).cause, 7) << "the session serves the next interrogation";
    EXPECT_EQ(elements(frames, 1, profile), singles);
    EXPECT_EQ(elements(frames, 9, profile), normalised);
    sent = static_cast<uint16_t>(sent + frames.size());
    EXPECT_EQ(server->SessionCount(), 1u);
    EXPECT_EQ(api->queries().size(), queries + 5) << "every request asks the platform again";

    // Three single-point failures and two normalised ones within a second: one line each.
    EXPECT_EQ(logs.Count(singleFailed), singleLines + 1);
    EXPECT_EQ(logs.Count(normalisedFailed), normalisedLines + 1);
    std::this_thread::sleep_for(1200ms);
    m->send(ci(1, 3, sent));
    readAnswer(*m, 0x65);
    ASSERT_TRUE(logs.WaitCount(singleFailed, singleLines + 2, 5s));
    const auto lines = logs.Lines();
    const auto opening = *std::find_if(lines.rbegin(), lines.rend(),
                                       [&](const std::string& l) { return l.find(singleFailed) != std::string::npos; });
    EXPECT_NE(opening.find("suppressed=2"), std::string::npos) << "the new burst counts the two unlogged: " << opening;
  }
}

TEST_F(ServerTest, CounterInterrogationSendsOneSequencePerRunOfPoints) {
  Config cfg;
  for (int p : {3, 4, 7, 9, 10, 11}) cfg.tag(1, 15, p, "t1", "r1", "c" + std::to_string(p));
  start(cfg.text());
  publish("t1", "r1", {{"c3", 1.5}, {"c4", 2.0}, {"c7", 7}, {"c10", 10}, {"c11", 11}});  // c9 has no value

  auto m = connect();
  m->send(ci(1));
  auto frames = readAnswer(*m, 0x65);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(HexOf(frames[0]), "68 0E 00 00 02 00 65 01 07 00 01 00 00 00 00 41");
  EXPECT_EQ(HexOf(frames[1]), "68 17 02 00 02 00 0F 82 25 00 01 00 04 62 00 00 00 C0 3F 00 00 00 00 40 00");
  EXPECT_EQ(Frame::Parse(frames[2]).count(), 1);
  // c9 without a value keeps its place in the run, as counter 0 with IV in its sequence octet.
  EXPECT_EQ(HexOf(frames[3]),
            "68 1C 06 00 02 00 0F 83 25 00 01 00 0A 62 00 00 00 00 00 80 "
            "00 00 20 41 00 00 00 30 41 00");
  EXPECT_EQ(objectsOf(frames, 15),
            (std::map<uint32_t, double>{{25092, 1.5}, {25093, 2}, {25096, 7}, {25098, 0}, {25099, 10}, {25100, 11}}));
  EXPECT_EQ(HexOf(frames[4]), "68 0E 08 00 02 00 65 01 0A 00 01 00 00 00 00 41");
}

TEST_F(ServerTest, LargeAnswersAreSplitAndEveryValueKeepsItsAddress) {
  constexpr int kPoints = 10000;
  constexpr int kCounters = 1000;
  Config cfg;
  json::Value fields = json::Value::object();
  for (int i = 0; i < kPoints; ++i) {
    cfg.tag(1, 1, i, "t1", "r1", "s" + std::to_string(i));
    cfg.tag(1, 9, i, "t1", "r1", "n" + std::to_string(i));
    fields["s" + std::to_string(i)] = i % 2;
    fields["n" + std::to_string(i)] = i;
  }
  for (int i = 0; i < kCounters; ++i) {
    cfg.tag(1, 15, i, "t1", "r1", "c" + std::to_string(i));
    fields["c" + std::to_string(i)] = i * 0.5;
  }
  start(cfg.text());
  publish("t1", "r1", fields);

  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  ASSERT_EQ(frames.size(), 1u + 167 + 250 + 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_LE(frames[i].size(), 255u);
    EXPECT_EQ(Frame::Parse(frames[i]).ns, i) << i;
    EXPECT_EQ(Frame::Parse(frames[i]).nr, 1) << i;
  }
  auto singles = objectsOf(frames, 1);
  auto normalised = objectsOf(frames, 9);
  ASSERT_EQ(singles.size(), std::size_t(kPoints));
  ASSERT_EQ(normalised.size(), std::size_t(kPoints));
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_EQ(singles[25089 + i], i % 2) << i;
    ASSERT_EQ(normalised[25089 + i], i) << i;
  }

  m->send(ci(1, 1, static_cast<uint16_t>(frames.size())));
  auto counters = readAnswer(*m, 0x65);
  ASSERT_EQ(counters.size(), 1u + 21 + 1);
  for (const auto& f : counters) ASSERT_LE(f.size(), 255u);
  auto values = objectsOf(counters, 15);
  ASSERT_EQ(values.size(), std::size_t(kCounters));
  for (int i = 0; i < kCounters; ++i) ASSERT_EQ(values[25089 + i], i * 0.5) << i;
}

TEST_F(ServerTest, DoubleCommandsAreConfirmedAndExecutesReachThePlatform) {
  start(Config().command(1, 0, "t1", "r1", "close").text());
  auto m = connect();

  m->send(doubleCommand(1, 0, 0x02));  // execute close
  EXPECT_EQ(HexOf(m->readFrame()), "68 0E 00 00 02 00 2E 01 07 00 01 00 01 60 00 02");
  auto cmds = api->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<0>(cmds[0]), "p1");
  EXPECT_EQ(std::get<1>(cmds[0]), "");
  auto sent = json::Value::parse(std::get<2>(cmds[0]));
  const json::Value expected = json::Value::parse(R"({
      "table": "t1", "tableData": "r1", "commandType": "", "name": "close",
      "params": {"controlType": 2}, "tableId": "", "tableDataIds": null, "query": "", "type": "",
      "delayTime": 0,
      "command": {"name": "", "tableId": "", "tableDataId": "", "type": "", "retry": 0, "params": null,
                  "paramsScript": ""},
      "Tag": {"id": "", "value": null}, "signatures": null, "authorizers": ["127.0.0.1"]})");
  ASSERT_EQ(sent.size(), expected.size()) << sent.dump();
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(sent[key], value) << key;

  struct Case {
    const char* name;
    Bytes frame;
    const char* confirmation;
  };
  const Case cases[] = {
      {"select close", doubleCommand(1, 0, 0x82), "2E 01 07 00 01 00 01 60 00 82"},
      {"cancel", doubleCommand(1, 0, 0x82, 8), "2E 01 09 00 01 00 01 60 00 82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->send(c.frame);
    EXPECT_EQ(HexOf(m->readFrame()).substr(18), c.confirmation);
    EXPECT_EQ(api->commands().size(), 1u) << "neither a select nor a cancel operates anything";
  }
}

// A platform that refuses, fails or does not answer in time: the master is told the command did
// not happen, and the log names the point and the platform's reason.
TEST_F(ServerTest, CommandThePlatformDoesNotAcceptIsRefused) {
  ServerOptions opts;
  opts.commandTimeout = 200ms;
  start(Config().command(1, 0, "t1", "r1", "open").text(), opts);
  auto m = connect();
  api->failCommand(errs::New("响应不成功, denied"));
  m->send(doubleCommand(1, 0, 0x01));
  EXPECT_EQ(HexOf(m->readFrame()), "68 0E 00 00 02 00 2E 01 47 00 01 00 01 60 00 01");
  EXPECT_EQ(logs.Count("发生开合遥控指令失败. 响应不成功, denied, 公共地址=1, 点号=0"), 1u);

  api->failCommand(Error{});
  api->hold();  // the platform never answers within the command's deadline
  m->send(doubleCommand(1, 0, 0x02));
  EXPECT_EQ(HexOf(m->readFrame()).substr(18), "2E 01 47 00 01 00 01 60 00 02");
  api->release();
  EXPECT_TRUE(logs.WaitCount("发生开合遥控指令失败. 平台调用超时, 公共地址=1, 点号=0", 1, 5s));

  m->send(doubleCommand(1, 0, 0x02));  // answered in time and accepted: positive
  EXPECT_EQ(HexOf(m->readFrame()).substr(18), "2E 01 07 00 01 00 01 60 00 02");
}

TEST_F(ServerTest, TheSessionsWorkShowsInTheMetrics) {
  using metrics::testexposition::Current;
  const std::map<std::string, std::string> sent = {{"format", "I"}, {"type", "100"}, {"cause", "7"}};
  const std::map<std::string, std::string> ended = {{"format", "I"}, {"type", "100"}, {"cause", "10"}};
  const std::map<std::string, std::string> startDtAct = {{"format", "U"}, {"type", "startdt_act"}};
  const std::map<std::string, std::string> startDtCon = {{"format", "U"}, {"type", "startdt_con"}};
  const std::map<std::string, std::string> general = {{"kind", "general"}}, counter = {{"kind", "counter"}};
  const std::map<std::string, std::string> positive = {{"outcome", "positive"}};
  const std::map<std::string, std::string> platformError = {{"outcome", "platform_error"}};
  // Counted values move after the frame has been written, so each is awaited with a bound.
  auto reaches = [&](const char* name, const std::map<std::string, std::string>& labels, double want) {
    return fixtures::WaitUntil([&] { return Current(name, labels) == want; }, 5s);
  };
  const double open = Current("iec104_relay_sessions_open");
  const double accepted = Current("iec104_relay_sessions_accepted_total");
  const double confirmations = Current("iec104_relay_frames_sent_total", sent);
  const double terminations = Current("iec104_relay_frames_sent_total", ended);
  const double startsIn = Current("iec104_relay_frames_received_total", startDtAct);
  const double startsOut = Current("iec104_relay_frames_sent_total", startDtCon);
  const double gis = Current("iec104_relay_interrogation_duration_seconds_count", general);
  const double cis = Current("iec104_relay_interrogation_duration_seconds_count", counter);
  const double positives = Current("iec104_relay_command_outcomes_total", positive);
  const double failures = Current("iec104_relay_command_outcomes_total", platformError);

  start(Config().tag(1, 15, 0, "t1", "r1", "energy").command(1, 0, "t1", "r1", "close").text());
  auto m = connect();
  ASSERT_TRUE(sessionsOpen(1));
  EXPECT_EQ(Current("iec104_relay_sessions_open"), open + 1);
  EXPECT_EQ(Current("iec104_relay_sessions_accepted_total"), accepted + 1);

  m->send(kStartDtAct);
  m->readFrame();
  EXPECT_TRUE(reaches("iec104_relay_frames_received_total", startDtAct, startsIn + 1));
  EXPECT_TRUE(reaches("iec104_relay_frames_sent_total", startDtCon, startsOut + 1));

  m->send(gi(1));
  readAnswer(*m, 0x64);
  EXPECT_TRUE(reaches("iec104_relay_frames_sent_total", sent, confirmations + 1));
  EXPECT_TRUE(reaches("iec104_relay_frames_sent_total", ended, terminations + 1));
  EXPECT_TRUE(reaches("iec104_relay_interrogation_duration_seconds_count", general, gis + 1));
  publish("t1", "r1", {{"energy", 5}});
  m->send(ci(1));
  readAnswer(*m, 0x65);
  EXPECT_TRUE(reaches("iec104_relay_interrogation_duration_seconds_count", counter, cis + 1));

  m->send(doubleCommand(1, 0, 0x02));
  m->readFrame();
  EXPECT_TRUE(reaches("iec104_relay_command_outcomes_total", positive, positives + 1));
  api->failCommand(errs::New("响应不成功, denied"));
  m->send(doubleCommand(1, 0, 0x02));
  m->readFrame();
  EXPECT_TRUE(reaches("iec104_relay_command_outcomes_total", platformError, failures + 1));
  EXPECT_EQ(Current("iec104_relay_command_outcomes_total", positive), positives + 1);

  m->close();
  ASSERT_TRUE(sessionsGone());
  EXPECT_TRUE(reaches("iec104_relay_sessions_open", {}, open));
}

TEST_F(ServerTest, ClockSynchronisationEchoesTheTime) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  auto m = connect();
  m->send(RawMaster::IFrame(0, 0, Asdu(0x67, 0x01, 6, 1, Hex("00 00 00 10 27 1E 08 0F 06 18"))));
  EXPECT_EQ(HexOf(m->readFrame()), "68 14 00 00 02 00 67 01 07 00 01 00 00 00 00 10 27 1E 08 0F 06 18");
}

TEST_F(ServerTest, MalformedFramesEndTheSession) {
  start(Config().text());
  Bytes longest(2 + 254, 0);
  longest[0] = 0x68;
  longest[1] = 254;  // above the standard's 253
  const std::vector<Bytes> bad{Hex("68 00"), Hex("68 01 01"), Hex("68 03 01 00 00"),
                               Hex("00 04 43 00 00 00"),  // start octet other than 0x68
                               longest,
                               // a known type whose object is cut short
                               RawMaster::IFrame(0, 0, Asdu(9, 0x01, 3, 1, Hex("01 62")))};
  for (const auto& frame : bad) {
    SCOPED_TRACE(HexOf(frame).substr(0, 20));
    auto m = connect();
    m->send(frame);
    EXPECT_TRUE(m->closedWithin(5s));
  }
  EXPECT_TRUE(logs.WaitCount("解析APDU异常", bad.size(), 5s));
  EXPECT_EQ(logs.Count("解析APDU异常: 报文启动符或长度非法: [00 04]"), 1u);
  EXPECT_EQ(logs.Count("解析APDU异常: 报文启动符或长度非法: [68 FE]"), 1u);
  EXPECT_TRUE(sessionsGone());
}

// A peer that connects again and again to send a malformed frame: every session ends, but the
// log holds the first ten of the burst and then one line with the number left out.
TEST_F(ServerTest, MalformedFramesOfManySessionsAreLoggedByTheirFirstAndACount) {
  start(Config().text());
  std::this_thread::sleep_for(1100ms);  // whatever came before is a burst of its own
  const std::size_t before = logs.Count("解析APDU异常");
  for (int i = 0; i < 30; ++i) {
    auto m = connect();
    m->send(Hex("00 04 43 00 00 00"));
    ASSERT_TRUE(m->closedWithin(5s)) << i;
  }
  std::this_thread::sleep_for(1100ms);
  auto m = connect();
  m->send(Hex("00 04 43 00 00 00"));
  EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_TRUE(logs.WaitCount("解析APDU异常", before + 11, 5s));
  EXPECT_EQ(logs.Count("报文异常过多, 未逐条记录: 数量=20"), 1u);
  EXPECT_EQ(logs.Count("解析APDU异常"), before + 11);
  EXPECT_TRUE(sessionsGone());
}

// What a master receives for requests the station cannot or must not carry out: a mirror of the
// request with P/N set and the cause that says why, no platform call, and the session goes on.
TEST_F(ServerTest, RefusedRequestsAreMirroredWithTheirCause) {
  start(Config().command(1, 0, "t1", "r1", "close").tag(1, 1, 0, "t1", "r1", "on").text());
  publish("t1", "r1", {{"on", 1}});
  auto m = connect();
  auto command = [](uint16_t common, const char* object, uint8_t vsq = 0x01, uint8_t cause = 6) {
    return RawMaster::IFrame(0, 0, Asdu(0x2E, vsq, cause, common, Hex(object)));
  };
  auto clock = [](const std::string& time) {
    return RawMaster::IFrame(0, 0, Asdu(0x67, 0x01, 6, 1, Hex("00 00 00 " + time)));
  };
  std::string longTime;
  for (int i = 0; i < 200; ++i) longTime += i == 0 ? "11" : " 22";
  struct Case {
    const char* name;
    Bytes request;
    const char* answer;  // the ASDU of the one frame that comes back
  };
  const Case cases[] = {
      {"command above 16 bits (0x016002)", command(1, "02 60 01 02"), "2E 01 6F 00 01 00 02 60 01 02"},
      {"command to an unconfigured point", command(1, "06 60 00 02"), "2E 01 6F 00 01 00 06 60 00 02"},
      {"command to an unknown common address", command(2, "01 60 00 02"), "2E 01 6E 00 02 00 01 60 00 02"},
      {"DCS 0", command(1, "01 60 00 00"), "2E 01 47 00 01 00 01 60 00 00"},
      {"DCS 3", command(1, "01 60 00 03"), "2E 01 47 00 01 00 01 60 00 03"},
      {"qualifier set (short pulse)", command(1, "01 60 00 06"), "2E 01 47 00 01 00 01 60 00 06"},
      {"select with a qualifier", command(1, "01 60 00 85"), "2E 01 47 00 01 00 01 60 00 85"},
      {"no objects", command(1, "", 0x00), "2E 00 47 00 01 00"},
      {"one object announced, none sent", command(1, "", 0x01), "2E 00 47 00 01 00"},
      {"two objects announced, one sent", command(1, "01 60 00 02", 0x02), "2E 01 47 00 01 00 01 60 00 02"},
      {"cancel with DCS 0", command(1, "01 60 00 00", 0x01, 8), "2E 01 49 00 01 00 01 60 00 00"},
      {"command with an unserved cause", command(1, "01 60 00 02", 0x01, 3), "2E 01 6D 00 01 00 01 60 00 02"},
      {"clock month 13", clock("10 27 1E 08 0F 0D 18"), "67 01 47 00 01 00 00 00 00 10 27 1E 08 0F 0D 18"},
      {"clock minute 61", clock("10 27 3D 08 0F 06 18"), "67 01 47 00 01 00 00 00 00 10 27 3D 08 0F 06 18"},
      {"clock hour 24", clock("10 27 1E 18 0F 06 18"), "67 01 47 00 01 00 00 00 00 10 27 1E 18 0F 06 18"},
      {"clock day 0", clock("10 27 1E 08 00 06 18"), "67 01 47 00 01 00 00 00 00 10 27 1E 08 00 06 18"},
      {"clock 60000 ms", clock("60 EA 1E 08 0F 06 18"), "67 01 47 00 01 00 00 00 00 60 EA 1E 08 0F 06 18"},
      {"clock of 0 octets", RawMaster::IFrame(0, 0, Asdu(0x67, 0x01, 6, 1, Hex("00 00 00"))),
       "67 01 47 00 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"clock of 3 octets", clock("10 27 1E"), "67 01 47 00 01 00 00 00 00 10 27 1E 00 00 00 00"},
      {"clock of 200 octets", clock(longTime), "67 01 47 00 01 00 00 00 00 11 22 22 22 22 22 22"},
      {"clock to an unknown common address",
       RawMaster::IFrame(0, 0, Asdu(0x67, 0x01, 6, 7, Hex("00 00 00 10 27 1E 08 0F 06 18"))),
       "67 01 6E 00 07 00 00 00 00 10 27 1E 08 0F 06 18"},
      {"interrogation of an unknown common address", gi(7), "64 01 6E 00 07 00 00 00 00 14"},
      {"counter interrogation of an unknown common address", ci(7), "65 01 6E 00 07 00 00 00 00 05"},
      {"interrogation with an unserved cause", gi(1, 0, 0, 3), "64 01 6D 00 01 00 00 00 00 14"},
      {"single command", RawMaster::IFrame(0, 0, Asdu(45, 0x01, 6, 1, Hex("01 60 00 01"))),
       "2D 01 6C 00 01 00 01 60 00 01"},
      {"set-point, short float", RawMaster::IFrame(0, 0, Asdu(50, 0x01, 6, 1, Hex("01 60 00 00 00 80 3F 00"))),
       "32 01 6C 00 01 00 01 60 00 00 00 80 3F 00"},
      {"read of an unconfigured object", RawMaster::IFrame(0, 0, Asdu(102, 0x01, 5, 1, Hex("02 62 00"))),
       "66 01 6F 00 01 00 02 62 00"},
      {"read of an unknown common address", RawMaster::IFrame(0, 0, Asdu(102, 0x01, 5, 7, Hex("01 62 00"))),
       "66 01 6E 00 07 00 01 62 00"},
      {"unknown type 200", RawMaster::IFrame(0, 0, Asdu(200, 0x01, 6, 1, Hex("01 02 03 04"))),
       "C8 01 6C 00 01 00 01 02 03 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->send(c.request);
    Bytes answer = m->readFrame();
    EXPECT_EQ(HexOf(answer).substr(18), c.answer);
    EXPECT_LE(answer.size(), 2u + 253u);
  }
  EXPECT_TRUE(api->commands().empty()) << "no refused request reaches the platform";
  // The same session still serves: an interrogation completes.
  m->send(gi(1));
  EXPECT_EQ(objectsOf(readAnswer(*m, 0x64), 1), (std::map<uint32_t, double>{{25089, 1}}));
  EXPECT_EQ(server->SessionCount(), 1u);
}

// Originator address and test bit are not part of the cause: such requests are served, and the
// answers carry the master's originator address back.
TEST_F(ServerTest, MasterWithAnOriginatorAddressIsServedAndEchoed) {
  start(Config().command(1, 0, "t1", "r1", "close").tag(1, 1, 0, "t1", "r1", "on").text());
  publish("t1", "r1", {{"on", 1}});
  auto m = connect();
  auto withCause = [](Bytes frame, uint8_t cause, uint8_t originator) {
    frame[8] = cause;
    frame[9] = originator;
    return frame;
  };
  m->send(withCause(gi(1), 0x06, 7));
  auto frames = readAnswer(*m, 0x64);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f[9], 7) << HexOf(f);
  EXPECT_EQ(objectsOf(frames, 1), (std::map<uint32_t, double>{{25089, 1}}));

  m->send(withCause(ci(1), 0x46, 7));  // P/N set on a request: still an activation
  frames = readAnswer(*m, 0x65);
  for (const auto& f : frames) EXPECT_EQ(f[9], 7) << HexOf(f);

  m->send(withCause(RawMaster::IFrame(0, 0, Asdu(0x67, 0x01, 6, 1, Hex("00 00 00 10 27 1E 08 0F 06 18"))), 0x06, 7));
  EXPECT_EQ(HexOf(m->readFrame()).substr(18), "67 01 07 07 01 00 00 00 00 10 27 1E 08 0F 06 18");

  m->send(withCause(doubleCommand(1, 0, 0x02), 0x86, 7));  // test bit set: answered, T and originator kept
  EXPECT_EQ(HexOf(m->readFrame()).substr(18), "2E 01 87 07 01 00 01 60 00 02");
  EXPECT_TRUE(api->commands().empty()) << "a test command operates nothing";
}

// One value its type cannot carry, or no value at all, costs that point alone: it goes out
// invalid (IV) with value 0 at its own address, and the frame's other points as they are.
TEST_F(ServerTest, UnencodableAndMissingValuesAreSentInvalidInPlace) {
  Config cfg;
  for (int p = 0; p < 60; ++p) cfg.tag(1, 1, p, "t1", "r1", "s" + std::to_string(p));
  cfg.tag(1, 9, 0, "t1", "r2", "neg").tag(1, 9, 1, "t1", "r2", "ok").tag(1, 9, 2, "t1", "r2", "huge");
  cfg.tag(1, 9, 3, "t1", "r2", "none");
  start(cfg.text());
  json::Value singles = json::Value::object();
  for (int p = 0; p < 60; ++p) singles["s" + std::to_string(p)] = p == 17 ? 300 : p % 2;
  publish("t1", "r1", singles);
  publish("t1", "r2", {{"neg", -3}, {"ok", 77}, {"huge", 70000}});

  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  ASSERT_EQ(frames.size(), 4u);
  auto points = objectsOf(frames, 1);
  ASSERT_EQ(points.size(), 60u) << "the frame with the bad value still carries every point";
  for (int p = 0; p < 60; ++p) EXPECT_EQ(points[25089 + p], p == 17 ? 0x80 : p % 2) << p;
  const Frame normalised = Frame::Parse(frames[2]);
  ASSERT_EQ(normalised.count(), 4);
  std::map<uint32_t, std::string> objects;
  for (int i = 0; i < 4; ++i) {
    Bytes o(normalised.objects.begin() + 6 * i, normalised.objects.begin() + 6 * i + 6);
    objects[o[0] | (o[1] << 8)] = HexOf(Bytes(o.begin() + 3, o.end()));
  }
  EXPECT_EQ(objects, (std::map<uint32_t, std::string>{
                         {25089, "00 00 80"}, {25090, "4D 00 00"}, {25091, "00 00 80"}, {25092, "00 00 80"}}));
  EXPECT_EQ(logs.Count("值无法按类型1编码, 以无效品质发送: 表=t1,记录=r1,标签=s17,值=300"), 1u);
  EXPECT_EQ(logs.Count("值无法按类型9编码, 以无效品质发送: 表=t1,记录=r2,标签=neg,值=-3"), 1u);
  EXPECT_EQ(logs.Count("值无法按类型9编码, 以无效品质发送: 表=t1,记录=r2,标签=huge,值=70000"), 1u);
}

// A point is found by its table, record and field as three names: ids that only differ in
// where an underscore falls are different points (they once shared one text key, and both
// values went out under one address while the other was sent invalid). Two points naming the
// same field still both go out under the higher address, as masters tuned to that expect.
TEST_F(ServerTest, EveryPointKeepsItsOwnValueWhateverItsIdsContain) {
  start(Config()
            .tag(1, 1, 0, "t_a", "r", "s")
            .tag(1, 1, 1, "t", "a_r", "s")
            .tag(1, 1, 2, "t", "a", "r_s")
            .tag(1, 1, 4, "t2", "r", "same")
            .tag(1, 1, 5, "t2", "r", "same")
            .text());
  publish("t_a", "r", {{"s", 1}});
  publish("t", "a_r", {{"s", 0}});
  publish("t", "a", {{"r_s", 1}});
  publish("t2", "r", {{"same", 1}});

  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  ASSERT_EQ(frames.size(), 3u);
  const Frame singles = Frame::Parse(frames[1]);
  std::vector<std::pair<uint32_t, int>> objects;
  for (std::size_t i = 0; i < singles.count(); ++i) {
    const uint8_t* o = &singles.objects[4 * i];
    objects.emplace_back(o[0] | (o[1] << 8) | (o[2] << 16), o[3]);
  }
  EXPECT_EQ(objects, (std::vector<std::pair<uint32_t, int>>{
                         {25089, 1}, {25090, 0}, {25091, 1}, {25094, 1}, {25094, 1}, {25093, 0x80}}));
}

// Requests for common addresses that are not configured leave the point tables as they were:
// a sweep cannot grow the process.
TEST_F(ServerTest, SweepOverUnknownCommonAddressesAddsNothing) {
  start(Config().command(1, 0, "t1", "r1", "close").tag(1, 1, 0, "t1", "r1", "on").text());
  const entity::TableSize before = server->PointTableSize();
  auto m = connect();
  // Up to the global address, which names every configured one.
  for (uint32_t common = 2; common < 65535; common += common < 2000 ? 1 : 97) {
    const auto c = static_cast<uint16_t>(common);
    for (const Bytes& request : {gi(c), ci(c), doubleCommand(c, 0, 0x02)}) {
      m->send(request);
      ASSERT_EQ(Frame::Parse(m->readFrame()).cause, 0x40 | 46) << common;
    }
  }
  const entity::TableSize after = server->PointTableSize();
  EXPECT_EQ(after.rtus, before.rtus);
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(after.commands, before.commands);
  EXPECT_TRUE(api->commands().empty());
}

// A test command carrying the fixed pattern is logged with the text of its cause.
TEST_F(ServerTest, TestCommandPatternIsLoggedByCause) {
  start(Config().text());
  auto m = connect();
  struct Case {
    uint8_t cause;
    const char* pattern;
    const char* logged;
  };
  const std::vector<Case> cases{
      {7, "AA 55", "从站返回测试命令激活确认"}, {10, "AA 55", "激活终止"}, {7, "AA 54", nullptr}};
  uint16_t ns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    m->send(RawMaster::IFrame(ns++, 0, Asdu(104, 0x01, c.cause, 1, Hex(std::string("00 00 00 ") + c.pattern))));
    (void)m->readFrame();  // the acknowledgement
    if (c.logged) {
      EXPECT_TRUE(logs.WaitCount(c.logged, 1, 5s));
    }
  }
  EXPECT_EQ(logs.Count("从站返回测试命令激活确认"), 1u);
}

TEST_F(ServerTest, OtherIFramesAreAcknowledgedAndRequestsWithOtherCausesIgnored) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  auto m = connect();
  // Test commands have no handler: each is acknowledged; the second finds the hand-off full.
  const Bytes test = Asdu(104, 0x01, 6, 1, Hex("00 00 00 AA 55"));
  m->send(RawMaster::IFrame(32767, 0, test));
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 01 00 00 00");
  m->send(RawMaster::IFrame(0, 0, test));
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 01 00 02 00");
  EXPECT_EQ(logs.Count("数据队列已满，丢弃帧"), 1u);
  // An interrogation with cause 8 is refused as a cause the station does not serve.
  m->send(gi(1, 0, 0, 8));
  EXPECT_EQ(HexOf(m->readFrame()), "68 0E 00 00 02 00 64 01 6D 00 01 00 00 00 00 14");
  // A body that arrives in pieces is put together.
  Bytes frame = gi(1, 5, 0);
  m->send(Bytes(frame.begin(), frame.begin() + 5));
  m->send(Bytes(frame.begin() + 5, frame.begin() + 10));
  m->send(Bytes(frame.begin() + 10, frame.end()));
  EXPECT_EQ(Frame::Parse(m->readFrame()).nr, 6);
  readAnswer(*m, 0x64);
}

// An I-frame without an ASDU asks nothing: the compatible station acknowledges it like any frame no
// service answers, the standard one within w and t2; neither ends the session.
TEST_F(ServerTest, IFrameWithoutAnAsduIsAcknowledgedOnly) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  auto c = connect();
  c->send(Hex("68 04 00 00 00 00"));
  EXPECT_EQ(HexOf(c->readFrame()), "68 04 01 00 02 00");
  c->send(kTestFrAct);
  EXPECT_EQ(HexOf(c->readFrame()), "68 04 83 00 00 00");

  ServerOptions o;
  o.link.profile = Profile::Standard;
  o.link.t2 = 100ms;
  o.link.t1 = 2s;
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text(), o);
  auto s = connect();
  startDataTransfer(*s);
  s->send(Hex("68 04 00 00 00 00"));
  EXPECT_EQ(HexOf(s->readFrame()), "68 04 01 00 02 00") << "acknowledged at t2";
  s->send(kTestFrAct);
  EXPECT_EQ(HexOf(s->readFrame()), "68 04 83 00 00 00");
}

TEST_F(ServerTest, SessionEndsWhenNoFrameArrivesInTime) {
  ServerOptions opts;
  opts.contextTimeout = 300ms;
  start(Config().text(), opts);
  auto m = connect();
  for (int i = 0; i < 8; ++i) {  // frames every ~100 ms keep the session for longer than the deadline
    m->send(kTestFrAct);
    ASSERT_EQ(m->readFrame(), kTestFrCon);
    ASSERT_FALSE(m->closedWithin(100ms));
  }
  EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_TRUE(logs.WaitCount("i/o timeout", 1, 5s));
  EXPECT_TRUE(sessionsGone());
}

TEST_F(ServerTest, ConnectionsThatNeverSendAByteAreClosedAtTheDeadline) {
  ServerOptions opts;
  opts.contextTimeout = 300ms;
  start(Config().text(), opts);
  std::vector<std::unique_ptr<RawMaster>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connect());
  ASSERT_TRUE(sessionsOpen(5));
  for (auto& m : silent) EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_TRUE(sessionsGone());
  EXPECT_TRUE(logs.WaitCount("i/o timeout", 5, 5s));
}

TEST_F(ServerTest, MasterThatStopsReadingDoesNotHoldTheSessionForever) {
  ServerOptions opts;
  opts.contextTimeout = 500ms;
  opts.sendBuffer = 4096;
  Config cfg;
  json::Value fields = json::Value::object();
  for (int i = 0; i < 4000; ++i) {
    cfg.tag(1, 9, i, "t1", "r1", "n" + std::to_string(i));
    fields["n" + std::to_string(i)] = i;
  }
  start(cfg.text(), opts);
  publish("t1", "r1", fields);
  RawMaster m(server->ListenPort(), 10s, 1024);
  for (int i = 0; i < 5; ++i) m.send(gi(1, static_cast<uint16_t>(i), 0));  // never read
  ASSERT_TRUE(sessionsOpen(1));
  EXPECT_TRUE(sessionsGone(20s));
  // Normally the blocked write fails first; on a slow machine the read deadline may come first.
  EXPECT_GE(logs.Count("写数据: 地址=127.0.0.1:") + logs.Count("读数据: 地址=127.0.0.1:"), 1u);
}

// A master that stops reading fills its own session's bounded send queue: the session's builder
// waits instead of building (and holding) every frame it owes, the other master's interrogation
// is answered in full meanwhile, and the stalled session ends at the deadline.
TEST_F(ServerTest, StalledMasterBacksUpOnlyItsOwnSessionUntilTheDeadline) {
  ServerOptions opts;
  opts.contextTimeout = 3s;
  opts.sendBuffer = 4096;
  constexpr int kPoints = 8000;  // 200 frames of 40 normalised values per interrogation
  constexpr int kRequests = 12;
  Config cfg;
  json::Value fields = json::Value::object();
  for (int i = 0; i < kPoints; ++i) {
    cfg.tag(1, 9, i, "t1", "r1", "n" + std::to_string(i));
    fields["n" + std::to_string(i)] = i;
  }
  start(cfg.text(), opts);
  publish("t1", "r1", fields);
  const std::string valueLine = "发送归一遥测数据报文";
  const std::size_t owedFrames = kRequests * kPoints / 40;

  RawMaster stalled(server->ListenPort(), 10s, 1024);
  for (int i = 0; i < kRequests; ++i) stalled.send(gi(1, static_cast<uint16_t>(i), 0));  // never read
  // The stalled session builds until its queue (and the one batch stuck on the wire) is full.
  ASSERT_TRUE(logs.WaitCount(valueLine, SendQueue::kMaxFrames, 10s));

  auto other = connect();
  other->send(gi(1));
  const auto answer = readAnswer(*other, 0x64);
  const auto values = objectsOf(answer, 9);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kPoints));
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(values.at(25089 + i), i) << i;
  // Still within the deadline: both sessions open, and the stalled one has built only what its
  // queue holds, not everything it owes.
  EXPECT_EQ(server->SessionCount(), 2u);
  EXPECT_LT(logs.Count(valueLine), owedFrames);

  // The other master keeps its own session alive (TESTFR, paced by waiting for a close that must
  // not come) until the stalled one has ended.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (server->SessionCount() > 1 && std::chrono::steady_clock::now() < bound) {
    other->send(kTestFrAct);
    ASSERT_EQ(other->readFrame(), kTestFrCon);
    ASSERT_FALSE(other->closedWithin(200ms));
  }
  EXPECT_EQ(server->SessionCount(), 1u);
  // It ended because its blocked write reached the deadline.
  std::size_t writeTimeouts = 0;
  for (const auto& l : logs.Lines()) {
    writeTimeouts +=
        l.find("写数据: 地址=127.0.0.1:") != std::string::npos && l.find("i/o timeout") != std::string::npos;
  }
  EXPECT_EQ(writeTimeouts, 1u);
  other->send(kTestFrAct);
  EXPECT_EQ(other->readFrame(), kTestFrCon);
}

TEST_F(ServerTest, TwoMastersHaveIndependentSessions) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  auto a = connect();
  auto b = connect();
  a->send(gi(1));
  auto fa = readAnswer(*a, 0x64);
  Bytes group1 = gi(1);
  group1.back() = 21;  // a group interrogation is answered like a station interrogation
  b->send(group1);
  auto fb = readAnswer(*b, 0x64);
  ASSERT_EQ(fa.size(), 3u);
  EXPECT_EQ(fa, fb);
  EXPECT_EQ(server->SessionCount(), 2u);
}

TEST_F(ServerTest, PipeliningMasterNeverSeesASequenceNumberTwice) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  publish("t1", "r1", {{"on", 1}});
  auto m = connect();
  m->send(gi(1, 0, 0));
  auto first = readAnswer(*m, 0x64);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(Frame::Parse(first[2]).ns, 2);
  // Next request before the whole answer is acknowledged (N(R) 2 of 3).
  m->send(gi(1, 1, 2));
  auto second = readAnswer(*m, 0x64);
  ASSERT_EQ(second.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Frame::Parse(second[i]).ns, 3 + i);
    EXPECT_EQ(Frame::Parse(second[i]).nr, 2);
  }
  // A master that acknowledges everything is numbered from its own N(R), as before.
  m->send(gi(1, 2, 6));
  EXPECT_EQ(Frame::Parse(m->readFrame()).ns, 6);
  readAnswer(*m, 0x64);
  m->send(gi(1, 3, 20));
  EXPECT_EQ(Frame::Parse(m->readFrame()).ns, 20);
}

TEST_F(ServerTest, RestartKeepsOldSessionsOnTheirTables) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text());
  publish("t1", "r1", {{"a", 1}});
  const uint16_t oldPort = server->ListenPort();
  auto old = connect();
  old->send(kTestFrAct);
  ASSERT_EQ(old->readFrame(), kTestFrCon);

  ASSERT_FALSE(server->Start(Context::Background(), *app, Config().tag(1, 1, 7, "t1", "r1", "a").text()));
  EXPECT_TRUE(logs.WaitCount("接收客户端TCP连接. 连接失败", 1, 5s));
  EXPECT_THROW(RawMaster(oldPort, 1s), std::runtime_error);
  publish("t1", "r1", {{"a", 0}});  // reaches the new cache only

  old->send(gi(1));
  EXPECT_EQ(objectsOf(readAnswer(*old, 0x64), 1), (std::map<uint32_t, double>{{25089, 1}}));
  auto fresh = connect();
  fresh->send(gi(1));
  EXPECT_EQ(objectsOf(readAnswer(*fresh, 0x64), 1), (std::map<uint32_t, double>{{25096, 0}}));
  EXPECT_EQ(mq->subscriptions().size(), 1u) << "one subscription for the service's life";
  EXPECT_EQ(mq->callbackCount(), 1u);
}

TEST_F(ServerTest, PlatformCallsDoNotHoldUpOtherSessions) {
  ServerOptions opts;
  opts.ioThreads = 1;
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text(), opts);
  api->setValue("t1", "r1", "on", 1);
  api->hold();
  auto slow = connect();
  slow->send(gi(1));
  EXPECT_EQ(Frame::Parse(slow->readFrame()).cause, 7);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (api->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(api->waiting(), 1);
  auto other = connect();
  other->send(kTestFrAct);
  EXPECT_EQ(other->readFrame(), kTestFrCon);
  api->release();
  EXPECT_EQ(objectsOf(readAnswer(*slow, 0x64), 1), (std::map<uint32_t, double>{{25089, 1}}));
}

TEST_F(ServerTest, BadDocumentLeavesTheRunningConfiguration) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text());
  publish("t1", "r1", {{"a", 1}});
  for (const char* doc : {R"({"port": "2404"})", "", "{"}) {
    EXPECT_TRUE(server->Start(Context::Background(), *app, doc));
  }
  EXPECT_EQ(logs.Count("解析配置: 配置不正确"), 3u);
  auto m = connect();
  m->send(gi(1));
  EXPECT_EQ(objectsOf(readAnswer(*m, 0x64), 1), (std::map<uint32_t, double>{{25089, 1}}));
}

TEST_F(ServerTest, ListenFailureRaisesAndLeavesNoListener) {
  start(Config().text());
  const uint16_t firstPort = server->ListenPort();
  // A port another socket holds.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin_port);

  EXPECT_THROW(server->Start(Context::Background(), *app, Config().text(busy)), ListenError);
  EXPECT_EQ(logs.Count("初始化监听TCP失败:"), 1u);
  EXPECT_THROW(RawMaster(firstPort, 1s), std::runtime_error);
  EXPECT_THROW(server->Start(Context::Background(), *app, Config().text(70000)), ListenError);
  ::close(holder);
}

TEST_F(ServerTest, SubscriptionFailureIsReturned) {
  mq->failConsume(errs::New("broker gone"));
  server = NewDriverIEC104Server();
  Error err = server->Start(Context::Background(), *app, Config().text());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "broker gone");
}

TEST_F(ServerTest, QueueReconnectionSubscribesAgain) {
  start(Config().text());
  ASSERT_EQ(mq->callbackCount(), 1u);
  EXPECT_FALSE(mq->reconnect());
  EXPECT_EQ(mq->subscriptions().size(), 2u);
  EXPECT_EQ(logs.Count("连接后订阅实时数据"), 1u);
  mq->failConsume(errs::New("refused"));
  Error err = mq->reconnect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "再次启动实时数据订阅错误: refused");
  EXPECT_FALSE(server->Lost(*mq));
}

TEST_F(ServerTest, HttpProxyIsNotImplemented) {
  server = NewDriverIEC104Server();
  auto r = server->HttpProxy(Context::Background(), *app, "GET", {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未实现");
}

TEST_F(ServerTest, CloseSessionsClosesEveryConnection) {
  start(Config().text());
  auto a = connect();
  auto b = connect();
  for (auto* m : {a.get(), b.get()}) {
    m->send(kTestFrAct);
    ASSERT_EQ(m->readFrame(), kTestFrCon);
  }
  server->CloseSessions();
  EXPECT_TRUE(a->closedWithin(5s));
  EXPECT_TRUE(b->closedWithin(5s));
  EXPECT_EQ(logs.Count("断开服务器连接，程序关闭"), 2u);
  EXPECT_TRUE(sessionsGone());
}

TEST_F(ServerTest, MasterClosingItsConnectionEndsTheSession) {
  start(Config().text());
  auto m = connect();
  m->send(kTestFrAct);
  ASSERT_EQ(m->readFrame(), kTestFrCon);
  m->close();
  EXPECT_TRUE(logs.WaitCount("读数据: 地址=127.0.0.1:", 1, 5s));
  EXPECT_TRUE(logs.WaitCount("socket写协程停止", 1, 5s));
  EXPECT_TRUE(sessionsGone());
}

// Connects to the loopback listener and resets the connection at once (SO_LINGER 0), so the
// session may see a peer that is already gone when it starts.
void connectAndReset(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST_F(ServerTest, SessionsOfResetConnectionsLogTheMastersAddress) {
  start(Config().text());
  for (int i = 0; i < 30; ++i) connectAndReset(server->ListenPort());
  ASSERT_TRUE(logs.WaitCount("读数据: 地址=127.0.0.1:", 1, 5s));
  EXPECT_TRUE(sessionsGone());
  EXPECT_EQ(logs.Count("地址=."), 0u);
  EXPECT_EQ(logs.Count("地址=未知"), 0u);
}

// The allow list is checked when the service is made, before anything listens.
TEST(AllowList, ServiceRefusesAListThatDoesNotParse) {
  EXPECT_THROW(NewDriverIEC104Server(ServerOptions{.allow = {"nonsense"}}), std::invalid_argument);
}

TEST_F(ServerTest, MastersOutsideTheAllowListAreRefusedAndLoggedOncePerBurst) {
  ServerOptions opts;
  opts.allow = {"10.0.0.0/8", "fd00::/8"};
  start(Config().text(), opts);
  std::vector<std::unique_ptr<RawMaster>> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(connect());
  for (auto& m : refused) EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_TRUE(logs.WaitCount("拒绝客户端TCP连接: 地址=127.0.0.1:", 1, 5s));
  EXPECT_EQ(logs.Count("拒绝客户端TCP连接"), 1u) << "one line for the burst";
  EXPECT_EQ(logs.Count("地址不在允许列表"), 1u);
  EXPECT_EQ(server->SessionCount(), 0u);
}

TEST_F(ServerTest, AllowedMasterOnTheConfiguredAddressIsServed) {
  ServerOptions opts;
  opts.allow = {"127.0.0.0/8"};
  opts.listenAddress = "127.0.0.1";
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text(), opts);
  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  EXPECT_EQ(Frame::Parse(frames.front()).cause, 7);
  EXPECT_EQ(logs.Count("拒绝客户端TCP连接"), 0u);
}

TEST_F(ServerTest, ListenerBindsOnlyTheConfiguredAddress) {
  ServerOptions opts;
  opts.listenAddress = "127.0.0.2";
  start(Config().text(), opts);
  EXPECT_THROW(RawMaster(server->ListenPort(), 1s), std::runtime_error) << "127.0.0.1 is not listened on";

  ServerOptions bad;
  bad.listenAddress = "not-an-address";
  server = NewDriverIEC104Server(bad);
  EXPECT_THROW(server->Start(Context::Background(), *app, Config().text()), ListenError);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefusedUntilASessionEnds) {
  ServerOptions opts;
  opts.maxConnections = 2;
  start(Config().text(), opts);
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(sessionsOpen(2));
  auto c = connect();
  auto d = connect();
  EXPECT_TRUE(c->closedWithin(5s));
  EXPECT_TRUE(d->closedWithin(5s));
  EXPECT_TRUE(logs.WaitCount("连接数已达上限", 1, 5s));
  EXPECT_EQ(logs.Count("拒绝客户端TCP连接"), 1u);
  EXPECT_EQ(server->SessionCount(), 2u);

  a->close();
  ASSERT_TRUE(sessionsOpen(1));
  auto e = connect();
  e->send(kTestFrAct);
  EXPECT_EQ(e->readFrame(), kTestFrCon);
  b->send(kTestFrAct);
  EXPECT_EQ(b->readFrame(), kTestFrCon);
}

// Lowers the process's descriptor limit for one test and puts it back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

int highestOpenDescriptor() {
  int highest = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  return highest;
}

TEST_F(ServerTest, ListenerServesAgainAfterDescriptorsRunOut) {
  ServerOptions opts;
  opts.acceptBackoff = 20ms;
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text(), opts);
  publish("t1", "r1", {{"on", 1}});

  // The flood's sockets exist before the limit drops: connecting them needs no descriptor, but
  // every accept does, and only a handful are left.
  constexpr int kFlood = 60;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Descriptors are numbered lowest free first: fill the gaps below the highest one, so that
  // the limit leaves exactly the headroom meant.
  const int highest = highestOpenDescriptor();
  std::vector<int> gaps;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < highest;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    gaps.push_back(fd);
  }
  DescriptorLimit limit(static_cast<rlim_t>(highestOpenDescriptor() + 6));
  ASSERT_TRUE(limit.ok());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->ListenPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : flood) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_TRUE(logs.WaitCount("Too many open files", 1, 10s));
  EXPECT_LT(server->SessionCount(), static_cast<std::size_t>(kFlood));

  for (int fd : flood) ::close(fd);
  for (int fd : gaps) ::close(fd);
  EXPECT_TRUE(sessionsGone(10s));
  EXPECT_EQ(logs.Count("接收客户端TCP连接. 连接失败"), 1u) << "one line for the burst";

  // Still under the low limit: the freed descriptors are enough.
  auto m = connect();
  m->send(gi(1));
  auto frames = readAnswer(*m, 0x64);
  EXPECT_EQ(objectsOf(frames, 1), (std::map<uint32_t, double>{{25089, 1}}));
}

// The standard profile's link layer and qualifiers over TCP; each test also shows what the
// compatible profile answers to the same frames, which must stay as it was.
class StandardProfileTest : public ServerTest {
 protected:
  static ServerOptions options(Profile p, void (*tweak)(LinkSettings&) = nullptr) {
    ServerOptions o;
    o.link.profile = p;
    if (tweak) tweak(o.link);
    return o;
  }
  static Bytes sFrame(uint16_t nr) {
    return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)};
  }
  // A monitored value from the master: the station acknowledges it and answers nothing else.
  static Bytes monitor(uint16_t ns, uint16_t nr = 0) {
    return RawMaster::IFrame(ns, nr, Asdu(0x01, 0x01, 3, 1, {0x01, 0x62, 0x00, 0x01}));
  }
  static Bytes interrogation(uint8_t type, uint8_t qualifier, uint16_t ns, uint16_t nr = 0, uint16_t common = 1) {
    return RawMaster::IFrame(ns, nr, Asdu(type, 0x01, 6, common, {0, 0, 0, qualifier}));
  }
  // A master that started data transfer; `initialised` is the number of end of initialisation
  // frames it read (and left unacknowledged).
  std::unique_ptr<RawMaster> started() {
    auto m = connect();
    initialised = startDataTransfer(*m);
    return m;
  }
  uint16_t initialised = 0;
  // Single points 0 (group 1) and 1 (group 2), counters 3 (counter group 1) and 4, all cached.
  std::string groupedDocument() {
    return Config()
        .tag(1, 1, 0, "t1", "r1", "a", 1)
        .tag(1, 1, 1, "t1", "r1", "b", 2)
        .tag(1, 15, 3, "t1", "r1", "c", 1)
        .tag(1, 15, 4, "t1", "r1", "d")
        .text();
  }
  void publishGrouped() { publish("t1", "r1", {{"a", 1}, {"b", 0}, {"c", 5}, {"d", 6}}); }
};

TEST_F(StandardProfileTest, IFrameBeforeStartDt) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Standard));
  auto m = connect();
  m->send(gi(1));
  EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_TRUE(logs.WaitCount("链路层错误: 地址=127.0.0.1:", 1, 5s));
  EXPECT_GE(logs.Count("数据传输未启动时收到I帧: N(S)=0"), 1u);

  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Compatible));
  auto c = connect();
  c->send(gi(1));
  EXPECT_EQ(HexOf(c->readFrame()), "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
}

TEST_F(StandardProfileTest, StopDtConfirmedOnceEverythingIsAcknowledged) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Standard));
  publish("t1", "r1", {{"a", 1}});
  auto m = started();
  ASSERT_EQ(initialised, 1);
  m->send(gi(1));
  auto answer = readAnswer(*m, 0x64);
  ASSERT_EQ(answer.size(), 3u);
  // STOPDT act, four frames unacknowledged: the end of initialisation and the answer.
  m->send(Hex("68 04 13 00 00 00"));
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00") << "no STOPDT con before the acknowledgement";
  m->send(sFrame(3));
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00") << "nor while one frame is unacknowledged";
  m->send(sFrame(4));
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 23 00 00 00");
  m->send(gi(1, 1, 4));  // stopped: no I-frame may come from the master either
  EXPECT_TRUE(m->closedWithin(5s));

  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Compatible));
  auto c = connect();
  c->send(Hex("68 04 13 00 00 00"));
  c->send(kTestFrAct);
  EXPECT_EQ(HexOf(c->readFrame()), "68 04 83 00 00 00") << "STOPDT act has no answer";
  c->send(gi(1));
  EXPECT_EQ(Frame::Parse(c->readFrame()).cause, 7) << "and stops nothing";
}

TEST_F(StandardProfileTest, KWindowHoldsBackFramesUntilAcknowledged) {
  const std::string doc = Config().tag(1, 1, 0, "t1", "r1", "a").text();
  start(doc, options(Profile::Standard, [](LinkSettings& l) {
          l.k = 2;
          l.w = 1;
        }));
  publish("t1", "r1", {{"a", 1}});
  auto m = started();
  ASSERT_EQ(initialised, 1);
  m->send(sFrame(1));  // the end of initialisation: the whole window is open again
  m->send(gi(1, 0, 1));
  auto first = m->readFrames(3);  // the S-frame (w = 1), confirmation and data
  EXPECT_EQ(HexOf(first[0]), "68 04 01 00 02 00");
  EXPECT_EQ(Frame::Parse(first[1]).ns, 1);
  EXPECT_EQ(Frame::Parse(first[2]).ns, 2);
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00") << "the termination waits: k = 2 unacknowledged";
  m->send(sFrame(2));
  Frame term = Frame::Parse(m->readFrame());
  EXPECT_EQ(term.ns, 3);
  EXPECT_EQ(term.cause, 10);

  start(doc, options(Profile::Compatible));
  publish("t1", "r1", {{"a", 1}});
  auto c = connect();
  c->send(gi(1));
  EXPECT_EQ(readAnswer(*c, 0x64).size(), 3u) << "the whole answer without acknowledgement";
}

TEST_F(StandardProfileTest, WWindowAndT2Acknowledge) {
  start(Config().text(), options(Profile::Standard, [](LinkSettings& l) {
          l.w = 2;
          l.t1 = 20s;
          l.t2 = 10s;
        }));
  auto m = started();
  m->send(monitor(0));
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00") << "one received: no S-frame yet";
  m->send(monitor(1));
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 01 00 04 00") << "w = 2 received";

  start(Config().text(), options(Profile::Standard, [](LinkSettings& l) {
          l.t1 = 2s;
          l.t2 = 100ms;
        }));
  auto t = started();
  t->send(monitor(0));
  EXPECT_EQ(HexOf(t->readFrame()), "68 04 01 00 02 00") << "t2 acknowledges a lone frame";

  start(Config().text(), options(Profile::Compatible));
  auto c = connect();
  c->send(monitor(0));
  EXPECT_EQ(HexOf(c->readFrame()), "68 04 01 00 02 00") << "every frame acknowledged at once";
  c->send(monitor(1));
  EXPECT_EQ(HexOf(c->readFrame()), "68 04 01 00 04 00");
}

TEST_F(StandardProfileTest, T3TestsAnIdleLinkAndT1ClosesAnUnansweredOne) {
  start(Config().text(), options(Profile::Standard, [](LinkSettings& l) {
          l.t1 = 300ms;
          l.t2 = 100ms;
          l.t3 = 200ms;
        }));
  auto m = started();
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 43 00 00 00");
  m->send(kTestFrCon);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 43 00 00 00") << "answered: the link lives on and is tested again";
  EXPECT_TRUE(m->closedWithin(5s)) << "unanswered for t1";
  EXPECT_TRUE(logs.WaitCount("t1超时: 测试帧在300ms内未被确认", 1, 5s));
}

TEST_F(StandardProfileTest, T1ClosesWhenSentFramesStayUnacknowledged) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Standard, [](LinkSettings& l) {
          l.t1 = 300ms;
          l.t2 = 100ms;
        }));
  publish("t1", "r1", {{"a", 1}});
  auto m = started();
  m->send(gi(1));
  EXPECT_EQ(readAnswer(*m, 0x64).size(), 3u);
  EXPECT_TRUE(m->closedWithin(5s));
  // The end of initialisation and the answer.
  EXPECT_TRUE(logs.WaitCount("t1超时: 4个已发送I帧在300ms内未被确认", 1, 5s));
}

TEST_F(StandardProfileTest, SequenceErrorsClose) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* error;
    const char* compatibleAnswer;  // to the last frame
  };
  const Case cases[] = {
      {"gap", {monitor(0), monitor(2)}, "N(S)序号错误: 期望N(S)=1, 收到N(S)=2", "68 04 01 00 06 00"},
      {"repeat", {monitor(0), monitor(0)}, "N(S)序号错误: 期望N(S)=1, 收到N(S)=0", "68 04 01 00 02 00"},
      {"ack of frames never sent", {monitor(0, 5)}, "N(R)序号错误: 收到N(R)=5, 应在0..0之间", "68 04 01 00 02 00"},
      {"S-frame ack of frames never sent", {sFrame(1)}, "N(R)序号错误: 收到N(R)=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Config().text(), options(Profile::Standard));
    auto m = started();
    for (const auto& f : c.frames) m->send(f);
    EXPECT_TRUE(m->closedWithin(5s));
    EXPECT_TRUE(logs.WaitCount(c.error, 1, 5s));

    if (!c.compatibleAnswer) continue;
    start(Config().text(), options(Profile::Compatible));
    auto compat = connect();
    for (const auto& f : c.frames) compat->send(f);
    auto answers = compat->readFrames(c.frames.size());
    EXPECT_EQ(HexOf(answers.back()), c.compatibleAnswer);
  }
}

TEST_F(StandardProfileTest, ReaderAnswersWhileARequestWaitsForThePlatform) {
  const std::string doc = Config().tag(1, 1, 0, "t1", "r1", "a").text();
  api->setValue("t1", "r1", "a", 1);
  api->hold();
  start(doc, options(Profile::Standard));
  auto m = started();
  m->send(gi(1));
  m->send(interrogation(0x65, 5, 1));  // a counter interrogation behind it, served after it
  EXPECT_EQ(Frame::Parse(m->readFrame()).cause, 7);
  ASSERT_TRUE(logs.WaitCount("接收总召唤激活帧", 1, 5s));
  m->send(kTestFrAct);
  EXPECT_EQ(HexOf(m->readFrame()), "68 04 83 00 00 00") << "answered while the query waits";
  api->release();
  auto kinds = [](const std::vector<Bytes>& frames) {
    std::vector<std::pair<int, int>> out;
    for (const auto& f : frames) out.push_back({Frame::Parse(f).type, Frame::Parse(f).cause & 0x3F});
    return out;
  };
  EXPECT_EQ(kinds(m->readFrames(4)), (std::vector<std::pair<int, int>>{{1, 20}, {100, 10}, {101, 7}, {101, 10}}));

  start(doc, options(Profile::Compatible));
  api->hold();
  auto c = connect();
  c->send(gi(1));
  EXPECT_EQ(Frame::Parse(c->readFrame()).cause, 7);
  ASSERT_TRUE(logs.WaitCount("接收总召唤激活帧", 2, 5s));
  c->send(kTestFrAct);
  api->release();
  auto after = c->readFrames(3);
  EXPECT_EQ(HexOf(after[2]), "68 04 83 00 00 00") << "the test frame waits for the interrogation";
}

TEST_F(StandardProfileTest, InterrogationQualifiers) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t qualifier;
    // Types and causes of the answer (cause with P/N), the qualifier the confirmation carries, and
    // the objects' addresses.
    std::vector<std::pair<int, int>> standard, compatible;
    uint8_t standardEcho, compatibleEcho;
    std::vector<uint32_t> standardPoints, compatiblePoints;
  };
  const std::vector<std::pair<int, int>> gi20 = {{100, 7}, {1, 20}, {100, 10}};
  const std::vector<std::pair<int, int>> ci37 = {{101, 7}, {15, 37}, {101, 10}};
  const Case cases[] = {
      {"station", 100, 20, gi20, gi20, 20, 20, {25089, 25090}, {25089, 25090}},
      {"group 1", 100, 21, {{100, 7}, {1, 21}, {100, 10}}, gi20, 21, 20, {25089}, {25089, 25090}},
      {"group 16, no point in it", 100, 36, {{100, 7}, {100, 10}}, gi20, 36, 20, {}, {25089, 25090}},
      {"qualifier out of range", 100, 37, {{100, 0x47}}, gi20, 37, 20, {}, {25089, 25090}},
      {"general counter request", 101, 5, ci37, ci37, 5, 0x41, {25092, 25093}, {25092, 25093}},
      {"counter group 1", 101, 1, {{101, 7}, {15, 38}, {101, 10}}, ci37, 1, 0x41, {25092}, {25092, 25093}},
      {"freeze", 101, 0x45, {{101, 0x47}}, ci37, 0x45, 0x41, {}, {25092, 25093}},
      {"reset", 101, 0xC5, {{101, 0x47}}, ci37, 0xC5, 0x41, {}, {25092, 25093}},
      {"no request part", 101, 0, {{101, 0x47}}, ci37, 0, 0x41, {}, {25092, 25093}},
  };
  for (const Profile profile : {Profile::Standard, Profile::Compatible}) {
    start(groupedDocument(), options(profile));
    publishGrouped();
    const bool standard = profile == Profile::Standard;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (standard ? " (standard)" : " (compatible)"));
      auto m = standard ? started() : connect();
      m->send(interrogation(c.type, c.qualifier, 0));
      const auto& want = standard ? c.standard : c.compatible;
      std::vector<Bytes> frames = m->readFrames(want.size());
      std::vector<std::pair<int, int>> got;
      for (const auto& f : frames) got.push_back({Frame::Parse(f).type, Frame::Parse(f).cause});
      EXPECT_EQ(got, want);
      const Frame con = Frame::Parse(frames.front());
      ASSERT_EQ(con.objects.size(), 4u);
      EXPECT_EQ(con.objects[3], standard ? c.standardEcho : c.compatibleEcho);
      if (want.size() > 1) {
        EXPECT_EQ(Frame::Parse(frames.back()).objects.back(), standard ? c.standardEcho : c.compatibleEcho)
            << "termination";
      }
      std::vector<uint32_t> points;
      for (const auto& [ioa, v] : objectsOf(frames, c.type == 100 ? 1 : 15)) points.push_back(ioa);
      EXPECT_EQ(points, standard ? c.standardPoints : c.compatiblePoints);
    }
  }
}

TEST_F(StandardProfileTest, TheServiceDocumentsProfileWins) {
  start(Config().profile("standard").text(), options(Profile::Compatible));
  EXPECT_EQ(logs.Count("规约模式: standard (来自服务配置)"), 1u);
  auto m = connect();
  m->send(gi(1));
  EXPECT_TRUE(m->closedWithin(5s)) << "standard: no I-frame before STARTDT";

  start(Config().text(), options(Profile::Standard));
  EXPECT_EQ(logs.Count("规约模式: standard (来自iec104.profile)"), 1u);

  server = NewDriverIEC104Server(options(Profile::Standard));
  Error err = server->Start(Context::Background(), *app, Config().profile("strict").text());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "profile: \"strict\" is neither compatible nor standard");
  EXPECT_EQ(server->ListenPort(), 0) << "nothing started";
}

TEST_F(StandardProfileTest, RefusalsGoThroughTheLinkNumbering) {
  start(Config().command(1, 0, "t1", "r1", "close").text(), options(Profile::Standard));
  auto m = started();
  // One request at a time: the reader takes the next I-frame while the worker answers, and the
  // answer's N(R) counts every I-frame received by then.
  m->send(RawMaster::IFrame(0, 0, Asdu(0x2D, 0x01, 6, 1, {0x01, 0x60, 0x00, 0x01})));  // single command: not served
  const Frame unknownType = Frame::Parse(m->readFrame());
  EXPECT_EQ(unknownType.ns, 1) << "after the end of initialisation";
  EXPECT_EQ(unknownType.nr, 1);
  EXPECT_EQ(unknownType.cause, 0x40 | 44);
  m->send(RawMaster::IFrame(1, 1, Asdu(0x2E, 0x01, 6, 1, {0x01, 0x60})));  // double command cut short
  const Frame cutShort = Frame::Parse(m->readFrame());
  EXPECT_EQ(cutShort.ns, 2);
  EXPECT_EQ(cutShort.nr, 2);
  EXPECT_EQ(cutShort.type, 0x2E);
  EXPECT_EQ(cutShort.cause, 0x40 | 7);
}

// A master that keeps to its k (12) and w (8) and pipelines 60 interrogations back to back: the
// reader never stops reading, the station holds the master back by withholding acknowledgements,
// and every interrogation is answered, in order, with no sequence number skipped.
TEST_F(StandardProfileTest, PipeliningMasterWithinItsWindowGetsEveryInterrogationAnswered) {
  start(Config().tag(1, 1, 0, "t1", "r1", "a").text(), options(Profile::Standard));
  publish("t1", "r1", {{"a", 1}});
  auto m = started();
  constexpr int kRequests = 60, kMasterK = 12, kMasterW = 8;
  int sent = 0, ackedByStation = 0, terminations = 0, unacked = 0;
  uint16_t expectedNs = initialised;
  std::size_t mostOutstanding = 0;
  while (terminations < kRequests) {
    while (sent < kRequests && sent - ackedByStation < kMasterK) {
      m->send(gi(1, static_cast<uint16_t>(sent), expectedNs));
      unacked = 0;  // the I-frame carries N(R)
      ++sent;
    }
    mostOutstanding = std::max<std::size_t>(mostOutstanding, static_cast<std::size_t>(sent - ackedByStation));
    const Frame f = Frame::Parse(m->readFrame());
    ASSERT_FALSE(f.isU) << "no U-frame expected";
    ackedByStation = f.nr;
    ASSERT_GE(sent, ackedByStation) << "N(R) beyond what was sent";
    if (!f.isI) continue;
    ASSERT_EQ(f.ns, expectedNs) << "I-frame numbers run on without a gap";
    expectedNs = static_cast<uint16_t>((expectedNs + 1) % 32768);
    if (f.type == 0x64 && f.cause == 10) ++terminations;
    if (++unacked == kMasterW) {
      m->send(sFrame(expectedNs));
      unacked = 0;
    }
  }
  EXPECT_EQ(terminations, kRequests);
  EXPECT_LE(mostOutstanding, static_cast<std::size_t>(kMasterK));
  EXPECT_EQ(logs.Count("链路层错误"), 0u);
}

}  // namespace
}  // namespace relay::service
