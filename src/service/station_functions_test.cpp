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
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  bool standard() const { return GetParam() == Profile::Standard; }
  // A connected master, started (STARTDT con read) when the profile has data transfer.
  std::unique_ptr<RawMaster> master() {
    auto m = std::make_unique<RawMaster>(server->ListenPort());
    if (standard()) {
      m->send(kStartDtAct);
      EXPECT_EQ(HexOf(m->readFrame()), "68 04 0B 00 00 00");
    }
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

INSTANTIATE_TEST_SUITE_P(Profiles, StationFunctionsTest, ::testing::Values(Profile::Compatible, Profile::Standard),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
}  // namespace relay::service
