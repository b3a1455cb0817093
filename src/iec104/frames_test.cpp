/*
 * Pins the IEC 60870-5-104 encoders to exact octets, by comparing each encoded frame as
 * blank-separated hex with a hand-written string. Most tests are tables: a row holds an input and
 * either the expected frame or the expected failure, and one loop checks them with the row's name
 * in the message. Refused inputs are checked through the error's field, rejected value and wire
 * type. Measured data is encoded both as a whole frame and object by object, and the two must
 * agree. The time tag is tested from octets, from Unix milliseconds and back.
 */
#include "iec104/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "iec104/elements.h"
#include "iec104/testing/hex.h"

namespace relay::iec104 {
namespace {

using testing::hex;
using Field = EncodeFailure::Field;

std::string spaced(const Frame& f) { return Format("% X", f); }

// The station's address bases: monitored point N at 0x6201 + N, command point N at 0x6001 + N.
constexpr int64_t kPoint = 0x6201;
constexpr int64_t kCommand = 0x6001;

TEST(Frames, EncodersWriteEveryField) {
  // Values are cut toward zero before they are written, not rounded: 0.9 goes out as state 00, and
  // 258.7 below as 258 = 0x0102, octets 02 01.
  const std::vector<PointValue> points{{kPoint + 0, 1}, {kPoint + 2, 0.9}};
  const std::vector<PointValue> values{{kPoint + 5, 65535}, {kPoint + 6, 258.7}};
  // 1.5 has the float bits 0x3FC00000, sent as 00 00 C0 3F. Negative zero keeps its sign bit and
  // ends in 80, so a comparison by value would not notice its loss.
  const std::vector<PointValue> totals{{kPoint + 1, 1.5}, {kPoint + 2, -0.0}};
  const std::vector<uint8_t> time = hex("10 27 1E 08 0F 06 18");
  struct Case {
    const char* name;
    Encoded got;
    const char* want;
  };
  // The octet after 68 counts what follows it, so 0E means 14 octets. Sequence numbers are shifted
  // left by one: 1 gives 02 00, and 32767, the highest in 15 bits, gives FE FF. Totals set the top
  // bit of the count octet, so 82 is two values behind a single address, 02 62 00, and an empty
  // list still gives 80. In the command rows the second member supplies bit 0x80 and the third the
  // low bits: 1 and 2 make 82, 0 and 1 make 01.
  const std::vector<Case> cases{
      {"GI con", encodeTotalCallConfirm(1, 2, 0x0102), "68 0E 02 00 04 00 64 01 07 00 02 01 00 00 00 14"},
      {"GI term", encodeTotalCallEnd(32767, 0, 1), "68 0E FE FF 00 00 64 01 0A 00 01 00 00 00 00 14"},
      {"CI con", encodeElectricityTotalCallConfirm(0, 0, 1), "68 0E 00 00 00 00 65 01 07 00 01 00 00 00 00 41"},
      {"CI term", encodeElectricityTotalCallEnd(0, 0, 1), "68 0E 00 00 00 00 65 01 0A 00 01 00 00 00 00 41"},
      {"single points", encodeSinglePointYX(3, 4, 1, points),
       "68 12 06 00 08 00 01 02 14 00 01 00 01 62 00 01 03 62 00 00"},
      {"normalised", encodeNormalizeYC(0, 0, 1, values),
       "68 16 00 00 00 00 09 02 14 00 01 00 06 62 00 FF FF 00 07 62 00 02 01 00"},
      {"totals", encodeElectricityCumu(0, 0, 1, totals),
       "68 17 00 00 00 00 0F 82 25 00 01 00 02 62 00 00 00 C0 3F 00 00 00 00 80 00"},
      {"clock con", encodeTimeSyncConfirm(0, 0, 1, time),
       "68 14 00 00 00 00 67 01 07 00 01 00 00 00 00 10 27 1E 08 0F 06 18"},
      {"select on", encodeControlConfirmResp(0, 0, 1, {kCommand + 1, 1, 2}),
       "68 0E 00 00 00 00 2E 01 07 00 01 00 02 60 00 82"},
      {"cancel", encodeControlCancelResp(0, 0, 1, {0x6000, 0, 1}), "68 0E 00 00 00 00 2E 01 09 00 01 00 00 60 00 01"},
      {"empty single points", encodeSinglePointYX(0, 0, 1, {}), "68 0A 00 00 00 00 01 00 14 00 01 00"},
      {"empty totals", encodeElectricityCumu(0, 0, 1, {}), "68 0A 00 00 00 00 0F 80 25 00 01 00"},
  };
  for (const auto& c : cases) {
    // Must stop the test here, as the next line dereferences the result.
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(spaced(*c.got), c.want) << c.name;
  }
  // Frames without data are four control octets long. The supervisory frame carries just the
  // receive number, shifted left like the others, so 32767 becomes FE FF.
  EXPECT_EQ(spaced(encodeUFrame(stopDtCon)), "68 04 23 00 00 00");
  EXPECT_EQ(spaced(encodeSFrame(32767)), "68 04 01 00 FE FF");
}

// Integrated totals carry the value's single-precision bits; every kind of not-a-number becomes
// the one quiet NaN, infinities and values beyond the float range stay infinite.
TEST(Frames, TotalsOfSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e-50 lies below the smallest float and becomes zero instead of being refused. This encoder
  // also lets -1e300 through as minus infinity, unlike the measured short float types, which
  // refuse values beyond the float range.
  const std::vector<PointValue> totals{
      {kPoint + 0, nan}, {kPoint + 1, -nan}, {kPoint + 2, INFINITY}, {kPoint + 3, -1e300}, {kPoint + 4, 1e-50}};
  auto f = encodeElectricityCumu(0, 0, 1, totals);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(spaced(*f),
            "68 26 00 00 00 00 0F 85 25 00 01 00 01 62 00 00 00 C0 7F 00 00 00 C0 7F 00 00 00 80 7F 00 "
            "00 00 80 FF 00 00 00 00 00 00");
}

TEST(Frames, RefusalsSayWhatDidNotFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Encoded got;
    Field field;
    // Holds the integer left after cutting the fraction, so -1.5 is reported as -1. A value with
    // no such integer stays a double: NaN, or 1e19, which is above the int64_t maximum of about
    // 9.2e18.
    std::variant<int64_t, double> rejected;
    std::string_view wireType;
  };
  // One point too many: 10 octets of control and header plus 61 objects of 4 make 254, above the
  // protocol's 253. The 241 time octets reach 254 too, with their 3 address octets.
  const std::vector<PointValue> many(61, PointValue{kPoint, 1});
  const std::vector<uint8_t> longTime(241, 0);
  // The address rows sit just outside 16 bits: 0x6201 + 0x9E00 is 0x10001, which would wrap to
  // address 1 if it were merely cut, and the negative ones come to -1.
  const std::vector<Case> cases{
      {"single point 256", encodeSinglePointYX(0, 0, 1, std::vector<PointValue>{{kPoint, 1}, {kPoint + 1, 256}}),
       Field::Value, int64_t{256}, "UInt8"},
      {"single point -1", encodeSinglePointYX(0, 0, 1, std::vector<PointValue>{{kPoint, -1.5}}), Field::Value,
       int64_t{-1}, "UInt8"},
      {"single point NaN", encodeSinglePointYX(0, 0, 1, std::vector<PointValue>{{kPoint, nan}}), Field::Value, nan,
       "UInt8"},
      {"normalised 65536", encodeNormalizeYC(0, 0, 1, std::vector<PointValue>{{kPoint, 65536}}), Field::Value,
       int64_t{65536}, "UInt16LE"},
      {"normalised 1e19", encodeNormalizeYC(0, 0, 1, std::vector<PointValue>{{kPoint, 1e19}}), Field::Value, 1e19,
       "UInt16LE"},
      {"address above 16 bits", encodeSinglePointYX(0, 0, 1, std::vector<PointValue>{{kPoint + 0x9E00, 1}}),
       Field::Address, int64_t{0x9E00 + 0x6201}, "UInt16LE"},
      {"negative address", encodeElectricityCumu(0, 0, 1, std::vector<PointValue>{{kPoint - 0x6202, 1}}),
       Field::Address, int64_t{-1}, "UInt16LE"},
      {"command address", encodeControlConfirmResp(0, 0, 1, {kCommand - 0x6002, 0, 1}), Field::Address, int64_t{-1},
       "UInt16LE"},
      {"61 single points", encodeSinglePointYX(0, 0, 1, many), Field::TooMany, int64_t{0}, ""},
      {"241 time octets", encodeTimeSyncConfirm(0, 0, 1, longTime), Field::TooMany, int64_t{0}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    const EncodeFailure& e = c.got.error();
    EXPECT_EQ(e.field, c.field) << c.name;
    // A frame with too many objects has no single rejected value; its count and limit are checked
    // after the loop.
    if (c.field == Field::TooMany) continue;
    EXPECT_EQ(e.wireType, c.wireType) << c.name;
    // The alternatives must match first, because std::get on the wrong one throws.
    ASSERT_EQ(e.rejected.index(), c.rejected.index()) << c.name;
    if (const auto* d = std::get_if<double>(&c.rejected)) {
      const double got = std::get<double>(e.rejected);
      // NaN compares unequal even to itself, hence the separate branch.
      EXPECT_TRUE(std::isnan(*d) ? std::isnan(got) : got == *d) << c.name;
    } else {
      EXPECT_EQ(std::get<int64_t>(e.rejected), std::get<int64_t>(c.rejected)) << c.name;
    }
  }
  auto tooMany = encodeSinglePointYX(0, 0, 1, many);
  EXPECT_EQ(tooMany.error().count, 61u);
  EXPECT_EQ(tooMany.error().limit, kMaxSinglePoints);
}

TEST(Elements, CP56Time2aRoundTripsAndChecksRanges) {
  // Flags share octets with the numbers: 9E is the invalid bit 80 plus minute 30, 88 is summer
  // time plus hour 8, and 2F is weekday 1 in the top three bits plus day 15.
  const auto octets = hex("E3 27 9E 88 2F 06 18");
  const CP56Time2a t = readCP56Time2a(octets);
  EXPECT_EQ(t.milliseconds, 10211);
  EXPECT_EQ(t.minute, 30);
  EXPECT_TRUE(t.invalid);
  EXPECT_EQ(t.hour, 8);
  EXPECT_TRUE(t.summerTime);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.weekday, 1);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.year, 24);
  // Judges the field ranges alone: the time carries the invalid flag and still passes.
  EXPECT_TRUE(t.valid());
  Frame f;
  putCP56Time2a(f, t);
  EXPECT_EQ(f, octets);

  // Each string breaks one field: 60000 ms (0xEA60), minute 60, hour 24, day 0, month 13, month 0.
  for (const char* bad : {"60 EA 00 00 01 01 18", "00 00 3C 00 01 01 18", "00 00 00 18 01 01 18",
                          "00 00 00 00 00 01 18", "00 00 00 00 01 0D 18", "00 00 00 00 01 00 18"}) {
    EXPECT_FALSE(readCP56Time2a(hex(bad)).valid()) << bad;
  }
}

// The standard types: every element's layout, quality bits, the counter's sequence octet and the
// time tag, for both the interrogation and the spontaneous causes.
TEST(Frames, MeasuredTypesWriteTheirElements) {
  // Expected tag: 6123 ms is 0x17EB, so EB 17, then 2F for 47, 16 for 22, 4F for weekday 2 and day
  // 15, 0C and 1A.
  const CP56Time2a t = cp56FromUnixMillis(1797374826123);  // 2026-12-15 22:47:06.123 UTC, a Tuesday
  struct Case {
    const char* name;
    TypeId type;
    Cot cause;
    std::vector<Measured> items;
    const char* want;
  };
  // Conversion differs by type. Scaled values round, so -2.6 becomes -3 (FD FF). Normalised ones
  // are multiplied by 32767 and rounded, so 0.5 gives 16384 (00 40) and -1 gives -32767 (01 80).
  // Counters are cut, so 123456.9 gives 123456. The counter's sequence keeps five bits, turning 33
  // into 01. A counter marked invalid may hold an unrepresentable 1e20: it is sent as zero with
  // 82, the invalid bit plus sequence 2.
  const std::vector<Case> cases{
      {"double points",
       TypeId::M_DP_NA_1,
       Cot::Interrogated,
       {{kPoint, 2}, {kPoint + 1, 3, kQualityInvalid}},
       "68 12 00 00 00 00 03 02 14 00 01 00 01 62 00 02 02 62 00 80"},
      {"scaled, rounded",
       TypeId::M_ME_NB_1,
       Cot::Interrogated,
       {{kPoint, -2.6}, {kPoint + 1, 32767, kQualityNotTopical}},
       "68 16 00 00 00 00 0B 02 14 00 01 00 01 62 00 FD FF 00 02 62 00 FF 7F 40"},
      {"short float",
       TypeId::M_ME_NC_1,
       Cot::Interrogated,
       {{kPoint, 1.5}},
       "68 12 00 00 00 00 0D 01 14 00 01 00 01 62 00 00 00 C0 3F 00"},
      {"normalised fractions",
       TypeId::M_ME_NA_1,
       Cot::Spontaneous,
       {{kPoint, 0.5}, {kPoint + 1, -1}},
       "68 16 00 00 00 00 09 02 03 00 01 00 01 62 00 00 40 00 02 62 00 01 80 00"},
      {"single point, not topical",
       TypeId::M_SP_NA_1,
       Cot::Spontaneous,
       {{kPoint, 1, kQualityNotTopical}},
       "68 0E 00 00 00 00 01 01 03 00 01 00 01 62 00 41"},
      {"single point with time",
       TypeId::M_SP_TB_1,
       Cot::Spontaneous,
       {{kPoint, 1, kQualityNotTopical, 0, t}},
       "68 15 00 00 00 00 1E 01 03 00 01 00 01 62 00 41 EB 17 2F 16 4F 0C 1A"},
      {"counter with sequence and time",
       TypeId::M_IT_TB_1,
       Cot::Spontaneous,
       {{kPoint, 123456.9, 0, 5, t}},
       "68 19 00 00 00 00 25 01 03 00 01 00 01 62 00 40 E2 01 00 05 EB 17 2F 16 4F 0C 1A"},
      {"negative counter, NT not carried",
       TypeId::M_IT_NA_1,
       Cot::CounterInterrogated,
       {{kPoint, -1, kQualityNotTopical, 33}},
       "68 12 00 00 00 00 0F 01 25 00 01 00 01 62 00 FF FF FF FF 01"},
      {"invalid counter",
       TypeId::M_IT_NA_1,
       Cot::CounterInterrogated,
       {{kPoint, 1e20, kQualityInvalid, 2}},
       "68 12 00 00 00 00 0F 01 25 00 01 00 01 62 00 00 00 00 00 82"},
      {"short float with time",
       TypeId::M_ME_TF_1,
       Cot::Spontaneous,
       {{kPoint + 2, -0.25, 0, 0, t}},
       "68 19 00 00 00 00 24 01 03 00 01 00 03 62 00 00 00 80 BE 00 EB 17 2F 16 4F 0C 1A"},
  };
  for (const auto& c : cases) {
    auto got = encodeMeasured(0, 0, c.type, c.cause, 1, c.items);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(spaced(*got), c.want) << c.name;
    // Objects encoded one by one and assembled later (spontaneous data, encoded once per change)
    // give the same frame.
    std::vector<uint8_t> objects;
    for (const auto& item : c.items) {
      auto object = encodeObject(c.type, item);
      ASSERT_TRUE(object.has_value()) << c.name;
      EXPECT_EQ(object->size(), ObjectOctets(c.type)) << c.name;
      objects.insert(objects.end(), object->begin(), object->end());
    }
    // The count is passed separately because the joined octets do not show where one object ends.
    EXPECT_EQ(spaced(encodeObjects(0, 0, c.type, c.cause, 1, static_cast<uint8_t>(c.items.size()), objects)), c.want)
        << c.name;
  }
  // An object that does not fit its type fails as the whole frame would.
  EXPECT_EQ(encodeObject(TypeId::M_ME_NB_1, {kPoint, 40000}).error().field, EncodeFailure::Field::Value);
  EXPECT_EQ(encodeObject(TypeId::M_SP_NA_1, {70000, 1}).error().field, EncodeFailure::Field::Address);
}

TEST(Frames, MeasuredRangesAndLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TypeId type;
    double value;
    bool fits;
  };
  // Edges follow each type's conversion: 32767.6 would round to 32768 and is refused, while a
  // counter takes -2^31 but not 2^31. A state must be exact, so 0.5 is no single point.
  const std::vector<Case> cases{
      {TypeId::M_SP_NA_1, 1, true},       {TypeId::M_SP_NA_1, 2, false},      {TypeId::M_SP_TB_1, 0.5, false},
      {TypeId::M_DP_NA_1, 3, true},       {TypeId::M_DP_NA_1, -1, false},     {TypeId::M_ME_NA_1, -1, true},
      {TypeId::M_ME_NA_1, 1.0001, false}, {TypeId::M_ME_NB_1, -32768, true},  {TypeId::M_ME_NB_1, 32767.6, false},
      {TypeId::M_ME_NC_1, 1e38, true},    {TypeId::M_ME_NC_1, 1e39, false},   {TypeId::M_ME_TF_1, nan, false},
      {TypeId::M_IT_NA_1, -0x1p31, true}, {TypeId::M_IT_TB_1, 0x1p31, false}, {TypeId::M_IT_NA_1, INFINITY, false},
  };
  for (const auto& c : cases) {
    // The range check and the encoder must give the same answer, so a caller can ask before
    // encoding.
    EXPECT_EQ(InMeasuredRange(c.type, c.value), c.fits) << +c.type << " " << c.value;
    auto got = encodeMeasured(0, 0, c.type, Cot::Spontaneous, 1, std::vector<Measured>{{kPoint, c.value}});
    EXPECT_EQ(got.has_value(), c.fits) << +c.type << " " << c.value;
    if (!c.fits) {
      EXPECT_EQ(got.error().field, Field::Value);
    }
  }
  // Of 253 octets 10 go to control and header, leaving 243 for objects of address, element and
  // time tag. A single point takes 4, so 60 fit; a counter with time takes 3 + 5 + 7 = 15, so 16
  // fit.
  for (auto [type, most] : std::vector<std::pair<TypeId, std::size_t>>{{TypeId::M_SP_NA_1, 60},
                                                                       {TypeId::M_ME_NA_1, 40},
                                                                       {TypeId::M_ME_NC_1, 30},
                                                                       {TypeId::M_SP_TB_1, 22},
                                                                       {TypeId::M_ME_TD_1, 18},
                                                                       {TypeId::M_IT_TB_1, 16}}) {
    EXPECT_EQ(MaxMeasured(type), most) << +type;
    const std::vector<Measured> full(most, Measured{kPoint, 0});
    auto fits = encodeMeasured(0, 0, type, Cot::Spontaneous, 1, full);
    ASSERT_TRUE(fits.has_value()) << +type;
    // The start and length octets are not part of the counted body, hence the 2.
    EXPECT_LE(fits->size(), 2 + kMaxApduBody);
    auto over = encodeMeasured(0, 0, type, Cot::Spontaneous, 1, std::vector<Measured>(most + 1, Measured{kPoint, 0}));
    ASSERT_FALSE(over.has_value()) << +type;
    EXPECT_EQ(over.error().field, Field::TooMany);
  }
  EXPECT_FALSE(IsMeasuredType(TypeId::C_IC_NA_1));
  EXPECT_EQ(WithTimeTag(TypeId::M_ME_NB_1), TypeId::M_ME_TE_1);
  // A type that already has a time tag maps to itself.
  EXPECT_EQ(WithTimeTag(TypeId::M_IT_TB_1), TypeId::M_IT_TB_1);
}

TEST(Elements, CP56Time2aFromUnixMillisIsUtcCalendar) {
  // Both times are appended to one frame, so the string holds 14 octets. The year is kept as two
  // digits, 63 (99) then 00, and the weekday moves from 5 in BF to 6 in C1.
  Frame f;
  putCP56Time2a(f, cp56FromUnixMillis(946684799999));  // 1999-12-31 23:59:59.999, a Friday
  putCP56Time2a(f, cp56FromUnixMillis(946684800000));  // 2000-01-01 00:00:00.000, a Saturday
  EXPECT_EQ(spaced(f), "5F EA 3B 17 BF 0C 63 00 00 00 00 C1 01 00");
  // And back, for times within the field's century.
  for (const int64_t ms : {int64_t{946684800000}, int64_t{1797374826123}, int64_t{4102444799999}}) {
    // The first and last samples are the first and last milliseconds of 2000 to 2099; outside that
    // span two digits cannot restore the year.
    EXPECT_EQ(unixMillisFromCP56(cp56FromUnixMillis(ms)), ms);
  }
}

}  // namespace
}  // namespace relay::iec104
