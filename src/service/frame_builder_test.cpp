/*
 * Runs the session's frame builders without a socket and compares what they queue, count and log
 * with values worked out by hand. Each case sets the two counters, runs one builder coroutine to
 * its end on a private io_context and takes back the frame it queued, or nothing when the builder
 * refused. The tests cover exact octets, frames filled to their limit, refusals that must leave
 * the counters as they were, and a round trip through the decoder. The fixture's link and log
 * capture are shared by the cases of a test, so state left by one case reaches the next unless it
 * is reset or taken.
 */
#include "service/compatible_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "service/test_support.h"

namespace relay::service {
namespace {

using namespace relay::iec104;  // the protocol's limits, codes and decoder

using models::ControlConfirm;
using models::DeviceFloatValueItem;
using testing::hex;
using testing::LogCapture;
using testing::LogLine;
using Items = std::vector<DeviceFloatValueItem>;

// A session without a socket: builders run on a private io_context and their frames are read
// back from the send queue.
class BuilderTest : public ::testing::Test {
 protected:
  // Runs one builder to completion and returns the frame it queued, if any.
  std::optional<Frame> run(std::function<asio::awaitable<void>(CompatibleLink&)> op) {
    // Set only on normal completion. An exception from the builder is rethrown in the completion
    // handler instead, so it leaves through io.run() and fails the test.
    bool done = false;
    asio::co_spawn(io, op(client), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Without the restart only the first builder of a test would execute.
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    return bench.takeQueued();
  }

  // Declared before the bench, which takes its executor, so the context is built first and
  // destroyed last.
  asio::io_context io;
  testing::CompatibleBench bench{io.get_executor()};
  CompatibleLink& client = bench.link;
  LogCapture log;
};

// Uses the same "% X" form as the builders' log texts, so one expected string serves both the
// frame and its log line.
std::string spaced(const Frame& f) { return Format("% X", f); }

// Point numbers run from 0 to n - 1 and share one value; n = 0 gives an empty list.
Items numbered(std::size_t n, double value) {
  Items items;
  for (std::size_t i = 0; i < n; ++i) items.push_back({static_cast<int64_t>(i), value});
  return items;
}

// One accepted frame. The receive counter comes before the send counter here, the reverse of their
// order in an I-frame.
struct BuildCase {
  std::string name;
  int16_t rsn, ssn;  // before the builder's own step
  std::function<asio::awaitable<void>(CompatibleLink&)> op;
  std::string frame;
  std::string logText;  // the info line's text before the frame
  int16_t rsnAfter, ssnAfter;
};

// Expected on the wire as qualifier 0x82: the command type 1 becomes the top bit 0x80 and the
// control type 2 fills the low two bits.
const ControlConfirm kSelectClose{0, 1, 2};
// Seven octets that must come back unchanged. With the 13 octets before them the body is 20, hence
// the length octet 14 in the expected frame.
const std::vector<uint8_t> kTime = hex("10 27 1E 08 0F 06 18");

// A counter is stepped first and the new value is sent, shifted left by one bit. An S frame with
// rsn 4 steps to 5 and carries 0A 00; 32766 steps to 32767 and carries FE FF; 32767 wraps to 0.
// Confirmations step rsn, data and end frames step ssn, and U frames step neither.
TEST_F(BuilderTest, FramesMatchHandComputedOctets) {
  // Point 0 goes out at 0x6201, low octet first: 01 62 00.
  const Items twoPoints = {{0, 1.0}, {1, 0.0}};
  // The fraction is cut off, not rounded: 1234.7 becomes 1234, which is 0x04D2 and goes out as D2
  // 04.
  const Items oneValue = {{5, 1234.7}};
  // Totals go out as a sequence: 82 is the sequence bit plus a count of 2, and only the first
  // address, 0x6204, is sent. 1.5 is 0x3FC00000 in single precision.
  const Items totals = {{3, 1.5}, {4, 2.0}};
  // Values are truncated towards zero before the range is judged, so 1.9 gives 01 and -0.5 gives
  // 00, while a full -1 is refused in the later test.
  const Items truncated = {{2, 1.9}, {3, 255.0}, {4, -0.5}};
  // 1e39 is beyond single precision and becomes infinity, 0x7F800000; -0.0 keeps its sign bit,
  // 0x80000000. Point 9 does not follow 7, yet only the address of 7 is on the wire.
  const Items oddTotals = {{7, 1e39}, {9, -0.0}};
  // An empty list is still a frame: it has a count of 0, takes a sequence number and is logged
  // like the others.
  const std::vector<BuildCase> cases = {
      {"U STARTDT con", 3, 4, [](CompatibleLink& c) { return c.sendUFrame(startDtCon); }, "68 04 0B 00 00 00",
       "发送启动U帧", 3, 4},
      {"U TESTFR con", 0, 0, [](CompatibleLink& c) { return c.sendUFrame(testFrCon); }, "68 04 83 00 00 00",
       "发送启动U帧", 0, 0},
      {"S", 4, 9, [](CompatibleLink& c) { return c.sendSFrame(); }, "68 04 01 00 0A 00", "发送启动S帧", 5, 9},
      {"S wraps", 32767, 0, [](CompatibleLink& c) { return c.sendSFrame(); }, "68 04 01 00 00 00", "发送启动S帧", 0, 0},
      {"S at the top", 32766, 0, [](CompatibleLink& c) { return c.sendSFrame(); }, "68 04 01 00 FE FF", "发送启动S帧",
       32767, 0},
      {"interrogation confirm", 0, 0, [](CompatibleLink& c) { return c.sendTotalCallConfirm(1); },
       "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14", "发送总召唤确认", 1, 0},
      {"single points", 1, 0, [&](CompatibleLink& c) { return c.sendSinglePointYX(1, twoPoints); },
       "68 12 02 00 02 00 01 02 14 00 01 00 01 62 00 01 02 62 00 00", "发送单点遥信数据报文", 1, 1},
      {"single points truncated", 1, 0, [&](CompatibleLink& c) { return c.sendSinglePointYX(1, truncated); },
       "68 16 02 00 02 00 01 03 14 00 01 00 03 62 00 01 04 62 00 FF 05 62 00 00", "发送单点遥信数据报文", 1, 1},
      {"single points empty", 1, 0, [](CompatibleLink& c) { return c.sendSinglePointYX(1, {}); },
       "68 0A 02 00 02 00 01 00 14 00 01 00", "发送单点遥信数据报文", 1, 1},
      {"normalised", 1, 1, [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, oneValue); },
       "68 10 04 00 02 00 09 01 14 00 01 00 06 62 00 D2 04 00", "发送归一遥测数据报文", 1, 2},
      {"normalised empty", 1, 1, [](CompatibleLink& c) { return c.sendtNormalizeYC(1, {}); },
       "68 0A 04 00 02 00 09 00 14 00 01 00", "发送归一遥测数据报文", 1, 2},
      {"interrogation end", 1, 2, [](CompatibleLink& c) { return c.sendTotalCallEnd(1); },
       "68 0E 06 00 02 00 64 01 0A 00 01 00 00 00 00 14", "发送总召唤激活结束", 1, 3},
      {"counter confirm", 0, 0, [](CompatibleLink& c) { return c.sendElectricityTotalCallConfirm(0x1234); },
       "68 0E 00 00 02 00 65 01 07 00 34 12 00 00 00 41", "发送电度总召唤确认", 1, 0},
      {"integrated totals", 1, 0, [&](CompatibleLink& c) { return c.sendElectricityCumu(1, totals); },
       "68 17 02 00 02 00 0F 82 25 00 01 00 04 62 00 00 00 C0 3F 00 00 00 00 40 00", "发送不带时标的电度量数据报文", 1,
       1},
      {"integrated totals beyond single precision", 1, 0,
       [&](CompatibleLink& c) { return c.sendElectricityCumu(1, oddTotals); },
       "68 17 02 00 02 00 0F 82 25 00 01 00 08 62 00 00 00 80 7F 00 00 00 00 80 00", "发送不带时标的电度量数据报文", 1,
       1},
      {"integrated totals empty", 1, 0, [](CompatibleLink& c) { return c.sendElectricityCumu(1, {}); },
       "68 0A 02 00 02 00 0F 80 25 00 01 00", "发送不带时标的电度量数据报文", 1, 1},
      {"counter end", 1, 1, [](CompatibleLink& c) { return c.sendElectricityTotalCallEnd(0xFFFF); },
       "68 0E 04 00 02 00 65 01 0A 00 FF FF 00 00 00 41", "发送电度总召唤结束", 1, 2},
      {"clock sync confirm", 0, 0, [&](CompatibleLink& c) { return c.sendTimeSyncConfirm(1, kTime); },
       "68 14 00 00 02 00 67 01 07 00 01 00 00 00 00 10 27 1E 08 0F 06 18", "发送对时报文确认", 1, 0},
      {"clock sync confirm, short time", 0, 0, [](CompatibleLink& c) { return c.sendTimeSyncConfirm(1, {}); },
       "68 0D 00 00 02 00 67 01 07 00 01 00 00 00 00", "发送对时报文确认", 1, 0},
      {"command confirm", 0, 0, [](CompatibleLink& c) { return c.sendControlConfirmResp(1, kSelectClose); },
       "68 0E 00 00 02 00 2E 01 07 00 01 00 01 60 00 82", "发送双点遥控选择/执行报文", 1, 0},
      {"command confirm, execute open", 7, 3,
       [](CompatibleLink& c) {
         // Address 10 + 0x6001 = 0x600B goes out as 0B 60. The receive counter steps from 7 to 8,
         // sent as 10 00, and the send counter 3 is sent unstepped as 06 00.
         return c.sendControlConfirmResp(2, {10, 0, 1});
       },
       "68 0E 06 00 10 00 2E 01 07 00 02 00 0B 60 00 01", "发送双点遥控选择/执行报文", 8, 3},
      {"command confirm, qualifier bits dropped", 0, 0,
       [](CompatibleLink& c) {
         // Only the lowest bit of 5 and the low two bits of 7 survive: 0x80 + 3 = 0x83.
         return c.sendControlConfirmResp(1, {0, 5, 7});
       },
       "68 0E 00 00 02 00 2E 01 07 00 01 00 01 60 00 83", "发送双点遥控选择/执行报文", 1, 0},
      {"command confirm below the base", 0, 0,
       [](CompatibleLink& c) {
         // 65535 + 0x6001 wraps modulo 65536 to 0x6000, one below the base, and is accepted.
         return c.sendControlConfirmResp(1, {65535, 0, 2});
       },
       "68 0E 00 00 02 00 2E 01 07 00 01 00 00 60 00 02", "发送双点遥控选择/执行报文", 1, 0},
      {"command cancel", 0, 0, [](CompatibleLink& c) { return c.sendControlCancelResp(1, kSelectClose); },
       "68 0E 00 00 02 00 2E 01 09 00 01 00 01 60 00 82", "发送双点遥控撤销报文", 1, 0},
  };
  // With log.frames off: the same frames and counters, no line.
  struct FrameLinesRestored {
    // The switch is global to the logger. A destructor puts it back even when an ASSERT leaves the
    // test early, so later tests still get their frame lines.
    ~FrameLinesRestored() { logger::SetFrameLines(true); }
  } restore;
  for (const bool lines : {true, false}) {
    logger::SetFrameLines(lines);
    for (const auto& c : cases) {
      // The cases share one link, so each must set its own starting counters.
      client.setCounters(c.rsn, c.ssn);
      auto got = run(c.op);
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(spaced(*got), c.frame) << c.name;
      EXPECT_EQ(client.counters().rsn, c.rsnAfter) << c.name;
      EXPECT_EQ(client.counters().ssn, c.ssnAfter) << c.name;
      // The whole list is compared, so an extra line fails the case as surely as a missing one.
      const auto expected =
          lines ? std::vector<LogLine>{{"INFO", c.logText + ": [" + c.frame + "]"}} : std::vector<LogLine>{};
      EXPECT_EQ(log.take(), expected) << c.name << (lines ? "" : " (log.frames off)");
    }
  }
}

// Bodies at the limits: 10 + 4 * 60 = 250, 10 + 6 * 40 = 250, 13 + 5 * 48 = 253 and 13 + 240 =
// 253. One more item would give 254, 256, 258 and 254, each over the 253 allowed.
TEST_F(BuilderTest, FullFramesStayWithinTheLimit) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(CompatibleLink&)> op;
    // Octets after the start and length octets, which is also what the length octet must say.
    std::size_t body;
  };
  const Items points = numbered(kMaxSinglePoints, 1);
  // 65535 is the largest number the two value octets hold.
  const Items values = numbered(kMaxNormalizedValues, 65535);
  const Items totals = numbered(kMaxIntegratedTotals, 4294967295.0);
  const std::vector<uint8_t> time(kMaxTimeOctets, 0x11);
  const std::vector<Case> cases = {
      {"60 single points", [&](CompatibleLink& c) { return c.sendSinglePointYX(1, points); }, 250},
      {"40 normalised values", [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, values); }, 250},
      {"48 integrated totals", [&](CompatibleLink& c) { return c.sendElectricityCumu(1, totals); }, 253},
      {"240 time octets", [&](CompatibleLink& c) { return c.sendTimeSyncConfirm(1, time); }, 253},
  };
  for (const auto& c : cases) {
    auto got = run(c.op);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), c.body + 2) << c.name;
    EXPECT_EQ((*got)[1], c.body) << c.name;
    EXPECT_LE(c.body, kMaxApduBody);
  }
}

// A refused frame must queue nothing and leave both counters as they were. The cases that start at
// 32767 matter most: the step has already wrapped the counter to 0, and taking one off again would
// give -1 instead of 32767.
TEST_F(BuilderTest, RefusedFramesRestoreCountersAndLogPerTable) {
  struct Case {
    std::string name;
    // Expected both before and after the call.
    int16_t rsn, ssn;
    std::function<asio::awaitable<void>(CompatibleLink&)> op;
    std::vector<LogLine> lines;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first item is valid; one bad item refuses the whole frame.
  const Items minusOne = {{0, 1}, {1, -1}};
  const Items too256 = {{0, 256}};
  const Items nanPoint = {{0, nan}};
  const Items hugePoint = {{0, 1e300}};
  // The base 0x6201 is 25089, so 40447 lands on 65536, one past the 16-bit range, and -25090 below
  // lands on -1.
  const Items addrHigh = {{40447, 1}};
  const Items addrLow = {{-25090, 1}};
  const Items addrEdge = {{40446, 1}, {-25089, 0}};  // the last and first valid addresses
  // Adding the base wraps the 64-bit sum to -9223372036854750720. The log line quotes that sum as
  // the rejected number but still names the original point number.
  const Items wrapsAround = {{std::numeric_limits<int64_t>::max(), 1}};
  const Items tooLargeYC = {{1, 65536}};
  const Items negativeYC = {{1, -1}};
  const Items totalsBadFirst = {{40447, 1}};
  const Items points61 = numbered(kMaxSinglePoints + 1, 1);
  const Items values41 = numbered(kMaxNormalizedValues + 1, 1);
  const Items totals49 = numbered(kMaxIntegratedTotals + 1, 1);
  const std::vector<uint8_t> time241(kMaxTimeOctets + 1, 0);
  const std::string uint8Fail = "modbus:写入类型转换失败:";
  // An empty list of lines means a silent refusal: a bad address in a normalised frame or a
  // command reply has no log text, but the counters must still be restored.
  const std::vector<Case> cases = {
      {"single point -1",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, minusOne); },
       {{"ERROR", "单点遥信 value转换错误:-1,modbus:写入类型转换失败:-1到UInt8"}}},
      {"single point 256",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, too256); },
       {{"ERROR", "单点遥信 value转换错误:256,modbus:写入类型转换失败:256到UInt8"}}},
      {"single point NaN",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, nanPoint); },
       {{"ERROR", "单点遥信 value转换错误:NaN,modbus:写入类型转换失败:NaN到UInt8"}}},
      {"single point 1e300",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, hugePoint); },
       {{"ERROR", "单点遥信 value转换错误:1e+300,modbus:写入类型转换失败:1e+300到UInt8"}}},
      {"single point address too high",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, addrHigh); },
       {{"ERROR", "单点遥信 PointNo转换错误:40447,modbus:写入类型转换失败:65536到UInt16LE"}}},
      {"single point address negative",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, addrLow); },
       {{"ERROR", "单点遥信 PointNo转换错误:-25090,modbus:写入类型转换失败:-1到UInt16LE"}}},
      {"single point address wraps",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, wrapsAround); },
       {{"ERROR",
         "单点遥信 PointNo转换错误:9223372036854775807,modbus:写入类型转换失败:-9223372036854750720到UInt16LE"}}},
      {"61 single points",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, points61); },
       {{"ERROR", "单点遥信 数据个数超出单帧上限:61>60"}}},
      {"single point at wrap",
       2,
       32767,
       [&](CompatibleLink& c) { return c.sendSinglePointYX(1, too256); },
       {{"ERROR", "单点遥信 value转换错误:256,modbus:写入类型转换失败:256到UInt8"}}},
      {"normalised 65536",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, tooLargeYC); },
       {{"ERROR", "归一遥测 value转换错误:65536,modbus:写入类型转换失败:65536到UInt16LE"}}},
      {"normalised -1",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, negativeYC); },
       {{"ERROR", "归一遥测 value转换错误:-1,modbus:写入类型转换失败:-1到UInt16LE"}}},
      {"normalised address", 2, 5, [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, addrHigh); }, {}},
      {"41 normalised values",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendtNormalizeYC(1, values41); },
       {{"ERROR", "归一遥测 数据个数超出单帧上限:41>40"}}},
      {"totals first address",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendElectricityCumu(1, totalsBadFirst); },
       {{"ERROR", "不带时标的电度量 PointNo转换错误:40447,modbus:写入类型转换失败:65536到UInt16LE"}}},
      {"49 totals",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendElectricityCumu(1, totals49); },
       {{"ERROR", "不带时标的电度量 数据个数超出单帧上限:49>48"}}},
      {"241 time octets",
       2,
       5,
       [&](CompatibleLink& c) { return c.sendTimeSyncConfirm(1, time241); },
       {{"ERROR", "对时报文 时标长度超出单帧上限:241>240"}}},
      {"command address",
       2,
       5,
       [](CompatibleLink& c) {
         // Command points are accepted from 0 to 65535 only, so 70000 is refused.
         return c.sendControlConfirmResp(1, {70000, 0, 1});
       },
       {}},
      {"cancel address",
       32767,
       5,
       [](CompatibleLink& c) {
         // -24578 + 0x6001 = -1. The receive counter starts at 32767, so this also covers undoing
         // its wrap.
         return c.sendControlCancelResp(1, {-24578, 0, 1});
       },
       {}},
  };
  for (const auto& c : cases) {
    client.setCounters(c.rsn, c.ssn);
    auto got = run(c.op);
    // The message after << is evaluated only when the check fails, that is when a frame exists, so
    // *got never reads an empty optional.
    EXPECT_FALSE(got.has_value()) << c.name << ": " << spaced(*got);
    EXPECT_EQ(client.counters().rsn, c.rsn) << c.name;
    EXPECT_EQ(client.counters().ssn, c.ssn) << c.name;
    EXPECT_EQ(log.take(), c.lines) << c.name;
  }
  // The valid extremes of the address range go through.
  client.setCounters(0, 0);
  // 40446 maps to 0xFFFF and -25089 to 0, the two ends of the address field.
  auto edge = run([&](CompatibleLink& c) { return c.sendSinglePointYX(1, addrEdge); });
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(spaced(*edge), "68 12 02 00 00 00 01 02 14 00 01 00 FF FF 00 01 00 00 00 00");
  // Only the first address of a sequence is on the wire: a bad later one does not matter.
  const Items laterBad = {{3, 1}, {99999, 2}};
  // 99999 + 25089 = 125088 would not fit 16 bits, but the receiver counts later addresses up from
  // the first one.
  auto seq = run([&](CompatibleLink& c) { return c.sendElectricityCumu(1, laterBad); });
  ASSERT_TRUE(seq.has_value());
}

// What the builders send decodes back to what they were given.
TEST_F(BuilderTest, FramesRoundTripThroughTheDecoder) {
  const Items points = {{0, 1}, {7, 0}, {40446, 1}};
  // The decoder can only return what was sent, so 1234.9 is expected back as 1234.
  const Items values = {{1, 0}, {2, 65535}, {9, 1234.9}};
  // The decoder hands totals back as their raw 32 bits, not as a float: 1.5 is expected as
  // 0x3FC00000 and 123456 as 0x47F12000.
  const Items totals = {{3, 1.5}, {4, 123456}, {5, 0}};
  struct Case {
    std::function<asio::awaitable<void>(CompatibleLink&)> op;
    uint8_t type;
    uint16_t cause;
    bool sequence;
    std::vector<std::pair<uint32_t, double>> objects;  // address, value
  };
  // The addresses of the totals, 0x6204 to 0x6206, are rebuilt by the decoder from the first. The
  // command reply is expected at address 0 because its point is reported in PointNo, checked
  // further down.
  const std::vector<Case> cases = {
      {[&](CompatibleLink& c) { return c.sendSinglePointYX(9, points); },
       1,
       20,
       false,
       {{0x6201, 1}, {0x6208, 0}, {0xFFFF, 1}}},
      {[&](CompatibleLink& c) { return c.sendtNormalizeYC(9, values); },
       9,
       20,
       false,
       {{0x6202, 0}, {0x6203, 65535}, {0x620A, 1234}}},
      {[&](CompatibleLink& c) { return c.sendElectricityCumu(9, totals); },
       15,
       37,
       true,
       {{0x6204, 0x3FC00000}, {0x6205, 0x47F12000}, {0x6206, 0}}},
      {[](CompatibleLink& c) { return c.sendTotalCallConfirm(9); }, 100, 7, false, {{0, 0}}},
      {[](CompatibleLink& c) { return c.sendTotalCallEnd(9); }, 100, 10, false, {{0, 0}}},
      {[](CompatibleLink& c) { return c.sendElectricityTotalCallConfirm(9); }, 101, 7, false, {{0, 0}}},
      {[](CompatibleLink& c) { return c.sendElectricityTotalCallEnd(9); }, 101, 10, false, {{0, 0}}},
      {[](CompatibleLink& c) { return c.sendTimeSyncConfirm(9, kTime); }, 103, 7, false, {{0, 0}}},
      {[](CompatibleLink& c) { return c.sendControlCancelResp(9, kSelectClose); }, 46, 9, false, {{0, 0}}},
  };
  // The counters start far apart so that swapped sequence numbers would show. They are not reset
  // between cases and run on from frame to frame.
  client.setCounters(100, 200);
  for (const auto& c : cases) {
    auto got = run(c.op);
    ASSERT_TRUE(got.has_value());
    APDU apdu;
    // The parser takes the body without the start and length octets, and a result that tests false
    // means success.
    ASSERT_FALSE(apdu.parseAPDU(std::span(*got).subspan(2))) << spaced(*got);
    EXPECT_EQ(apdu.CtrType, kIFormat);
    // The counters are read after the run because the builder steps before it numbers: the first
    // case carries ssn 201 and rsn 100.
    EXPECT_EQ(std::get<IFrame>(apdu.CtrFrame), (IFrame{client.counters().ssn, client.counters().rsn}));
    EXPECT_EQ(apdu.ASDU.TypeID, c.type);
    EXPECT_EQ(apdu.ASDU.Cause, c.cause);
    EXPECT_EQ(apdu.ASDU.Sequence, c.sequence);
    EXPECT_EQ(apdu.ASDU.PublicAddress, 9);
    // Must stop the test on a mismatch, since the loop below indexes Signals by the expected
    // count.
    ASSERT_EQ(apdu.Signals.size(), c.objects.size());
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
      EXPECT_EQ(apdu.Signals[i].Address, c.objects[i].first) << spaced(*got);
      EXPECT_EQ(apdu.Signals[i].Value, c.objects[i].second) << spaced(*got);
    }
    if (c.type == 103) {
      EXPECT_EQ(apdu.ASDU.TsByte, kTime);
    }
    if (c.type == 46) {
      // The command address 0x6001 decodes back to point 0, which shows that the reply's address
      // mapping is the inverse of the decoder's.
      EXPECT_EQ(apdu.Signals[0].PointNo, kSelectClose.PointNo);
      EXPECT_EQ(apdu.Signals[0].CommandType, kSelectClose.CommandType);
      EXPECT_EQ(apdu.Signals[0].ControlType, kSelectClose.ControlType);
    }
  }
  // Discards the lines logged by these runs; their text is checked in the first test.
  log.take();
}

}  // namespace
}  // namespace relay::service
