// The standard profile end to end: values published on the broker reach a connected master by
// themselves, wait while the master's window is closed, and turn not topical while the broker
// is away.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/stack.h"
#include "iec104/elements.h"
#include "service/testsupport/raw_master.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using service::testsupport::Bytes;
using service::testsupport::Frame;
using service::testsupport::Hex;
using service::testsupport::HexOf;
using service::testsupport::RawMaster;

constexpr uint32_t kOnR1 = 0x6201;     // single point 0: t1/r1 "on"
constexpr uint32_t kLevelR1 = 0x6203;  // normalised value 2: t1/r1 "level"

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One object of a time-tagged single point (30) or normalised value (34).
struct Object {
  uint8_t type = 0;
  uint32_t ioa = 0;
  int value = 0;
  uint8_t quality = 0;
  int64_t time = 0;
};

// The objects of single points (1, 30) and normalised values (9, 34), SQ = 0.
std::vector<Object> objectsOf(const Frame& f) {
  std::vector<Object> out;
  const bool single = f.type == 1 || f.type == 30;
  const bool tagged = f.type == 30 || f.type == 34;
  const std::size_t size = (single ? 4 : 6) + (tagged ? 7 : 0);
  if (!single && f.type != 9 && f.type != 34) return out;
  for (std::size_t i = 0; i < f.count() && (i + 1) * size <= f.objects.size(); ++i) {
    const uint8_t* p = &f.objects[i * size];
    Object o{f.type, static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16))};
    if (single) {
      o.value = p[3] & 1;
      o.quality = p[3] & 0xF0;
    } else {
      o.value = static_cast<int16_t>(p[3] | (p[4] << 8));
      o.quality = p[5];
    }
    if (tagged) o.time = iec104::unixMillisFromCP56(iec104::readCP56Time2a(std::span<const uint8_t>(p + size - 7, 7)));
    out.push_back(o);
  }
  return out;
}

// A master that acknowledges (or not) by hand, answers the station's TESTFR act and counts what
// it received. Started, it has read the end of initialisation of `commons` (the gateway's first
// start: COI 0), which its first I-frame acknowledges.
class Master {
 public:
  Master(int port, const std::vector<uint16_t>& commons) : m_(static_cast<uint16_t>(port), 3s) {
    received_ = m_.startDataTransfer(commons);
  }
  // The next I-frame; U- and S-frames are answered or skipped. Throws when none comes in time.
  Frame next() {
    while (true) {
      const Bytes raw = m_.readFrame();
      Frame f = Frame::Parse(raw);
      if (f.isI) {
        received_ = static_cast<uint16_t>((received_ + 1) & 0x7FFF);
        return f;
      }
      if (HexOf(raw) == "68 04 43 00 00 00") m_.send(Hex("68 04 83 00 00 00"));
    }
  }
  // A station interrogation of common address 1, every frame acknowledged; the values of the
  // single points and normalised values in its answer (and of anything spontaneous between).
  std::map<uint32_t, int> interrogate() {
    m_.send(RawMaster::IFrame(sent_, received_, {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0, 0, 0, 0x14}));
    sent_ = static_cast<uint16_t>((sent_ + 1) & 0x7FFF);
    std::map<uint32_t, int> values;
    while (true) {
      const Frame f = next();
      acknowledge();
      if (f.type == 100 && (f.cause & 0x3F) == 10) return values;
      for (const auto& o : objectsOf(f)) values[o.ioa] = o.value;
    }
  }
  void acknowledge() {
    m_.send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received_ << 1), static_cast<uint8_t>(received_ >> 7)});
  }
  // Reads and acknowledges I-frames until a TESTFR act is answered with nothing before it: the
  // changes that reached the cache before now have all been sent.
  void settle() {
    bool quiet = false;
    while (!quiet) {
      quiet = true;
      m_.send(Hex("68 04 43 00 00 00"));
      while (true) {
        const Bytes raw = m_.readFrame();
        if (HexOf(raw) == "68 04 83 00 00 00") break;
        if (HexOf(raw) == "68 04 43 00 00 00") m_.send(Hex("68 04 83 00 00 00"));
        if (Frame::Parse(raw).isI) {
          received_ = static_cast<uint16_t>((received_ + 1) & 0x7FFF);
          acknowledge();
          quiet = false;
        }
      }
    }
  }
  // The next frame is the answer to a TESTFR act sent now: nothing else was sent before it.
  bool quietUntilTestFrame() {
    m_.send(Hex("68 04 43 00 00 00"));
    return HexOf(m_.readFrame()) == "68 04 83 00 00 00";
  }

 private:
  RawMaster m_;
  uint16_t received_ = 0;
  uint16_t sent_ = 0;
};

class StandardProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions o;
    // A window of two frames, so that a master that does not acknowledge closes it at once.
    o.extraConfig = "iec104:\n  profile: standard\n  k: 2\n  w: 1\n  timeTags: cp56\n";
    stack = std::make_unique<Stack>(o);
  }
  std::unique_ptr<Stack> stack;
};

TEST_F(StandardProfile, PublishedValuesArriveSpontaneouslyInOrderAndTurnNotTopicalWithTheBroker) {
  Master m(stack->iecPort(), stack->commonAddresses());
  // The simulator's values are in the cache before the changes below: only those are sent by
  // themselves from here on.
  const auto deadline0 = std::chrono::steady_clock::now() + 20s;
  std::map<uint32_t, int> gi;
  while (std::chrono::steady_clock::now() < deadline0) {
    gi = m.interrogate();
    if (gi[kOnR1] == 1 && gi[kLevelR1] == 120 && gi[kLevelR1 + 1] == 340) break;
  }
  ASSERT_EQ(gi[kLevelR1 + 1], 340) << stack->GatewayLog();
  // A value that reached the cache while the interrogation ran is also on its way by itself.
  m.settle();

  // A change arrives by itself, cause 3, with the time of its message.
  const int64_t published = nowMillis();
  stack->Publish("t1", "r1", R"({"on": false, "level": 200})", published);
  std::vector<Object> got;
  for (int frames = 0; frames < 2; ++frames) {
    const Frame f = m.next();
    EXPECT_EQ(f.cause & 0x3F, 3);
    for (const auto& o : objectsOf(f)) got.push_back(o);
  }
  m.acknowledge();
  ASSERT_EQ(got.size(), 2u) << stack->GatewayLog();
  EXPECT_EQ(got[0].type, 34);  // "level" before "on": the message's fields in name order
  EXPECT_EQ(got[0].ioa, kLevelR1);
  EXPECT_EQ(got[0].value, 200);
  EXPECT_EQ(got[1].type, 30);
  EXPECT_EQ(got[1].ioa, kOnR1);
  EXPECT_EQ(got[1].value, 0);
  for (const auto& o : got) {
    EXPECT_LE(std::llabs(o.time - published), 1000) << o.ioa;
    EXPECT_EQ(o.quality, 0);
  }

  // Two frames unacknowledged close the window: what follows waits, then arrives in order.
  stack->Publish("t1", "r1", R"({"on": true})", nowMillis());
  stack->Publish("t1", "r1", R"({"on": false})", nowMillis());
  EXPECT_EQ(objectsOf(m.next()).at(0).value, 1);
  EXPECT_EQ(objectsOf(m.next()).at(0).value, 0);
  for (int v = 1; v <= 5; ++v) stack->Publish("t1", "r1", R"({"level": )" + std::to_string(v) + "}", nowMillis());
  EXPECT_TRUE(m.quietUntilTestFrame());
  m.acknowledge();
  std::vector<int> levels;
  while (levels.size() < 5) {
    const Frame f = m.next();
    m.acknowledge();
    for (const auto& o : objectsOf(f)) {
      if (o.ioa == kLevelR1) levels.push_back(o.value);
    }
  }
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 5}));

  // The broker goes away: every value turns not topical, sent so.
  stack->broker().Stop();
  bool notTopical = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!notTopical && std::chrono::steady_clock::now() < deadline) {
    try {
      const Frame f = m.next();
      m.acknowledge();
      for (const auto& o : objectsOf(f)) notTopical = notTopical || (o.ioa == kOnR1 && (o.quality & 0x40));
    } catch (const std::runtime_error&) {
      // nothing within the read's bound: the loss may not be reported yet
    }
  }
  EXPECT_TRUE(notTopical) << stack->GatewayLog();

  // Back again: fresh data clears it. Until the gateway has subscribed again a message finds no
  // subscriber, so each quiet round publishes anew.
  stack->broker().Start();
  bool fresh = false;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!fresh && std::chrono::steady_clock::now() < deadline) {
    try {
      const Frame f = m.next();
      m.acknowledge();
      for (const auto& o : objectsOf(f)) fresh = fresh || (o.ioa == kOnR1 && o.quality == 0 && o.value == 1);
    } catch (const std::runtime_error&) {
      try {
        stack->Publish("t1", "r1", R"({"on": true})", nowMillis());
      } catch (const std::runtime_error&) {
        // the broker is not listening yet
      }
    }
  }
  EXPECT_TRUE(fresh) << stack->GatewayLog();
}

}  // namespace
}  // namespace relay::e2e
