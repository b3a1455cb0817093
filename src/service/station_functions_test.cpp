// The functions a standard master's commissioning test asks of every controlled station, over
// TCP: the global common address, read, reset process, test command with time tag, end of
// initialisation, and what the station reports by itself (deadbands, cyclic data, background
// scan) in the order of its priorities.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "json/json.h"
#include "metrics/test_exposition.h"
#include "service/cycle_clock.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Asdu;
using testsupport::Bytes;
using testsupport::Frame;
using testsupport::Hex;
using testsupport::HexOf;
using testsupport::RawMaster;
using Config = testsupport::ServiceDocument;

const Bytes kStartDtAct = Hex("68 04 07 00 00 00");
const Bytes kTestFrAct = Hex("68 04 43 00 00 00");
const Bytes kTestFrCon = Hex("68 04 83 00 00 00");

Bytes sFrame(uint16_t nr) {
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)};
}

// The ASDU of a frame from its type on, as text.
std::string asduOf(const Bytes& frame) { return HexOf(Bytes(frame.begin() + 6, frame.end())); }

// (type, cause with P/N, common address) of a frame, for tables of expected answers.
struct Head {
  uint8_t type;
  uint8_t cause;
  uint16_t common;
  friend bool operator==(const Head&, const Head&) = default;
};
std::ostream& operator<<(std::ostream& os, const Head& h) {
  return os << "{type " << +h.type << ", cause " << +h.cause << ", common " << h.common << "}";
}
Head headOf(const Bytes& frame) {
  Frame f = Frame::Parse(frame);
  return {f.type, static_cast<uint8_t>(f.cause & 0x7F), f.common};
}

class StationFunctionsTest : public ::testing::TestWithParam<Profile> {
 protected:
  void start(const std::string& doc, ServerOptions opts = {}) {
    opts.link.profile = GetParam();
    startWith(doc, opts);
  }
  void startWith(const std::string& doc, const ServerOptions& opts) {
    commons_ = opts.link.standard() ? testsupport::CommonAddresses(doc) : std::vector<uint16_t>{};
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  bool standard() const { return GetParam() == Profile::Standard; }
  // A connected master, started when the profile has data transfer: STARTDT con and the end of
  // initialisation read, the latter counted in the master's N(R).
  std::unique_ptr<RawMaster> master() {
    auto m = std::make_unique<RawMaster>(server->ListenPort());
    if (standard()) nr_ = m->startDataTransfer(commons_);
    return m;
  }
  // Sends the next I-frame of the master's numbering.
  void send(RawMaster& m, const Bytes& asdu) { m.send(RawMaster::IFrame(ns_++, nr_, asdu)); }
  Bytes read(RawMaster& m) {
    Bytes f = m.readFrame();
    if (Frame::Parse(f).isI) ++nr_;
    return f;
  }
  std::vector<Head> readHeads(RawMaster& m, std::size_t n) {
    std::vector<Head> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(headOf(read(m)));
    return out;
  }
  void publish(const std::string& table, const std::string& record, const json::Value& fields) {
    json::Value msg{{"tableId", table}, {"tableDataId", record}, {"time", 1000}, {"fields", fields}};
    EXPECT_GT(mq->deliver("data/p1/" + table + "/" + record, msg.dump()), 0);
  }

  fixtures::LogCapture logs;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
  uint16_t ns_ = 0, nr_ = 0;
  std::vector<uint16_t> commons_;  // ending their initialisation in the document started last
};

// Two common addresses, 1 and 3, a single point and a counter each.
std::string twoCommons() {
  return Config()
      .tag(1, 1, 0, "t1", "r1", "a")
      .tag(1, 15, 2, "t1", "r1", "c")
      .tag(3, 1, 0, "t3", "r1", "a")
      .tag(3, 15, 2, "t3", "r1", "c")
      .text();
}

// The global address names every configured common address, in ascending order, each answer
// with its own address; the requests the standard does not allow it for stay unknown.
TEST_P(StationFunctionsTest, GlobalAddressIsAnsweredForEachCommonAddress) {
  start(twoCommons());
  publish("t1", "r1", {{"a", 1}, {"c", 5}});
  publish("t3", "r1", {{"a", 0}, {"c", 6}});
  auto m = master();
  const Bytes clock = Hex("00 00 00 10 27 1E 08 0F 06 18");
  struct Case {
    const char* name;
    Bytes asdu;
    std::vector<Head> answers;
  };
  const Case cases[] = {
      {"interrogation",
       Asdu(100, 0x01, 6, 0xFFFF, {0, 0, 0, 20}),
       {{100, 7, 1}, {1, 20, 1}, {100, 10, 1}, {100, 7, 3}, {1, 20, 3}, {100, 10, 3}}},
      {"counter interrogation",
       Asdu(101, 0x01, 6, 0xFFFF, {0, 0, 0, 5}),
       {{101, 7, 1}, {15, 37, 1}, {101, 10, 1}, {101, 7, 3}, {15, 37, 3}, {101, 10, 3}}},
      {"clock synchronisation", Asdu(103, 0x01, 6, 0xFFFF, clock), {{103, 7, 1}, {103, 7, 3}}},
      {"reset process", Asdu(105, 0x01, 6, 0xFFFF, {0, 0, 0, 1}), {{105, 7, 1}, {105, 7, 3}}},
      {"test command with time tag",
       Asdu(107, 0x01, 6, 0xFFFF, Hex("00 00 00 01 00 10 27 1E 08 0F 06 18")),
       {{107, 0x40 | 46, 0xFFFF}}},
      {"read", Asdu(102, 0x01, 5, 0xFFFF, {0x01, 0x62, 0}), {{102, 0x40 | 46, 0xFFFF}}},
      {"double command", Asdu(46, 0x01, 6, 0xFFFF, {0x01, 0x60, 0, 0x02}), {{46, 0x40 | 46, 0xFFFF}}},
      {"interrogation with cause 3", Asdu(100, 0x01, 3, 0xFFFF, {0, 0, 0, 20}), {{100, 0x40 | 45, 0xFFFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(*m, c.asdu);
    const uint16_t first = nr_;
    std::vector<Head> got;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      Bytes f = read(*m);
      // One answer, numbered on without a gap in both profiles.
      EXPECT_EQ(Frame::Parse(f).ns, first + i);
      EXPECT_EQ(Frame::Parse(f).nr, ns_);
      got.push_back(headOf(f));
    }
    EXPECT_EQ(got, c.answers);
    if (standard()) m->send(sFrame(nr_));
  }
  // Nothing more was sent: the next frame answers the next request.
  m->send(kTestFrAct);
  EXPECT_EQ(m->readFrame(), kTestFrCon);
  EXPECT_TRUE(api->commands().empty());
}

// A clock synchronisation, like every other request, is refused for a common address that is not
// configured; the configured one is confirmed with the time as received.
TEST_P(StationFunctionsTest, ClockSynchronisationOfAnUnknownCommonAddressIsRefused) {
  start(twoCommons());
  auto m = master();
  send(*m, Asdu(103, 0x01, 6, 2, Hex("00 00 00 10 27 1E 08 0F 06 18")));
  EXPECT_EQ(asduOf(read(*m)), "67 01 6E 00 02 00 00 00 00 10 27 1E 08 0F 06 18");
  send(*m, Asdu(103, 0x01, 6, 3, Hex("00 00 00 10 27 1E 08 0F 06 18")));
  EXPECT_EQ(asduOf(read(*m)), "67 01 07 00 03 00 00 00 00 10 27 1E 08 0F 06 18");
  EXPECT_EQ(logs.Count("对时的公共地址未配置: 2"), 1u);
}

// A read is answered with the object's current value in its type without time tag, cause 5;
// what names no configured object is refused with the cause that says why.
TEST_P(StationFunctionsTest, ReadAnswersTheCurrentValueOrRefuses) {
  start(Config()
            .tag(1, 1, 0, "t1", "r1", "a")
            .tag(1, 9, 4, "t1", "r1", "n")
            .scale(1000)
            .tag(1, 13, 5, "t1", "r1", "f")
            .tag(1, 15, 6, "t1", "r1", "c")
            .text());
  publish("t1", "r1", {{"a", 1}, {"n", 250}, {"f", -2.5}, {"c", 9}});
  api->setValue("t1", "r1", "c", 9);
  auto m = master();
  struct Case {
    const char* name;
    Bytes asdu;
    std::string compatible;  // the answer's ASDU in each profile
    std::string standard;
  };
  const Case cases[] = {
      {"single point", Asdu(102, 0x01, 5, 1, {0x01, 0x62, 0}), "01 01 05 00 01 00 01 62 00 01",
       "01 01 05 00 01 00 01 62 00 01"},
      {"normalised value", Asdu(102, 0x01, 5, 1, {0x05, 0x62, 0}), "09 01 05 00 01 00 05 62 00 FA 00 00",
       "09 01 05 00 01 00 05 62 00 00 20 00"},
      {"short float", Asdu(102, 0x01, 5, 1, {0x06, 0x62, 0}), "0D 01 05 00 01 00 06 62 00 00 00 20 C0 00",
       "0D 01 05 00 01 00 06 62 00 00 00 20 C0 00"},
      {"originator address echoed", Asdu(102, 0x01, 5, 1, {0x01, 0x62, 0}, 9), "01 01 05 09 01 00 01 62 00 01",
       "01 01 05 09 01 00 01 62 00 01"},
      {"unconfigured object", Asdu(102, 0x01, 5, 1, {0x03, 0x62, 0}), "66 01 6F 00 01 00 03 62 00",
       "66 01 6F 00 01 00 03 62 00"},
      {"no object", Asdu(102, 0x00, 5, 1, {}), "66 00 6F 00 01 00", "66 00 6F 00 01 00"},
      {"unknown common address", Asdu(102, 0x01, 5, 2, {0x01, 0x62, 0}), "66 01 6E 00 02 00 01 62 00",
       "66 01 6E 00 02 00 01 62 00"},
      {"activation instead of request", Asdu(102, 0x01, 6, 1, {0x01, 0x62, 0}), "66 01 6D 00 01 00 01 62 00",
       "66 01 6D 00 01 00 01 62 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(*m, c.asdu);
    Bytes f = read(*m);
    EXPECT_EQ(asduOf(f), standard() ? c.standard : c.compatible);
    EXPECT_EQ(Frame::Parse(f).nr, ns_);
    if (standard()) m->send(sFrame(nr_));
  }
  // The counter is read as integrated totals with cause 5.
  send(*m, Asdu(102, 0x01, 5, 1, {0x07, 0x62, 0}));
  EXPECT_EQ(headOf(read(*m)), (Head{15, 5, 1}));
}

// Test command with time tag: mirrored with cause 7, sequence counter and time as sent. Reset
// process: QRP 1 and 2 confirmed, any other qualifier confirmed negatively.
TEST_P(StationFunctionsTest, TestCommandAndResetProcessAreConfirmed) {
  start(twoCommons());
  auto m = master();
  struct Case {
    const char* name;
    Bytes asdu;
    std::string answer;
  };
  const Case cases[] = {
      {"test command", Asdu(107, 0x01, 6, 1, Hex("00 00 00 34 12 10 27 1E 08 0F 06 18"), 3),
       "6B 01 07 03 01 00 00 00 00 34 12 10 27 1E 08 0F 06 18"},
      {"test command with the test bit", Asdu(107, 0x01, 0x86, 1, Hex("00 00 00 01 00 10 27 1E 08 0F 06 18")),
       "6B 01 87 00 01 00 00 00 00 01 00 10 27 1E 08 0F 06 18"},
      {"test command cut short", Asdu(107, 0x01, 6, 1, Hex("00 00 00 01 00 10 27")),
       "6B 01 47 00 01 00 00 00 00 01 00 10 27"},
      {"test command of an unknown common address", Asdu(107, 0x01, 6, 2, Hex("00 00 00 01 00 10 27 1E 08 0F 06 18")),
       "6B 01 6E 00 02 00 00 00 00 01 00 10 27 1E 08 0F 06 18"},
      {"test command with cause 3", Asdu(107, 0x01, 3, 1, Hex("00 00 00 01 00 10 27 1E 08 0F 06 18")),
       "6B 01 6D 00 01 00 00 00 00 01 00 10 27 1E 08 0F 06 18"},
      {"general reset", Asdu(105, 0x01, 6, 1, {0, 0, 0, 1}), "69 01 07 00 01 00 00 00 00 01"},
      {"reset of the time-tagged events", Asdu(105, 0x01, 6, 3, {0, 0, 0, 2}), "69 01 07 00 03 00 00 00 00 02"},
      {"reset with QRP 0", Asdu(105, 0x01, 6, 1, {0, 0, 0, 0}), "69 01 47 00 01 00 00 00 00 00"},
      {"reset with QRP 3", Asdu(105, 0x01, 6, 1, {0, 0, 0, 3}), "69 01 47 00 01 00 00 00 00 03"},
      {"reset without a qualifier", Asdu(105, 0x01, 6, 1, {0, 0, 0}), "69 01 47 00 01 00 00 00 00"},
      {"reset of an unknown common address", Asdu(105, 0x01, 6, 2, {0, 0, 0, 1}), "69 01 6E 00 02 00 00 00 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(*m, c.asdu);
    Bytes f = read(*m);
    EXPECT_EQ(asduOf(f), c.answer);
    EXPECT_EQ(Frame::Parse(f).nr, ns_);
    if (standard()) m->send(sFrame(nr_));
  }
  EXPECT_EQ(server->SessionCount(), 1u);
}

// A master of the standard profile that acknowledges every I-frame as it reads it.
struct Master {
  explicit Master(uint16_t port) : raw(port) {}
  // STARTDT, and the end of initialisation of `commons` with `coi` that follows it, acknowledged.
  void start(const std::vector<uint16_t>& commons = {}, uint8_t coi = 0) {
    nr = raw.startDataTransfer(commons, coi, nr, ns);
    if (!commons.empty()) raw.send(sFrame(nr));
  }
  void send(const Bytes& asdu) { raw.send(RawMaster::IFrame(ns++, nr, asdu)); }
  // The next frame other than an S-frame; an I-frame is acknowledged at once unless
  // `acknowledge` is off.
  Bytes next(bool acknowledge = true) {
    Bytes f = raw.readFrame();
    while (Frame::Parse(f).isS) f = raw.readFrame();
    if (Frame::Parse(f).isI) {
      ++nr;
      if (acknowledge) raw.send(sFrame(nr));
    }
    return f;
  }
  Head nextHead(bool acknowledge = true) { return headOf(next(acknowledge)); }
  // Nothing is waiting to be sent before the answer to a test frame.
  void expectQuiet() {
    raw.send(kTestFrAct);
    EXPECT_EQ(HexOf(raw.readFrame()), HexOf(kTestFrCon));
  }
  RawMaster raw;
  uint16_t ns = 0, nr = 0;
};

// Information object addresses of the objects of a frame (SQ = 0).
std::vector<uint32_t> addressesOf(const Bytes& frame, std::size_t element) {
  Frame f = Frame::Parse(frame);
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < f.count(); ++i) {
    const uint8_t* p = &f.objects[(3 + element) * i];
    out.push_back(p[0] | (p[1] << 8) | (p[2] << 16));
  }
  return out;
}

class ReportingTest : public ::testing::Test {
 protected:
  ServerOptions options() {
    ServerOptions o;
    o.link.profile = Profile::Standard;
    o.link.reporting.clock = clock;
    return o;
  }
  void start(const std::string& doc, const ServerOptions& opts) {
    commons = opts.link.reporting.endOfInitialisation ? testsupport::CommonAddresses(doc) : std::vector<uint16_t>{};
    server = NewDriverIEC104Server(opts);
    restart(doc);
  }
  void restart(const std::string& doc) {
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  // A master of the first start, its end of initialisation read and acknowledged.
  std::unique_ptr<Master> started() {
    auto m = std::make_unique<Master>(server->ListenPort());
    m->start(commons);
    return m;
  }
  void publish(const std::string& table, const std::string& record, const json::Value& fields) {
    json::Value msg{{"tableId", table}, {"tableDataId", record}, {"time", 1000}, {"fields", fields}};
    EXPECT_GT(mq->deliver("data/p1/" + table + "/" + record, msg.dump()), 0);
  }
  // Waits until `n` periodic senders wait for the clock, so that moving it reaches them.
  bool waiters(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (clock->waiting() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  fixtures::LogCapture logs;
  std::shared_ptr<ManualCycleClock> clock = std::make_shared<ManualCycleClock>();
  std::vector<uint16_t> commons;  // ending their initialisation in the document started first
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
};

// End of initialisation, on by default: one per common address, before any other spontaneous
// data, on the first STARTDT of each session after each start: COI 0 after the first start of
// the process, 2 after a later one, BS set when the document changed.
TEST_F(ReportingTest, EndOfInitialisationComesFirstAfterEachStart) {
  const std::string doc = Config().tag(1, 1, 0, "t1", "r1", "a").tag(3, 1, 0, "t1", "r1", "b").text();
  start(doc, options());
  auto m = std::make_unique<Master>(server->ListenPort());
  m->start();  // STARTDT con only: the end of initialisation is read below
  publish("t1", "r1", {{"a", 1}});
  EXPECT_EQ(m->next(), testsupport::EndOfInitialisation(0, 0, 1, 0));
  EXPECT_EQ(m->next(), testsupport::EndOfInitialisation(1, 0, 3, 0));
  EXPECT_EQ(m->nextHead(), (Head{30, 3, 1}));
  EXPECT_EQ(logs.Count("初始化结束: COI=0, 公共地址数=2"), 1u);

  // A master that connects later in the same start gets it at its STARTDT.
  auto later = started();
  later->expectQuiet();

  // Stopped over a restart with the same document: sent on the next STARTDT.
  m->raw.send(Hex("68 04 13 00 00 00"));
  EXPECT_EQ(HexOf(m->raw.readFrame()), "68 04 23 00 00 00");
  restart(doc);
  m->start();
  publish("t1", "r1", {{"a", 0}});
  EXPECT_EQ(asduOf(m->next()), "46 01 04 00 01 00 00 00 00 02");
  EXPECT_EQ(asduOf(m->next()), "46 01 04 00 03 00 00 00 00 02");
  EXPECT_EQ(m->nextHead(), (Head{30, 3, 1}));

  // A changed document while started: sent at once, for the new document's common addresses;
  // a master of the new listener gets it on its first STARTDT.
  const std::string changed = Config().tag(1, 1, 0, "t1", "r1", "a").tag(4, 1, 0, "t1", "r1", "b").text();
  restart(changed);
  EXPECT_EQ(asduOf(m->next()), "46 01 04 00 01 00 00 00 00 82");
  EXPECT_EQ(asduOf(m->next()), "46 01 04 00 04 00 00 00 00 82");
  auto fresh = std::make_unique<Master>(server->ListenPort());
  fresh->start({1, 4}, 0x82);

  // Once per start: stopping and starting again sends none.
  fresh->raw.send(Hex("68 04 13 00 00 00"));
  EXPECT_EQ(HexOf(fresh->raw.readFrame()), "68 04 23 00 00 00");
  fresh->start();
  publish("t1", "r1", {{"a", 1}});
  EXPECT_EQ(fresh->nextHead(), (Head{30, 3, 1}));
  EXPECT_EQ(m->nextHead(), (Head{30, 3, 1}));
}

// With the key off, and in the compatible profile whatever the key says, no session sends one.
TEST_F(ReportingTest, EndOfInitialisationOffByTheKeyAndInTheCompatibleProfile) {
  const std::string doc = Config().tag(1, 1, 0, "t1", "r1", "a").text();
  auto off = options();
  off.link.reporting.endOfInitialisation = false;
  start(doc, off);
  auto m = started();
  publish("t1", "r1", {{"a", 1}});
  EXPECT_EQ(m->nextHead(), (Head{30, 3, 1})) << "the change comes first";

  auto compatible = options();
  compatible.link.profile = Profile::Compatible;
  ASSERT_TRUE(compatible.link.reporting.endOfInitialisation);
  start(doc, compatible);
  RawMaster c(server->ListenPort());
  c.send(kStartDtAct);
  EXPECT_EQ(HexOf(c.readFrame()), "68 04 0B 00 00 00");
  c.send(kTestFrAct);
  EXPECT_EQ(HexOf(c.readFrame()), HexOf(kTestFrCon)) << "nothing before the test frame's answer";
  EXPECT_EQ(logs.Count("初始化结束"), 0u);
}

// A measured value goes out spontaneously only once it left the band around the value last sent:
// a point's own absolute band, its band in percent of its scale, or its type's; single points
// are never banded. Interrogations carry the current value, whatever was held back.
TEST_F(ReportingTest, DeadbandsHoldBackChangesWithinTheBand) {
  auto opts = options();
  opts.link.reporting.deadband = {0, 0, 0.5};  // short floats: 0.5 unless a point sets its own
  start(Config()
            .tag(1, 9, 0, "t1", "r1", "n")
            .with("deadband", 10)
            .tag(1, 11, 1, "t1", "r1", "s")
            .scale(1000)
            .with("deadbandPercent", 1)
            .tag(1, 13, 2, "t1", "r1", "f")
            .tag(1, 1, 3, "t1", "r1", "a")
            .text(),
        opts);
  auto m = started();
  const double suppressedBefore = metrics::testexposition::Current("iec104_relay_deadband_suppressed_total");
  struct Step {
    const char* field;
    double value;
    uint8_t sentAs;  // the time-tagged type it goes out as, 0 when held back
  };
  const Step steps[] = {
      {"n", 100, 34}, {"n", 105, 0},  {"n", 109, 0}, {"n", 111, 34}, {"n", 101, 0},  // 10 is not beyond 10
      {"n", 100, 34}, {"s", 50, 35},  {"s", 59, 0},  {"s", 61, 35},  {"f", 1.0, 36},
      {"f", 1.4, 0},  {"f", 1.6, 36}, {"f", 1.9, 0},
  };
  int held = 0;
  int sentinel = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.field) + "=" + std::to_string(s.value));
    publish("t1", "r1", {{s.field, s.value}});
    // A single point change behind it shows what went out before it.
    sentinel = 1 - sentinel;
    publish("t1", "r1", {{"a", sentinel}});
    if (s.sentAs != 0) {
      EXPECT_EQ(m->nextHead(), (Head{s.sentAs, 3, 1}));
    } else {
      ++held;
    }
    EXPECT_EQ(m->nextHead(), (Head{30, 3, 1}));
  }
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_deadband_suppressed_total") - suppressedBefore, held);

  m->send(Asdu(100, 0x01, 6, 1, {0, 0, 0, 20}));
  std::map<uint8_t, Bytes> answer;
  for (Bytes f = m->next(); Frame::Parse(f).cause != 10; f = m->next()) answer[Frame::Parse(f).type] = f;
  float f = 0;
  std::memcpy(&f, &Frame::Parse(answer[13]).objects[3], 4);
  EXPECT_FLOAT_EQ(f, 1.9f);
  const auto& scaled = Frame::Parse(answer[11]).objects;
  EXPECT_EQ(scaled[3] | (scaled[4] << 8), 61);
}

// Cyclic data: the points with a cycle, at their periods, cause 1, without time tag, the points
// of one common address, type and period in one frame; points without a cycle are not sent.
TEST_F(ReportingTest, CyclicDataAtEachPointsPeriod) {
  auto opts = options();
  opts.link.reporting.cycle = {std::chrono::seconds(0), std::chrono::seconds(3), std::chrono::seconds(0)};
  start(Config()
            .tag(1, 9, 0, "t1", "r1", "n1")
            .with("cycle", 2)
            .tag(1, 9, 1, "t1", "r1", "n2")
            .with("cycle", 2)
            .tag(1, 9, 2, "t1", "r1", "n3")  // no cycle
            .tag(1, 11, 3, "t1", "r1", "s")  // the type's 3 s
            .tag(1, 13, 4, "t1", "r1", "f")
            .with("cycle", 5)
            .tag(1, 1, 5, "t1", "r1", "a")  // single points have no cycle
            .with("cycle", 1)
            .text(),
        opts);
  publish("t1", "r1", {{"n1", 100}, {"n2", 200}, {"n3", 300}, {"s", 42}, {"a", 1}});
  auto m = started();
  ASSERT_TRUE(waiters(1));
  struct Tick {
    int at;  // seconds since STARTDT
    std::vector<Head> frames;
  };
  const Tick ticks[] = {
      {1, {}}, {2, {{9, 1, 1}}}, {3, {{11, 1, 1}}}, {4, {{9, 1, 1}}}, {5, {{13, 1, 1}}}, {6, {{9, 1, 1}, {11, 1, 1}}},
  };
  int now = 0;
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at);
    clock->advance(std::chrono::seconds(t.at - now));
    now = t.at;
    for (const auto& want : t.frames) {
      Bytes f = m->next();
      EXPECT_EQ(headOf(f), want);
      if (want.type == 9) {
        EXPECT_EQ(addressesOf(f, 3), (std::vector<uint32_t>{0x6201, 0x6202}));
      }
      if (want.type == 13) {
        // No value yet: invalid.
        EXPECT_EQ(asduOf(f), "0D 01 01 00 01 00 05 62 00 00 00 00 00 80");
      }
    }
    m->expectQuiet();
  }
}

// Background scan: every monitored point once per period, a frame's worth at a time spread
// evenly over it, cause 2, without time tag, integrated totals left to counter interrogations.
TEST_F(ReportingTest, BackgroundScanCoversEveryPointInOnePeriod) {
  auto opts = options();
  opts.link.reporting.backgroundScan = std::chrono::seconds(9);
  start(Config()
            .tag(1, 1, 0, "t1", "r1", "a")
            .tag(1, 9, 1, "t1", "r1", "n1")
            .tag(1, 9, 2, "t1", "r1", "n2")
            .tag(1, 15, 3, "t1", "r1", "c")
            .tag(3, 3, 0, "t3", "r1", "d")
            .text(),
        opts);
  publish("t1", "r1", {{"a", 1}, {"n1", 1000}, {"n2", 2000}, {"c", 5}});
  auto m = started();
  ASSERT_TRUE(waiters(1));
  // Three runs over 9 s: one every 3 s.
  clock->advance(2s);
  m->expectQuiet();
  std::vector<std::string> scan;
  for (int i = 0; i < 3; ++i) {
    clock->advance(i == 0 ? 1s : 3s);
    scan.push_back(asduOf(m->next()));
    m->expectQuiet();
  }
  EXPECT_EQ(scan, (std::vector<std::string>{
                      "01 01 02 00 01 00 01 62 00 01", "09 02 02 00 01 00 02 62 00 E8 03 00 03 62 00 D0 07 00",
                      "03 01 02 00 03 00 01 62 00 80",  // no value: invalid
                  }));
  // The next period starts over.
  clock->advance(3s);
  EXPECT_EQ(asduOf(m->next()), scan[0]);
}

// While the master's window is closed, the frames that wait go out by priority once it opens:
// the answers to its request, then spontaneous data, then cyclic data, then the background scan.
TEST_F(ReportingTest, ClosedWindowReleasesFramesByPriority) {
  auto opts = options();
  opts.link.k = 1;
  opts.link.w = 1;
  opts.link.reporting.backgroundScan = 2s;
  start(Config().tag(1, 1, 0, "t1", "r1", "a").tag(1, 9, 1, "t1", "r1", "n").with("cycle", 1).text(), opts);
  publish("t1", "r1", {{"a", 1}, {"n", 100}});
  auto m = started();
  ASSERT_TRUE(waiters(2));
  m->send(Asdu(100, 0x01, 6, 1, {0, 0, 0, 20}));
  EXPECT_EQ(m->nextHead(false), (Head{100, 7, 1}));  // the window (k = 1) is closed now
  publish("t1", "r1", {{"a", 0}});
  clock->advance(1s);  // cyclic data and the first background run are due
  const std::vector<Head> want{{1, 20, 1}, {9, 20, 1}, {100, 10, 1}, {30, 3, 1}, {9, 1, 1}, {1, 2, 1}};
  std::vector<Head> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    m->raw.send(sFrame(m->nr));  // opens the window for one frame
    got.push_back(m->nextHead(false));
  }
  EXPECT_EQ(got, want);
}

// Reset process QRP 2 drops the time-tagged events that wait for the master (counted); the ones
// already on their way and everything else go out.
TEST_F(ReportingTest, ResetProcessDropsWaitingTimeTaggedEvents) {
  auto opts = options();
  opts.link.k = 1;
  opts.link.w = 1;
  start(Config().tag(1, 1, 0, "t1", "r1", "a").tag(1, 9, 1, "t1", "r1", "n").text(), opts);
  // Cached, so that the interrogation answers at once, without the platform.
  publish("t1", "r1", {{"a", 0}, {"n", 1}});
  auto m = started();
  const double before = metrics::testexposition::Current("iec104_relay_events_reset_total");
  m->send(Asdu(100, 0x01, 6, 1, {0, 0, 0, 20}));
  EXPECT_EQ(m->nextHead(false), (Head{100, 7, 1}));
  // The changes wait in the buffer for the window: a frame takes its events only when it can go.
  publish("t1", "r1", {{"a", 1}});
  publish("t1", "r1", {{"n", 5}});
  publish("t1", "r1", {{"a", 0}});
  m->send(Asdu(105, 0x01, 6, 1, {0, 0, 0, 2}));
  const std::vector<Head> want{{1, 20, 1}, {9, 20, 1}, {100, 10, 1}, {105, 7, 1}};
  std::vector<Head> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    m->raw.send(sFrame(m->nr));
    got.push_back(m->nextHead(false));
  }
  EXPECT_EQ(got, want);
  m->raw.send(sFrame(m->nr));
  m->expectQuiet();
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_events_reset_total") - before, 3);
  EXPECT_EQ(logs.Count("复位进程: 丢弃待发送的带时标事件: 公共地址=1,数量=3"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, StationFunctionsTest, ::testing::Values(Profile::Compatible, Profile::Standard),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
}  // namespace relay::service
