/*
 * Holds the type table to hand-written expectations and to its own rules. One test lists which
 * types each side reads and writes, one walks the rows and checks that they agree with each other,
 * one feeds fixed octets to the element readers, and one sends values through the encoder and back
 * through both decoding paths. The row walk picks up a new row by itself, while the type sets and
 * case lists have to be extended by hand. The tests share no state, so their order does not
 * matter.
 */
#include "iec104/type_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/frames.h"
#include "iec104/testing/hex.h"

namespace relay::iec104 {
namespace {

using testing::hex;

// Tries all 256 octet values, so the set comparison also catches a type that is accepted but not
// listed. `pred` is a plain function pointer, so the lambdas passed in cannot capture anything.
std::set<int> typesWhere(bool (*pred)(uint8_t)) {
  std::set<int> out;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int t = 0; t < 256; ++t) {
    if (pred(static_cast<uint8_t>(t))) out.insert(t);
  }
  return out;
}

// Which types each side reads and writes: the station's decoder keeps the fourteen it has always
// read (the station's command service reads the other command types itself), a master reads
// every type the encoders write and every command confirmation, and only the monitored types
// with an element writer are measured types.
TEST(TypeTable, SetsOfTypes) {
  EXPECT_EQ(typesWhere([](uint8_t t) { return Decodable(t); }),
            (std::set<int>{1, 2, 3, 4, 9, 13, 15, 30, 31, 46, 100, 101, 103, 104}));
  // `TypeId` also names 102, 105 and 107, which are in neither set: an enumerator alone does not
  // make a type decodable.
  EXPECT_EQ(typesWhere([](uint8_t t) { return Decodable(t, Sender::Station); }),
            (std::set<int>{1,  2,  3,  4,  9,  11, 13, 15, 30, 31, 34, 35, 36,  37,  45,  46, 47,
                           48, 49, 50, 51, 58, 59, 60, 61, 62, 63, 64, 70, 100, 101, 103, 104}));
  // Types 2 and 4 are absent although both senders' sets hold them: they are read but not written.
  EXPECT_EQ(typesWhere([](uint8_t t) { return IsMeasuredType(static_cast<TypeId>(t)); }),
            (std::set<int>{1, 3, 9, 11, 13, 15, 30, 31, 34, 35, 36, 37}));
  for (int t = 0; t < 256; ++t) {
    const auto type = static_cast<TypeId>(t);
    if (IsMeasuredType(type)) {
      EXPECT_TRUE(Decodable(static_cast<uint8_t>(t), Sender::Station)) << "written but not read: " << t;
    } else {
      // Holds for numbers without a row too, so both functions have to cope with a type the table
      // does not know.
      EXPECT_EQ(MaxMeasured(type), 0u) << t;
      EXPECT_FALSE(InMeasuredRange(type, 0)) << t;
    }
  }
  EXPECT_EQ(TypeName(1), "M_SP_NA_1");
  EXPECT_EQ(TypeName(37), "M_IT_TB_1");
  EXPECT_EQ(TypeName(104), "C_TS_NA_1");
  EXPECT_EQ(TypeName(70), "M_EI_NA_1");
  EXPECT_EQ(TypeName(45), "C_SC_NA_1");
  EXPECT_EQ(TypeName(64), "C_BO_TA_1");
  EXPECT_EQ(TypeName(44), "");
  EXPECT_EQ(FindType(200), nullptr);
}

// A time-tagged type and its plain form share the element: the same size, readers, writer and
// range, and they name each other.
TEST(TypeTable, PlainAndTaggedFormsPair) {
  for (const TypeInfo& row : TypeTable()) {
    SCOPED_TRACE(std::string(row.name));
    // Compares addresses, not contents: if two rows had the same type, one of them would fail
    // here.
    EXPECT_EQ(FindType(row.type), &row);
    const TypeInfo* plain = FindType(row.plain);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->timeTag, TimeTag::None);
    EXPECT_EQ(plain->elementOctets, row.elementOctets);
    EXPECT_EQ(plain->read, row.read);
    EXPECT_EQ(plain->readFirst, row.readFirst);
    // The CP24 rows are exempt because they have no writer, while their plain forms, types 1 and
    // 3, do.
    if (row.timeTag != TimeTag::CP24) {
      EXPECT_EQ(plain->write, row.write);
      EXPECT_EQ(plain->inRange, row.inRange);
    }
    EXPECT_EQ(row.write == nullptr, row.inRange == nullptr);
    // The layout alone tells which reader is set; a `HeaderOnly` row has neither.
    EXPECT_EQ(row.read != nullptr, row.layout == Layout::Objects || row.layout == Layout::PerObject);
    EXPECT_EQ(row.readFirst != nullptr, row.layout == Layout::FirstObject);
    // Type 1 goes through here: its tagged form is 30, whose plain form must be 1 again. Rows that
    // already have a time tag, CP24 included, and rows without a tagged form must come back from
    // `WithTimeTag` unchanged.
    if (row.timeTag == TimeTag::None && row.tagged != row.type) {
      const TypeInfo* tagged = FindType(row.tagged);
      ASSERT_NE(tagged, nullptr);
      EXPECT_EQ(tagged->timeTag, TimeTag::CP56);
      EXPECT_EQ(tagged->plain, row.type);
      EXPECT_EQ(WithTimeTag(row.type), row.tagged);
    } else {
      EXPECT_EQ(WithTimeTag(row.type), row.type);
    }
  }
}

// Every element reader: the signal's reading, the standard's reading and the quality flags.
TEST(TypeTable, ElementReadersGiveBothReadings) {
  struct Case {
    TypeId type;
    std::string octets;
    Element want;
  };
  // Expected fields are value, quality, standard, flags. For "00 80 FF" the low octet comes first,
  // giving 0x8000: 32768 unsigned, but -32768 / 32768 = -1 as the standard reads it. The quality
  // stays 0xFF, while the flags keep only 0xFF & 0xF1 = 0xF1.
  const std::vector<Case> cases{
      {TypeId::M_SP_NA_1, "01", {1, 0, 1, 0}},
      {TypeId::M_SP_NA_1, "C0", {0xC0, 0, 0, 0xC0}},
      {TypeId::M_SP_NA_1, "3F", {0x3F, 0, 1, 0x30}},  // reserved bits 1-3 belong to no flag
      {TypeId::M_DP_TB_1, "92", {0x92, 0, 2, 0x90}},
      {TypeId::M_DP_NA_1, "03", {3, 0, 3, 0}},
      {TypeId::M_ME_NA_1, "D2 04 00", {1234, 0, 1234 / 32768.0, 0}},
      {TypeId::M_ME_NA_1, "00 80 FF", {32768, 0xFF, -1, 0xF1}},
      {TypeId::M_ME_TD_1, "FF 7F 01", {32767, 0x01, 32767 / 32768.0, 0x01}},
      {TypeId::M_ME_NB_1, "00 80 10", {-32768, 0x10, -32768, 0x10}},
      {TypeId::M_ME_TE_1, "FD FF 0E", {-3, 0x0E, -3, 0}},
      {TypeId::M_ME_NC_1, "00 00 C0 3F 20", {1.5, 0x20, 1.5, 0x20}},
      {TypeId::M_ME_TF_1, "00 00 80 FF 80", {-INFINITY, 0x80, -INFINITY, 0x80}},
      {TypeId::M_IT_NA_1, "04 03 02 01 1F", {0x01020304, 0, 0x01020304, 0}},
      {TypeId::M_IT_TB_1, "FF FF FF FF E5", {4294967295.0, 0, -1, 0xE0}},
  };
  for (const auto& c : cases) {
    const TypeInfo* row = FindType(c.type);
    ASSERT_NE(row, nullptr);
    const auto octets = hex(c.octets);
    // The readers expect exactly this many octets, so a wrong length must stop the test before the
    // call. Tagged types list their element only, without the time.
    ASSERT_EQ(octets.size(), row->elementOctets) << c.octets;
    Element e;
    row->read(octets, e);
    EXPECT_EQ(e.value, c.want.value) << +c.type << " " << c.octets;
    EXPECT_EQ(e.quality, c.want.quality) << +c.type << " " << c.octets;
    EXPECT_EQ(e.standard, c.want.standard) << +c.type << " " << c.octets;
    EXPECT_EQ(e.flags, c.want.flags) << +c.type << " " << c.octets;
  }
}

// What encodeMeasured writes, a master reads back through the same table: the standard reading
// of each element, its quality flags and the time as sent, for every measured type.
TEST(TypeTable, EncodedObjectsReadBack) {
  const CP56Time2a t = cp56FromUnixMillis(1797374826123);  // 2026-12-15 22:47:06.123 UTC
  struct Case {
    TypeId type;
    Measured item;
    double standard;
    uint8_t flags;
  };
  // The normalised results fit a scale of 32767 on writing and 32768 on reading: 0.5 becomes
  // 16383.5, rounded to 16384, and -1 becomes -32767. Scaled values round (-2.6 to -3), whereas
  // counters drop the fraction (-123456.9 to -123456).
  const std::vector<Case> cases{
      {TypeId::M_SP_NA_1, {0x6201, 1, kQualityNotTopical}, 1, 0x40},
      {TypeId::M_SP_TB_1, {0x6202, 0, kQualityInvalid, 0, t}, 0, 0x80},
      {TypeId::M_DP_NA_1, {0x6203, 2}, 2, 0},
      {TypeId::M_DP_TB_1, {0xFFFF, 3, 0x30, 0, t}, 3, 0x30},
      {TypeId::M_ME_NA_1, {0x6204, 0.5, 0x01}, 16384 / 32768.0, 0x01},
      {TypeId::M_ME_TD_1, {0x6205, -1, 0, 0, t}, -32767 / 32768.0, 0},
      {TypeId::M_ME_NB_1, {0x6206, -2.6}, -3, 0},
      {TypeId::M_ME_TE_1, {0x6207, 32767, kQualityNotTopical, 0, t}, 32767, 0x40},
      {TypeId::M_ME_NC_1, {0x6208, -0.25}, -0.25, 0},
      {TypeId::M_ME_TF_1, {0x6209, 1e30, 0, 0, t}, static_cast<float>(1e30), 0},
      {TypeId::M_IT_NA_1, {0x620A, -123456.9, 0, 7}, -123456, 0},
      {TypeId::M_IT_TB_1, {0x620B, 99, kQualityInvalid, 3, t}, 0, 0x80},  // invalid: counter 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(TypeName(+c.type)));
    // The item is sent twice at one address. With SQ = 1 the second object of an `Objects` type
    // would read as the address plus 1, so the address check below also shows that each object
    // carries its own.
    auto f = encodeMeasured(0, 0, c.type, Cot::Spontaneous, 1, std::vector<Measured>{c.item, c.item});
    ASSERT_TRUE(f.has_value());
    // Skips the start octet, the length octet and the four control octets. `parseAPDU` below
    // starts at the control field instead, hence 2, and returns something true on failure.
    const auto asdu = std::span<const uint8_t>(*f).subspan(6);
    APDU apdu;
    ASSERT_FALSE(apdu.parseAPDU(std::span<const uint8_t>(*f).subspan(2), Sender::Station));
    auto objects = ReadMonitored(asdu);
    ASSERT_TRUE(objects.has_value());
    ASSERT_EQ(objects->size(), 2u);
    ASSERT_EQ(apdu.Signals.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const MonitoredObject& o = (*objects)[i];
      EXPECT_EQ(o.address, c.item.Address);
      EXPECT_EQ(o.element.standard, c.standard);
      EXPECT_EQ(o.element.flags, c.flags);
      EXPECT_EQ(apdu.Signals[i].Address, c.item.Address);
      // The cases give only the standard reading, so the signal is checked against the element
      // that `ReadMonitored` read from the same octets.
      EXPECT_EQ(apdu.Signals[i].Value, o.element.value);
      EXPECT_EQ(apdu.Signals[i].Quality, o.element.quality);
      const bool tagged = FindType(c.type)->timeTag == TimeTag::CP56;
      ASSERT_EQ(o.time.has_value(), tagged);
      EXPECT_EQ(apdu.Signals[i].Ts != 0, tagged);
      // Both times are encoded again and compared as octets, so every part that goes on the wire
      // has to match.
      if (tagged) {
        Frame sent, read;
        putCP56Time2a(sent, t);
        putCP56Time2a(read, *o.time);
        EXPECT_EQ(read, sent);
      }
    }
  }
}

}  // namespace
}  // namespace relay::iec104
