// Commands of every type over TCP against the station with a platform stand-in: what reaches the
// platform, what a master is answered, and every rule that keeps an execute from the platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "iec104/elements.h"
#include "json/json.h"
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

constexpr uint8_t kNegative = 0x40;
constexpr uint8_t kTest = 0x80;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes cp56(int64_t unixMillis) {
  Bytes b;
  iec104::putCP56Time2a(b, iec104::cp56FromUnixMillis(unixMillis));
  return b;
}

// The object of a command: the address of command point `point`, the element, a time tag.
Bytes object(uint16_t point, const Bytes& element, const Bytes& tag = {}) {
  const uint16_t ioa = static_cast<uint16_t>(point + 0x6001);
  Bytes o{static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8), 0};
  o.insert(o.end(), element.begin(), element.end());
  o.insert(o.end(), tag.begin(), tag.end());
  return o;
}

Bytes command(uint8_t type, uint16_t point, const Bytes& element, uint8_t cause = 6, const Bytes& tag = {}) {
  return Asdu(type, 0x01, cause, 1, object(point, element, tag));
}

Bytes f32(float v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A master that numbers its I-frames and, in the standard profile, starts the link (reading the
// end of initialisation of `commons`) and acknowledges every I-frame it reads.
class Master {
 public:
  Master(uint16_t port, bool standard, const std::vector<uint16_t>& commons) : raw_(port), standard_(standard) {
    if (standard_) {
      nr_ = raw_.startDataTransfer(commons);
      acknowledge();
    }
  }
  void send(const Bytes& asdu) { raw_.send(RawMaster::IFrame(ns_++, nr_, asdu)); }
  // The next I-frame.
  Frame read() {
    while (true) {
      Frame f = Frame::Parse(raw_.readFrame());
      if (!f.isI) continue;
      ++nr_;
      if (standard_) acknowledge();
      return f;
    }
  }
  void close() { raw_.close(); }

 private:
  void acknowledge() {
    raw_.send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr_ << 1) & 0xFF), static_cast<uint8_t>(nr_ >> 7)});
  }
  RawMaster raw_;
  bool standard_;
  uint16_t ns_ = 0, nr_ = 0;
};

// Command points of common address 1: one of each type, and two that require a select.
std::string document(const std::string& profile) {
  return Config()
      .profile(profile)
      .command(1, 0, "t1", "r1", "single", 45)
      .command(1, 1, "t1", "r1", "double", 46)
      .command(1, 2, "t1", "r1", "step", 47)
      .command(1, 3, "t1", "r1", "setNormalised", 48)
      .commandOption(1, "scale", 1000)
      .command(1, 4, "t1", "r1", "setScaled", 49)
      .command(1, 5, "t1", "r1", "setFloat", 50)
      .command(1, 6, "t1", "r1", "bits", 51)
      .command(1, 7, "t1", "r1", "guarded", 46)
      .commandOption(1, "select", "required")
      .command(1, 8, "t1", "r1", "guardedSet", 48)
      .commandOption(1, "select", "required")
      .text();
}

class CommandTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool standard() const { return std::string(GetParam()) == "standard"; }
  void start(ServerOptions opts = {}, const std::string& doc = "") {
    const std::string text = doc.empty() ? document(GetParam()) : doc;
    commons_ = testsupport::CommonAddresses(text);
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, text);
    ASSERT_FALSE(err) << err.text();
  }
  std::unique_ptr<Master> connect() { return std::make_unique<Master>(server->ListenPort(), standard(), commons_); }
  std::vector<uint16_t> commons_;  // of the document started last

  // The answer to `asdu`: its type, the cause octet (T, P/N, cause) and the object echoed.
  static void expectAnswer(const Frame& f, const Bytes& asdu, uint8_t causeOctet) {
    EXPECT_EQ(f.type, asdu[0]);
    EXPECT_EQ(f.cause & 0xFF, causeOctet) << "cause octet";
    EXPECT_EQ(f.count(), 1);
    EXPECT_EQ(HexOf(f.objects), HexOf(Bytes(asdu.begin() + 6, asdu.end())));
  }
  // Sends an execute that the platform takes: ACT CON, and ACT TERM in the standard profile.
  void executed(Master& m, const Bytes& asdu, uint8_t t = 0) {
    m.send(asdu);
    expectAnswer(m.read(), asdu, t | 7);
    if (standard()) expectAnswer(m.read(), asdu, t | 10);
  }
  json::Value lastCommand() {
    auto cmds = api->commands();
    if (cmds.empty()) return nullptr;
    return json::Value::parse(std::get<2>(cmds.back()));
  }

  fixtures::LogCapture logs;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
};

// Each type, plain and time-tagged, executed directly and after a select: the platform gets
// the point's command with the codes and value of the type and the master's address.
TEST_P(CommandTest, EveryTypeReachesThePlatformWithItsRecord) {
  start();
  auto m = connect();
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t point;
    Bytes element;  // execute form (S/E clear)
    const char* params;
    const char* commandName;
  };
  const Case cases[] = {
      {"single on", 45, 0, {0x01}, R"({"controlType":1})", "single"},
      {"single off", 45, 0, {0x00}, R"({"controlType":0})", "single"},
      {"double on", 46, 1, {0x02}, R"({"controlType":2})", "double"},
      {"double off", 46, 1, {0x01}, R"({"controlType":1})", "double"},
      {"step lower", 47, 2, {0x01}, R"({"controlType":1})", "step"},
      {"step higher", 47, 2, {0x02}, R"({"controlType":2})", "step"},
      {"normalised full scale", 48, 3, {0xFF, 0x7F, 0x00}, R"({"controlType":0,"value":1000.0})", "setNormalised"},
      {"normalised negative", 48, 3, {0x01, 0x80, 0x00}, R"({"controlType":0,"value":-1000.0})", "setNormalised"},
      {"scaled", 49, 4, {0xFB, 0xFF, 0x00}, R"({"controlType":0,"value":-5})", "setScaled"},
      {"float", 50, 5, f32(0.1f), R"({"controlType":0,"value":0.1})", "setFloat"},
      {"bitstring", 51, 6, {0xEF, 0xBE, 0xAD, 0xDE}, R"({"controlType":0,"value":3735928559})", "bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes element = c.element;
    if (c.type == 50) element.push_back(0x00);  // QOS
    for (const bool tagged : {false, true}) {
      SCOPED_TRACE(tagged ? "time-tagged" : "plain");
      const uint8_t type = tagged ? static_cast<uint8_t>(c.type + 13) : c.type;
      const Bytes tag = tagged ? cp56(nowMillis()) : Bytes{};
      const std::size_t before = api->commands().size();
      executed(*m, command(type, c.point, element, 6, tag));
      ASSERT_EQ(api->commands().size(), before + 1);
      const json::Value sent = lastCommand();
      EXPECT_EQ(sent["name"], c.commandName);
      EXPECT_EQ(sent["table"], "t1");
      EXPECT_EQ(sent["tableData"], "r1");
      EXPECT_EQ(sent["params"], json::Value::parse(c.params));
      EXPECT_EQ(sent["authorizers"], json::Value::parse(R"(["127.0.0.1"])"));

      if (c.type == 51) continue;  // always a direct command
      Bytes selectElement = element;
      selectElement.back() |= 0x80;  // S/E: the last octet of every element with one
      const Bytes select = command(type, c.point, selectElement, 6, tagged ? cp56(nowMillis()) : Bytes{});
      m->send(select);
      expectAnswer(m->read(), select, 7);
      EXPECT_EQ(api->commands().size(), before + 1) << "a select operates nothing";
      executed(*m, command(type, c.point, element, 6, tagged ? cp56(nowMillis()) : Bytes{}));
      EXPECT_EQ(api->commands().size(), before + 2);
      EXPECT_EQ(lastCommand()["params"], json::Value::parse(c.params));
    }
  }
}

// Every command the rules refuse is answered negatively and nothing reaches the platform.
TEST_P(CommandTest, RefusedCommandsNeverReachThePlatform) {
  ServerOptions opts;
  opts.selectTimeout = 300ms;
  start(opts);
  auto m = connect();
  auto other = connect();
  const Bytes time = cp56(nowMillis());
  auto tagAt = [](int64_t offsetMillis) { return cp56(nowMillis() + offsetMillis); };
  Bytes invalidTag = time;
  invalidTag[2] |= 0x80;  // IV
  Bytes month13 = time;
  month13[5] = 13;
  Bytes february30 = time;
  february30[4] = 30;
  february30[5] = 2;

  struct Step {
    const char* name;
    Master* who;
    Bytes asdu;
    uint8_t answer;  // the cause octet of the confirmation
  };
  const uint8_t conNeg = kNegative | 7, deactNeg = kNegative | 9;
  const uint8_t cancelWithoutSelection = standard() ? deactNeg : 9;  // compatible: as it always was
  Master* a = m.get();
  Master* b = other.get();
  std::vector<Step> steps = {
      {"execute of a required point without select", a, command(46, 7, {0x02}), conNeg},
      {"select", a, command(46, 7, {0x82}), 7},
      {"execute of another value", a, command(46, 7, {0x01}), conNeg},
      {"the refused execute ended the selection", a, command(46, 7, {0x02}), conNeg},
      {"select again", a, command(46, 7, {0x82}), 7},
      {"execute of another required point", a, command(48, 8, {0x00, 0x10, 0x00}), conNeg},
      {"a second master's select", b, command(46, 7, {0x82}), conNeg},
      {"a second master's execute", b, command(46, 7, {0x02}), conNeg},
      {"a second master's cancel", b, command(46, 7, {0x82}, 8), deactNeg},
      {"cancel", a, command(46, 7, {0x82}, 8), 9},
      {"execute after the cancel", a, command(46, 7, {0x02}), conNeg},
      {"time-tagged select", a, command(59, 7, {0x82}, 6, time), 7},
      {"plain execute of a time-tagged select", a, command(46, 7, {0x02}), conNeg},
      {"select by a test command", a, Asdu(46, 0x01, kTest | 6, 1, object(7, {0x82})), kTest | 7},
      {"real execute of a test selection", a, command(46, 7, {0x02}), conNeg},
      {"time tag a minute old", a, command(59, 1, {0x02}, 6, tagAt(-60'000)), conNeg},
      {"time tag a minute ahead", a, command(59, 1, {0x02}, 6, tagAt(60'000)), conNeg},
      {"time tag invalid", a, command(59, 1, {0x02}, 6, invalidTag), conNeg},
      {"time tag month 13", a, command(59, 1, {0x02}, 6, month13), conNeg},
      {"time tag 30 February", a, command(59, 1, {0x02}, 6, february30), conNeg},
      {"cancel without a selection", a, command(46, 1, {0x82}, 8), cancelWithoutSelection},
      {"reserved qualifier", a, command(45, 0, {0x11}), conNeg},
      {"double command state 0", a, command(46, 1, {0x00}), conNeg},
      {"double command state 3", a, command(46, 1, {0x03}), conNeg},
      {"regulating step state 3", a, command(47, 2, {0x03}), conNeg},
      {"single command reserved bit", a, command(45, 0, {0x03}), conNeg},
      {"float not a number", a,
       command(50, 5,
               [] {
                 Bytes e = f32(std::numeric_limits<float>::quiet_NaN());
                 e.push_back(0);
                 return e;
               }()),
       conNeg},
      {"single command at a double command point", a, command(45, 1, {0x01}), kNegative | 47},
      {"set-point cut short", a, Asdu(48, 0x01, 6, 1, object(3, {0x00, 0x10})), conNeg},
      {"test execute", a, Asdu(46, 0x01, kTest | 6, 1, object(1, {0x02})), kTest | 7},
      {"test set-point", a, Asdu(50, 0x01, kTest | 6, 1, object(5, {0, 0, 0x80, 0x3F, 0})), kTest | 7},
  };
  // A short pulse: the compatible profile has never served one (the standard one passes it on).
  if (!standard()) steps.push_back({"short pulse", a, command(45, 0, {0x05}), conNeg});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.who->send(s.asdu);
    const Frame f = s.who->read();
    EXPECT_EQ(f.cause & 0xFF, s.answer);
    // A test execute is terminated as any executed command.
    if (standard() && s.answer == (kTest | 7) && (s.asdu.back() & 0x80) == 0) {
      EXPECT_EQ(s.who->read().cause & 0xFF, kTest | 10);
    }
  }
  EXPECT_TRUE(api->commands().empty()) << std::get<2>(api->commands().front());

  // A selection that has timed out is no selection.
  a->send(command(46, 7, {0x82}));
  EXPECT_EQ(a->read().cause & 0xFF, 7);
  std::this_thread::sleep_for(600ms);
  a->send(command(46, 7, {0x02}));
  EXPECT_EQ(a->read().cause & 0xFF, conNeg) << "expired selection";
  EXPECT_TRUE(api->commands().empty());
}

// Qualifiers of pulse and persistence: passed on in the standard profile, refused in the
// compatible one; a set-point's QL likewise.
TEST_P(CommandTest, QualifiersReachThePlatformInTheStandardProfileOnly) {
  start();
  auto m = connect();
  struct Case {
    Bytes asdu;
    int qualifier;
  };
  const Case cases[] = {
      {command(45, 0, {0x01 | (1 << 2)}), 1},
      {command(46, 1, {0x02 | (2 << 2)}), 2},
      {command(47, 2, {0x01 | (3 << 2)}), 3},
      {command(49, 4, {0x07, 0x00, 0x05}), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexOf(c.asdu));
    if (!standard()) {
      m->send(c.asdu);
      expectAnswer(m->read(), c.asdu, kNegative | 7);
      continue;
    }
    executed(*m, c.asdu);
    EXPECT_EQ(lastCommand()["params"]["qualifier"], c.qualifier);
  }
  if (!standard()) {
    EXPECT_TRUE(api->commands().empty());
  }
}

// The activation termination follows an accepted execute only; a refused one gets the negative
// confirmation and nothing after it.
TEST_P(CommandTest, TerminationOnlyAfterThePlatformAccepted) {
  start();
  auto m = connect();
  api->failCommand(errs::New("响应不成功, denied"));
  const Bytes execute = command(49, 4, {0x10, 0x00, 0x00});
  m->send(execute);
  expectAnswer(m->read(), execute, kNegative | 7);
  const Bytes sync = Asdu(0x67, 0x01, 6, 1, Hex("00 00 00 10 27 1E 08 0F 06 18"));
  m->send(sync);
  EXPECT_EQ(m->read().type, 0x67) << "no termination of the refused command";
  EXPECT_TRUE(logs.WaitCount("身份=127.0.0.1, 结果=失败", 1, 5s));
  api->failCommand({});
  executed(*m, execute);
  EXPECT_EQ(logs.Count("遥控执行结果: 公共地址=1, 点号=4, 类型=49, 身份=127.0.0.1, 结果=成功"), 1u);
}

// A selection belongs to its connection: another master cannot use or take it, and it ends with
// the connection.
TEST_P(CommandTest, SelectionsBelongToTheirConnection) {
  start();
  auto a = connect();
  auto b = connect();
  const Bytes select = command(46, 7, {0x82});
  a->send(select);
  EXPECT_EQ(a->read().cause & 0xFF, 7);
  b->send(select);
  EXPECT_EQ(b->read().cause & 0xFF, kNegative | 7);
  executed(*a, command(46, 7, {0x82 & 0x7F}));
  EXPECT_EQ(api->commands().size(), 1u);

  a->send(select);
  EXPECT_EQ(a->read().cause & 0xFF, 7);
  a->close();
  // Once the first master's session is gone its selection is too.
  bool selected = false;
  for (int i = 0; i < 50 && !selected; ++i) {
    b->send(select);
    selected = (b->read().cause & 0xFF) == 7;
    if (!selected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(selected);
  executed(*b, command(46, 7, {0x02}));
  EXPECT_EQ(api->commands().size(), 2u);
}

// A master outside iec104.commandAllow is refused every select, execute and cancel and still
// monitors; a type no command point has is unknown (44) as it always was.
TEST_P(CommandTest, MastersOutsideTheCommandAllowListOperateNothing) {
  ServerOptions opts;
  opts.commandAllow = {"10.0.0.0/8", "cn:operator"};
  start(opts,
        Config().profile(GetParam()).command(1, 1, "t1", "r1", "double", 46).tag(1, 1, 0, "t1", "r1", "a").text());
  auto m = connect();
  for (const Bytes& asdu : {command(46, 1, {0x82}), command(46, 1, {0x02}), command(46, 1, {0x82}, 8)}) {
    m->send(asdu);
    EXPECT_EQ(m->read().cause & 0xFF, kNegative | (asdu[2] == 8 ? 9 : 7)) << HexOf(asdu);
  }
  const Bytes bitstring = command(51, 1, {1, 2, 3, 4});
  m->send(bitstring);
  EXPECT_EQ(m->read().cause & 0xFF, kNegative | 44);
  m->send(Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 0x14}));
  EXPECT_EQ(m->read().cause & 0xFF, 7) << "interrogation still served";
  EXPECT_TRUE(api->commands().empty());
  EXPECT_TRUE(logs.WaitCount("原因=主站无遥控权限,身份=127.0.0.1", 3, 5s));

  opts.commandAllow = {"127.0.0.0/8"};
  start(opts, Config().profile(GetParam()).command(1, 1, "t1", "r1", "double", 46).text());
  auto allowed = connect();
  executed(*allowed, command(46, 1, {0x02}));
  EXPECT_EQ(api->commands().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, CommandTest, ::testing::Values("compatible", "standard"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace relay::service
