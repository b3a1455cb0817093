#include "service/spontaneous.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/addresses.h"

namespace relay::service {
namespace {

using iec104::TypeId;

Event event(uint16_t rtu, TypeId type, int64_t point) {
  Event e;
  e.rtu = rtu;
  e.type = type;
  e.item.Address = point;
  return e;
}

std::vector<int64_t> points(const std::vector<iec104::Measured>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.Address);
  return out;
}

// Runs of one common address and type leave together, at most what one frame holds, and never
// overtake an older change of another address or type.
TEST(EventBuffer, TakesRunsInOrder) {
  EventBuffer buffer(100);
  for (int64_t p : {1, 2, 3}) buffer.push(event(1, TypeId::M_SP_NA_1, p));
  buffer.push(event(2, TypeId::M_SP_NA_1, 4));
  buffer.push(event(2, TypeId::M_ME_NA_1, 5));
  buffer.push(event(1, TypeId::M_SP_NA_1, 6));

  std::vector<iec104::Measured> out;
  uint16_t rtu = 0;
  TypeId type{};
  struct Want {
    uint16_t rtu;
    TypeId type;
    std::vector<int64_t> points;
  };
  const std::vector<Want> want{{1, TypeId::M_SP_NA_1, {1, 2}},
                               {1, TypeId::M_SP_NA_1, {3}},
                               {2, TypeId::M_SP_NA_1, {4}},
                               {2, TypeId::M_ME_NA_1, {5}},
                               {1, TypeId::M_SP_NA_1, {6}}};
  for (const auto& w : want) {
    ASSERT_FALSE(buffer.empty());
    buffer.takeRun(out, rtu, type, 2);
    EXPECT_EQ(rtu, w.rtu);
    EXPECT_EQ(type, w.type);
    EXPECT_EQ(points(out), w.points);
  }
  EXPECT_TRUE(buffer.empty());
}

// A full buffer drops the oldest, one for each new change, and says how many it dropped.
TEST(EventBuffer, DropsTheOldestWhenFull) {
  EventBuffer buffer(3);
  std::size_t dropped = 0;
  for (int64_t p = 1; p <= 7; ++p) dropped += buffer.push(event(1, TypeId::M_SP_NA_1, p));
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(buffer.size(), 3u);
  std::vector<iec104::Measured> out;
  uint16_t rtu = 0;
  TypeId type{};
  buffer.takeRun(out, rtu, type, 60);
  EXPECT_EQ(points(out), (std::vector<int64_t>{5, 6, 7}));
}

// What a change of a platform value becomes for each type: the normalised value as its fraction
// of the point's full scale, out-of-range values invalid and zero, NT carried, time in UTC.
TEST(Spontaneous, EventsCarryTheStandardElement) {
  struct Case {
    int64_t type;
    double scale;
    double value;
    bool notTopical;
    double element;
    uint8_t quality;
  };
  const std::vector<Case> cases{
      {1, 32767, 1, false, 1, 0},
      {1, 32767, 2, false, 0, iec104::kQualityInvalid},
      {3, 32767, 2, true, 2, iec104::kQualityNotTopical},
      {9, 32767, 16383.5, false, 0.5, 0},
      {9, 100, 50, false, 0.5, 0},
      {9, 100, -100, false, -1, 0},
      {9, 100, 101, true, 0, iec104::kQualityInvalid | iec104::kQualityNotTopical},
      {11, 32767, -40000, false, 0, iec104::kQualityInvalid},
      {13, 32767, 21.5, false, 21.5, 0},
      {15, 32767, 4e9, false, 0, iec104::kQualityInvalid},
      {15, 32767, 123456, false, 123456, 0},
  };
  for (const auto& c : cases) {
    bool fits = true;
    const Event e = MakeEvent({7, c.type, 3, c.scale}, c.value, c.notTopical, 946684799999, fits);
    EXPECT_EQ(e.rtu, 7);
    EXPECT_EQ(+e.type, c.type);
    EXPECT_EQ(e.item.Address, kMonitorAddressBase + 3);
    EXPECT_DOUBLE_EQ(e.item.Value, c.element) << c.type << " " << c.value;
    EXPECT_EQ(e.item.quality, c.quality) << c.type << " " << c.value;
    EXPECT_EQ(fits, (c.quality & iec104::kQualityInvalid) == 0) << c.type << " " << c.value;
    EXPECT_EQ(e.item.time.year, 99);
    EXPECT_EQ(e.item.time.milliseconds, 59999);
  }
  for (int64_t t : {1, 3, 9, 11, 13, 15}) EXPECT_TRUE(MonitoredType(t)) << t;
  for (int64_t t : {0, 2, 30, 46}) EXPECT_FALSE(MonitoredType(t)) << t;
}

}  // namespace
}  // namespace relay::service
