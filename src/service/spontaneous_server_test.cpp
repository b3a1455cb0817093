// Spontaneous transmission, time tags, the standard types and quality, seen by a raw master over
// TCP: the standard profile sends changes by themselves, the compatible profile sends nothing new.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "json/json.h"
#include "metrics/test_exposition.h"
#include "iec104/elements.h"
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
const std::string kTestFrCon = "68 04 83 00 00 00";
// 2026-12-15 22:47:06.123 UTC, a Tuesday, and its CP56Time2a.
constexpr int64_t kTime = 1797374826123;
const std::string kTimeTag = "EB 17 2F 16 4F 0C 1A";

Bytes gi(uint16_t common, uint16_t ns, uint16_t nr, uint8_t type = 0x64, uint8_t qualifier = 0x14) {
  return RawMaster::IFrame(ns, nr, {type, 0x01, 0x06, 0x00, static_cast<uint8_t>(common), 0x00, 0, 0, 0, qualifier});
}

// The ASDU of a frame from its type on, as text.
std::string asduOf(const Bytes& frame) { return HexOf(Bytes(frame.begin() + 6, frame.end())); }

class Spontaneous : public ::testing::Test {
 protected:
  void start(const std::string& doc, bool standard, bool cp56 = true, ServerOptions opts = {}) {
    opts.link.profile = standard ? Profile::Standard : Profile::Compatible;
    opts.link.timeTags = cp56 ? TimeTags::CP56 : TimeTags::None;
    commons = standard ? testsupport::CommonAddresses(doc) : std::vector<uint16_t>{};
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  std::unique_ptr<RawMaster> connect() {
    auto m = std::make_unique<RawMaster>(server->ListenPort());
    // The session exists once the server answers; changes are offered to open sessions only.
    m->send(kTestFrAct);
    EXPECT_EQ(HexOf(m->readFrame()), kTestFrCon);
    return m;
  }
  // Started, the end of initialisation of the standard profile read and not acknowledged:
  // `initialised` frames.
  std::unique_ptr<RawMaster> started() {
    auto m = connect();
    initialised = m->startDataTransfer(commons);
    return m;
  }
  void publish(const std::string& record, const json::Value& fields, int64_t time = kTime) {
    json::Value msg{{"time", time}, {"fields", fields}};
    ASSERT_GT(mq->deliver("data/p1/t1/" + record, msg.dump()), 0);
  }
  // No I-frame was sent before the answer to a TESTFR act sent now.
  void expectNothingSent(RawMaster& m) {
    m.send(kTestFrAct);
    for (int i = 0; i < 4; ++i) {
      const Bytes f = m.readFrame();
      if (HexOf(f) == kTestFrCon) return;
      EXPECT_FALSE(Frame::Parse(f).isI) << HexOf(f);
    }
    ADD_FAILURE() << "no TESTFR con";
  }

  fixtures::LogCapture logs;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
  std::vector<uint16_t> commons;  // ending their initialisation in the document started last
  uint16_t initialised = 0;
};

Config points() {
  return Config()
      .tag(1, 1, 0, "t1", "r1", "on")
      .tag(1, 9, 1, "t1", "r1", "temp")
      .scale(100)
      .tag(1, 1, 2, "t1", "r1", "alarm")
      .tag(1, 15, 3, "t1", "r1", "energy")
      .tag(1, 3, 4, "t1", "r1", "breaker")
      .tag(1, 11, 5, "t1", "r1", "level")
      .tag(1, 13, 6, "t1", "r1", "flow")
      .tag(2, 1, 0, "t1", "r1", "on");
}

// A change reaches a started master by itself with cause 3 and its CP56Time2a; changes of one
// type and common address share a frame; a repeated value is no change; nothing is sent before
// STARTDT or after STOPDT.
TEST_F(Spontaneous, ChangesArriveWithTheirTimeOnceDataTransferIsStarted) {
  start(points().text(), true);
  auto m = connect();
  publish("r1", {{"on", 1}});
  expectNothingSent(*m);  // not started: the change is not kept either
  EXPECT_EQ(m->startDataTransfer(commons), 2);

  publish("r1", {{"on", 0}, {"alarm", true}, {"temp", 50}});
  // Fields in name order: alarm, on (one frame, type 30), temp (type 34); common address 2 has
  // "on" too and gets its own frame.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(asduOf(m->readFrame()));
  EXPECT_EQ(got[0], "1E 02 03 00 01 00 03 62 00 01 " + kTimeTag + " 01 62 00 00 " + kTimeTag);
  EXPECT_EQ(got[1], "1E 01 03 00 02 00 01 62 00 00 " + kTimeTag);
  EXPECT_EQ(got[2], "22 01 03 00 01 00 02 62 00 00 40 00 " + kTimeTag);  // 50 of 100: 0.5

  publish("r1", {{"on", 0}, {"alarm", true}});
  expectNothingSent(*m);

  // Every type in its time-tagged form; out of range goes invalid; no time in the message dates
  // the change by its arrival.
  publish("r1", {{"energy", 123456}, {"breaker", 2}, {"level", -2.6}, {"flow", 1.5}, {"temp", 250}});
  got.clear();
  for (int i = 0; i < 5; ++i) got.push_back(asduOf(m->readFrame()));
  EXPECT_EQ(got[0], "1F 01 03 00 01 00 05 62 00 02 " + kTimeTag);              // breaker
  EXPECT_EQ(got[1], "25 01 03 00 01 00 04 62 00 40 E2 01 00 00 " + kTimeTag);  // energy
  EXPECT_EQ(got[2], "24 01 03 00 01 00 07 62 00 00 00 C0 3F 00 " + kTimeTag);  // flow
  EXPECT_EQ(got[3], "23 01 03 00 01 00 06 62 00 FD FF 00 " + kTimeTag);        // level
  EXPECT_EQ(got[4], "22 01 03 00 01 00 02 62 00 00 00 80 " + kTimeTag);        // temp 2.5 of full scale

  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  publish("r1", {{"on", 1}}, 0);
  const auto after = std::chrono::system_clock::now();
  const Frame f = Frame::Parse(m->readFrame());
  EXPECT_EQ(Frame::Parse(m->readFrame()).common, 2);
  ASSERT_EQ(f.type, 30);
  ASSERT_EQ(f.objects.size(), 11u);
  const iec104::CP56Time2a t = iec104::readCP56Time2a(std::span<const uint8_t>(f.objects).subspan(4));
  const std::chrono::system_clock::time_point stamped{std::chrono::milliseconds(iec104::unixMillisFromCP56(t))};
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  m->send(kStopDtAct);
  expectNothingSent(*m);  // the round trip: the stop has been read
  publish("r1", {{"on", 0}});
  expectNothingSent(*m);
}

// With time tags off, spontaneous data goes in the plain types with cause 3.
TEST_F(Spontaneous, PlainTypesWithoutTimeTags) {
  start(points().text(), true, false);
  auto m = started();
  publish("r1", {{"on", 1}, {"temp", -100}});
  EXPECT_EQ(asduOf(m->readFrame()), "01 01 03 00 01 00 01 62 00 01");
  EXPECT_EQ(asduOf(m->readFrame()), "01 01 03 00 02 00 01 62 00 01");
  EXPECT_EQ(asduOf(m->readFrame()), "09 01 03 00 01 00 02 62 00 01 80 00");
}

// A lost queue connection marks every value not topical: sent so at once, and carried in the
// interrogation's answer (without time tags, in the standard elements), until fresh data clears
// it. A point that never had a value is invalid.
TEST_F(Spontaneous, LostConnectionMarksValuesNotTopicalUntilFreshData) {
  start(points().text(), true);
  auto m = started();
  publish("r1", {{"on", 1}, {"energy", 7}});
  EXPECT_EQ(Frame::Parse(m->readFrame()).type, 37);
  EXPECT_EQ(Frame::Parse(m->readFrame()).type, 30);
  EXPECT_EQ(Frame::Parse(m->readFrame()).type, 30);

  ASSERT_FALSE(server->Lost(*mq));
  std::vector<std::string> nt;
  for (int i = 0; i < 3; ++i) nt.push_back(asduOf(m->readFrame()));
  std::sort(nt.begin(), nt.end());
  // Energy: NT is no quality of a counter reading; the change is still reported.
  EXPECT_EQ(nt[0].substr(0, 26), "1E 01 03 00 01 00 01 62 00");
  EXPECT_EQ(nt[0].substr(27, 2), "41");
  EXPECT_EQ(nt[1].substr(0, 29), "1E 01 03 00 02 00 01 62 00 41");
  EXPECT_EQ(nt[2].substr(0, 41), "25 01 03 00 01 00 04 62 00 07 00 00 00 00");

  m->send(gi(1, 0, initialised + 6));
  EXPECT_EQ(asduOf(m->readFrame()), "64 01 07 00 01 00 00 00 00 14");
  EXPECT_EQ(asduOf(m->readFrame()), "01 02 14 00 01 00 01 62 00 41 03 62 00 80");  // on NT, alarm never had a value
  EXPECT_EQ(asduOf(m->readFrame()), "09 01 14 00 01 00 02 62 00 00 00 80");
  EXPECT_EQ(asduOf(m->readFrame()), "03 01 14 00 01 00 05 62 00 80");
  EXPECT_EQ(asduOf(m->readFrame()), "0B 01 14 00 01 00 06 62 00 00 00 80");
  EXPECT_EQ(asduOf(m->readFrame()), "0D 01 14 00 01 00 07 62 00 00 00 00 00 80");
  EXPECT_EQ(asduOf(m->readFrame()), "64 01 0A 00 01 00 00 00 00 14");

  publish("r1", {{"on", 1}});  // the same value, now topical again: a change of quality
  EXPECT_EQ(asduOf(m->readFrame()), "1E 01 03 00 01 00 01 62 00 01 " + kTimeTag);
  EXPECT_EQ(asduOf(m->readFrame()), "1E 01 03 00 02 00 01 62 00 01 " + kTimeTag);

  // Counter interrogation: binary counter readings at each point's own address.
  m->send(gi(1, 1, initialised + 15, 0x65, 0x05));
  EXPECT_EQ(Frame::Parse(m->readFrame()).cause & 0x3F, 7);
  EXPECT_EQ(asduOf(m->readFrame()), "0F 01 25 00 01 00 04 62 00 07 00 00 00 00");
  EXPECT_EQ(Frame::Parse(m->readFrame()).cause & 0x3F, 10);
}

// The compatible profile sends nothing spontaneously, keeps its interrogation octets after a lost
// connection, and answers the added standard types after the frames it always sent.
TEST_F(Spontaneous, CompatibleProfileSendsNothingNew) {
  start(points().text(), false);
  auto m = started();
  publish("r1", {{"on", 1}, {"temp", 300}, {"breaker", 1}, {"level", 32767}, {"flow", -0.25}});
  ASSERT_FALSE(server->Lost(*mq));
  expectNothingSent(*m);
  m->send(gi(1, 0, 0));
  EXPECT_EQ(asduOf(m->readFrame()), "64 01 07 00 01 00 00 00 00 14");
  EXPECT_EQ(asduOf(m->readFrame()), "01 02 14 00 01 00 01 62 00 01 03 62 00 80");
  EXPECT_EQ(asduOf(m->readFrame()), "09 01 14 00 01 00 02 62 00 2C 01 00");  // the platform value's bits
  EXPECT_EQ(asduOf(m->readFrame()), "03 01 14 00 01 00 05 62 00 01");
  EXPECT_EQ(asduOf(m->readFrame()), "0B 01 14 00 01 00 06 62 00 FF 7F 00");
  EXPECT_EQ(asduOf(m->readFrame()), "0D 01 14 00 01 00 07 62 00 00 00 80 BE 00");
  EXPECT_EQ(asduOf(m->readFrame()), "64 01 0A 00 01 00 00 00 00 14");
}

// While the window is closed changes wait in the session's buffer; a full buffer drops the
// oldest, counts them and says so once per burst, and what is left goes out in order, packed,
// once the master acknowledges.
TEST_F(Spontaneous, FullEventBufferDropsTheOldestAndCountsThem) {
  ServerOptions opts;
  opts.link.k = 1;
  opts.link.w = 1;
  opts.link.eventBuffer = 3;
  Config doc = points();
  for (int i = 0; i < 5; ++i) doc.tag(1, 1, 10 + i, "t1", "r2", "p" + std::to_string(i));
  start(doc.text(), true, true, opts);
  auto m = connect();
  // k = 1: each end of initialisation waits for the one before it to be acknowledged.
  m->startDataTransfer({1});
  m->send(Hex("68 04 01 00 02 00"));
  EXPECT_EQ(m->readFrame(), testsupport::EndOfInitialisation(1, 0, 2, 0));
  m->send(Hex("68 04 01 00 04 00"));
  publish("r1", {{"alarm", true}});
  EXPECT_EQ(asduOf(m->readFrame()), "1E 01 03 00 01 00 03 62 00 01 " + kTimeTag);  // the window is now closed

  const double droppedBefore = metrics::testexposition::Current("iec104_relay_event_buffer_dropped_total");
  publish("r2", {{"p0", 1}, {"p1", 1}, {"p2", 1}, {"p3", 1}, {"p4", 1}});
  expectNothingSent(*m);
  m->send(Hex("68 04 01 00 06 00"));  // N(R) 3: the change acknowledged
  EXPECT_EQ(asduOf(m->readFrame()),
            "1E 03 03 00 01 00 0D 62 00 01 " + kTimeTag + " 0E 62 00 01 " + kTimeTag + " 0F 62 00 01 " + kTimeTag);
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_event_buffer_dropped_total") - droppedBefore, 2);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (logs.Count("事件缓冲已恢复") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(logs.Count("事件缓冲已满, 丢弃最早的事件"), 1u);
  EXPECT_EQ(logs.Count("事件缓冲已恢复"), 1u);
}

// A master that falls behind gets the changes that waited for its window packed into as few
// frames as they fit: a frame takes its events only when it can go, however they arrived.
TEST_F(Spontaneous, ChangesThatWaitForTheWindowShareAFrame) {
  ServerOptions opts;
  opts.link.k = 1;
  opts.link.w = 1;
  Config doc = points();
  for (int i = 0; i < 5; ++i) doc.tag(1, 1, 10 + i, "t1", "r2", "p" + std::to_string(i));
  start(doc.text(), true, true, opts);
  auto m = connect();
  // k = 1: each end of initialisation waits for the one before it to be acknowledged.
  m->startDataTransfer({1});
  m->send(Hex("68 04 01 00 02 00"));
  EXPECT_EQ(m->readFrame(), testsupport::EndOfInitialisation(1, 0, 2, 0));
  m->send(Hex("68 04 01 00 04 00"));
  publish("r1", {{"alarm", true}});
  EXPECT_EQ(asduOf(m->readFrame()), "1E 01 03 00 01 00 03 62 00 01 " + kTimeTag);  // the window is now closed
  for (int i = 0; i < 5; ++i) publish("r2", {{"p" + std::to_string(i), 1}});       // a message each
  expectNothingSent(*m);
  m->send(Hex("68 04 01 00 06 00"));  // N(R) 3: the change acknowledged
  std::string want = "1E 05 03 00 01 00";
  for (int i = 0; i < 5; ++i) want += " " + HexOf({static_cast<uint8_t>(0x0B + i)}) + " 62 00 01 " + kTimeTag;
  EXPECT_EQ(asduOf(m->readFrame()), want);
}

// A master's stream of changes does not fill the log: the line of each spontaneous frame and the
// lines of each received S-frame are written at debug level, the frames of requests keep theirs,
// and the session sums up what it sent, had acknowledged, packed and dropped once per period.
TEST_F(Spontaneous, RoutineFramesLogAtDebugAndTheSessionSumsUpPeriodically) {
  ServerOptions opts;
  opts.link.countsEvery = 100ms;
  start(points().text(), true, true, opts);
  auto m = started();
  m->send(gi(1, 0, 0));
  int answers = 0;
  for (Frame f = Frame::Parse(m->readFrame());; f = Frame::Parse(m->readFrame())) {
    ++answers;
    if (f.cause == 10) break;
  }
  publish("r1", {{"on", 0}, {"alarm", true}, {"temp", 50}});  // three frames, one of two events
  for (int i = 0; i < 3; ++i) m->readFrame();
  const int sent = initialised + answers + 3;
  const Bytes ack{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(sent << 1), 0x00};
  m->send(ack);

  // The counts of every period add up to what happened.
  const std::regex counts(R"(发送帧=(\d+),发送事件=(\d+),确认帧=(\d+),打包事件=(\d+),丢弃事件=(\d+))");
  auto sums = [&] {
    std::vector<int> total(5);
    for (const auto& l : logs.Lines()) {
      std::smatch mt;
      if (!std::regex_search(l, mt, counts)) continue;
      EXPECT_NE(l.find("level=INFO"), std::string::npos) << l;
      for (int i = 0; i < 5; ++i) total[i] += std::stoi(mt[i + 1]);
    }
    return total;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sums()[2] < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sums(), (std::vector<int>{sent, 4, sent, 1, 0}));

  auto levelOf = [&](const std::string& text) {
    std::vector<std::string> levels;
    for (const auto& l : logs.Lines()) {
      if (l.find(text) == std::string::npos) continue;
      const auto at = l.find("level=") + 6;
      levels.push_back(l.substr(at, l.find(' ', at) - at));
    }
    return levels;
  };
  EXPECT_EQ(levelOf("发送突发数据报文"), std::vector<std::string>(3, "DEBUG"));
  EXPECT_EQ(levelOf("收到原始数据: [" + HexOf(ack) + "]"), std::vector<std::string>{"DEBUG"});
  EXPECT_EQ(levelOf("帧种类:{Recv:" + std::to_string(sent) + "}"), std::vector<std::string>{"DEBUG"});
  EXPECT_EQ(levelOf("收到原始数据: [68 0E 00 00 00 00 64"), std::vector<std::string>{"WARN"});
  EXPECT_EQ(levelOf("发送召唤数据报文"), std::vector<std::string>(answers - 2, "INFO"));
}

}  // namespace
}  // namespace relay::service
