/*
 * Drives the decoder with frames written as hex text and compares the control values, headers,
 * signals and error texts that come back. Most tests hold a table of inputs and expected results
 * and walk it in a loop that prints the failing entry. Whole APDUs go through parseAPDU as a
 * master's frames, while bare ASDUs go straight to ParseASDU or ReadMonitored, mostly as a
 * station's. The fixture swaps the process's time zone around each of its tests, because time tags
 * are decoded as local time.
 */
#include "iec104/apdu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "iec104/testing/hex.h"

namespace relay::iec104 {
namespace {

using testing::hex;

// Time tags are local time: pin the zone so that expected instants are exact.
class ApduTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone strings count the offset westwards, so the minus sign puts the zone eight hours
    // ahead of UTC.
    setenv("TZ", "CST-8", 1);  // UTC+8 without summer time
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect for
    // it.
    tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      // An unset TZ and an empty one are different settings, so a variable that was not there
      // before is removed rather than set to "".
      unsetenv("TZ");
    }
    // Without this the C library could go on using the pinned zone after the variable is restored.
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> savedTz_;
};

// Signals are compared over all their fields, so whatever a case leaves out here is a claim that
// the decoder leaves it 0. The three command fields stay 0 as well.
Signal sig(uint64_t type, uint32_t address = 0, double value = 0, uint8_t quality = 0, double ts = 0) {
  Signal s;
  s.TypeID = type;
  s.Address = address;
  s.Value = value;
  s.Quality = quality;
  s.Ts = ts;
  return s;
}

// Expected signal of a type 46 command. The point number is the low 16 bits of the object address
// minus 0x6001, modulo 65536: 0x6001 gives 0, 0x6000 gives 65535, and 0x076005 gives 4 because its
// third octet does not count. `address` is a separate argument since it stays 0 unless SQ is set.
Signal command(uint32_t address, int64_t pointNo, int64_t commandType, int64_t controlType) {
  Signal s = sig(46, address);
  s.PointNo = pointNo;
  s.CommandType = commandType;
  s.ControlType = controlType;
  return s;
}

// 2024-06-15 08:30:10 at UTC+8.
constexpr double kJune15 = 1718411410;

// Sequence numbers sit one bit up in their octet pair: 06 00 is N(S) 3 and 0A 00 is N(R) 5, while
// FE FF is the largest, 32767. U-frames must come back with all four octets as sent, even 0F 01 02
// 03, which has two function bits set and further octets that are not zero.
TEST_F(ApduTest, ControlFieldKinds) {
  struct Case {
    std::string body;
    uint8_t kind;
    CtrValue value;
  };
  const std::vector<Case> cases = {
      {"01 00 0A 00", kSFormat, SFrame{5}},
      {"01 FF FE FF", kSFormat, SFrame{32767}},  // octet 2 of an S-frame is ignored
      {"07 00 00 00", kUFormat, UFrame{startDtAct}},
      {"43 00 00 00", kUFormat, UFrame{testFrAct}},
      {"13 00 00 00", kUFormat, UFrame{{0x13, 0, 0, 0}}},
      {"0F 01 02 03", kUFormat, UFrame{{0x0F, 1, 2, 3}}},
      {"06 00 0A 00", kIFormat, IFrame{3, 5}},
      {"FE FF FE FF", kIFormat, IFrame{32767, 32767}},
      {"00 00 00 00", kIFormat, IFrame{0, 0}},
  };
  for (const auto& c : cases) {
    APDU apdu;
    // The returned Error tests true on failure, so ASSERT_FALSE here means that the decode
    // succeeded.
    ASSERT_FALSE(apdu.parseAPDU(hex(c.body))) << c.body;
    EXPECT_EQ(apdu.CtrType, c.kind) << c.body;
    EXPECT_EQ(apdu.CtrFrame, c.value) << c.body;
    // `Len` counts the control field alone here, and the header checks below show that a frame
    // without an ASDU leaves the header zero.
    EXPECT_EQ(apdu.Len, 4);
    EXPECT_EQ(apdu.APCI.ApduLen, 4);
    EXPECT_EQ(apdu.ASDU.TypeID, 0);
    EXPECT_EQ(apdu.ASDU.Length, 0);
    EXPECT_EQ(apdu.ASDU.Cause, 0);
    EXPECT_TRUE(apdu.Signals.empty());
  }
}

// Each body is the four control octets followed by the ASDU, and the expected header lists type,
// SQ, object count, cause and common address in that order. Two-octet fields arrive low octet
// first: cause 06 01 is 0x0106 and address 02 01 is 0x0102.
TEST_F(ApduTest, DecodesEveryKnownType) {
  struct Case {
    std::string name;
    std::string body;
    ASDU header;
    std::vector<Signal> signals;
  };
  // To trace the sequence of single points: 01 is the type, 83 is SQ with three objects, 14 00 is
  // cause 20 and 01 00 the common address. Then 01 62 00 is the one address, 0x6201, and 01 00 81
  // are three elements, which get 0x6201, 0x6202 and 0x6203. Without SQ, each element has its own
  // three address octets in front of it.
  const std::vector<Case> cases = {
      {"interrogation", "00 00 00 00 64 01 06 00 01 00 00 00 00 14", {100, false, 1, 6, 1}, {sig(100)}},
      {"interrogation, negative confirmation",
       "00 00 00 00 64 01 47 00 01 00 00 00 00 14",
       {100, false, 1, 0x47, 1},
       {sig(100)}},
      {"interrogation, originator 1",
       "00 00 00 00 64 01 06 01 02 01 00 00 00 14",
       {100, false, 1, 0x0106, 0x0102},
       {sig(100)}},
      {"interrogation, header only", "00 00 00 00 64 01 06 00 01 00", {100, false, 1, 6, 1}, {sig(100)}},
      {"counter interrogation", "02 00 04 00 65 01 06 00 07 00 00 00 00 45", {101, false, 1, 6, 7}, {sig(101)}},
      {"single points, per-object addresses",
       "00 00 00 00 01 02 14 00 01 00 01 62 00 01 02 62 00 F0",
       {1, false, 2, 20, 1},
       {sig(1, 0x6201, 1), sig(1, 0x6202, 0xF0)}},
      {"single points, sequence",
       "00 00 00 00 01 83 14 00 01 00 01 62 00 01 00 81",
       {1, true, 3, 20, 1},
       {sig(1, 0x6201, 1), sig(1, 0x6202, 0), sig(1, 0x6203, 0x81)}},
      {"double points", "00 00 00 00 03 01 03 00 01 00 10 00 00 02", {3, false, 1, 3, 1}, {sig(3, 0x10, 2)}},
      {"double points, sequence at 24-bit address",
       "00 00 00 00 03 82 03 00 01 00 FF FF FF 01 02",
       {3, true, 2, 3, 1},
       {sig(3, 0xFFFFFF, 1), sig(3, 0x1000000, 2)}},
      {"normalised values",
       "00 00 00 00 09 02 14 00 01 00 06 62 00 D2 04 00 07 62 00 FF FF 10",
       {9, false, 2, 20, 1},
       {sig(9, 0x6206, 1234), sig(9, 0x6207, 65535, 0x10)}},
      {"normalised values, sequence",
       "00 00 00 00 09 82 14 00 01 00 06 62 00 D2 04 00 01 00 80",
       {9, true, 2, 20, 1},
       {sig(9, 0x6206, 1234), sig(9, 0x6207, 1, 0x80)}},
      {"short floats",
       "00 00 00 00 0D 02 03 00 01 00 01 00 00 00 00 C0 3F 01 02 00 00 00 00 20 C1 00",
       {13, false, 2, 3, 1},
       {sig(13, 1, 1.5, 1), sig(13, 2, -10)}},
      {"short floats, sequence",
       "00 00 00 00 0D 82 03 00 01 00 05 00 00 00 00 C0 3F 00 00 00 80 7F 40",
       {13, true, 2, 3, 1},
       {sig(13, 5, 1.5), sig(13, 6, INFINITY, 0x40)}},
      {"integrated totals, sequence octet skipped",
       "00 00 00 00 0F 02 25 00 01 00 04 62 00 04 03 02 01 07 05 62 00 FF FF FF FF 08",
       {15, false, 2, 37, 1},
       {sig(15, 0x6204, 0x01020304), sig(15, 0x6205, 4294967295.0)}},
      {"integrated totals, sequence",
       "00 00 00 00 0F 82 25 00 01 00 04 62 00 00 00 C0 3F 00 0A 00 00 00 01",
       {15, true, 2, 37, 1},
       {sig(15, 0x6204, 0x3FC00000), sig(15, 0x6205, 10)}},
      {"single point with CP56Time2a",
       "00 00 00 00 1E 01 03 00 01 00 01 62 00 01 10 27 1E 08 0F 06 18",
       {30, false, 1, 3, 1},
       {sig(30, 0x6201, 1, 0, kJune15)}},
      {"double point with CP56Time2a, SQ ignored",
       "00 00 00 00 1F 82 03 00 01 00 01 62 00 02 10 27 1E 08 0F 06 18 05 62 00 01 E3 27 1E 08 6F 06 18",
       {31, true, 2, 3, 1},
       {sig(31, 0x6201, 2, 0, kJune15), sig(31, 0x6205, 1, 0, kJune15 + 0.211)}},
      {"double command, select off",
       "00 00 00 00 2E 01 06 00 01 00 01 60 00 81",
       {46, false, 1, 6, 1},
       {command(0, 0, 1, 1)}},
      {"double command below the base",
       "00 00 00 00 2E 01 06 00 01 00 00 60 00 02",
       {46, false, 1, 6, 1},
       {command(0, 65535, 0, 2)}},
      {"double command, third address octet ignored",
       "00 00 00 00 2E 01 08 00 01 00 05 60 07 82",
       {46, false, 1, 8, 1},
       {command(0, 4, 1, 2)}},
      {"double command with qualifier bits",
       "00 00 00 00 2E 01 06 00 01 00 01 60 00 05",
       {46, false, 1, 6, 1},
       {command(0, 0, 0, 0)}},
      {"double command, two objects share the first",
       "00 00 00 00 2E 02 06 00 01 00 03 60 00 01 09 60 00 82",
       {46, false, 2, 6, 1},
       {command(0, 2, 0, 1), command(0, 2, 0, 1)}},
      {"double command, sequence addresses",
       "00 00 00 00 2E 82 06 00 01 00 03 60 00 02",
       {46, true, 2, 6, 1},
       {command(0x6003, 2, 0, 2), command(0x6004, 2, 0, 2)}},
      {"test command without pattern",
       "00 00 00 00 68 01 06 00 01 00 00 00 00 12 34",
       {104, false, 1, 6, 1},
       {sig(104)}},
      {"unsupported type without objects", "00 00 00 00 2D 00 06 00 01 00", {45, false, 0, 6, 1}, {}},
      {"empty sequence without address", "00 00 00 00 0F 80 25 00 01 00", {15, true, 0, 37, 1}, {}},
  };
  for (const auto& c : cases) {
    APDU apdu;
    const auto body = hex(c.body);
    Error err = apdu.parseAPDU(body);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(apdu.Len, static_cast<int64_t>(body.size())) << c.name;
    // ASDU has no comparison operator, so the header is checked field by field. `TsByte` and
    // `TestPattern` are left to the clock and test command tests below.
    EXPECT_EQ(apdu.ASDU.TypeID, c.header.TypeID) << c.name;
    EXPECT_EQ(apdu.ASDU.Sequence, c.header.Sequence) << c.name;
    EXPECT_EQ(apdu.ASDU.Length, c.header.Length) << c.name;
    EXPECT_EQ(apdu.ASDU.Cause, c.header.Cause) << c.name;
    EXPECT_EQ(apdu.ASDU.PublicAddress, c.header.PublicAddress) << c.name;
    // This has to stop the test on a mismatch: the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(apdu.Signals.size(), c.signals.size()) << c.name;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      // Values are compared exactly. That works for infinity too, which equals itself; a NaN in
      // the table would never match.
      EXPECT_EQ(apdu.Signals[i], c.signals[i]) << c.name << " #" << i << ": " << Format("%+v", apdu.Signals[i]);
    }
  }
}

// What a station sends beyond the types the station's own decoder reads: scaled values and the
// CP56Time2a forms of measured values and totals, in both object forms. The station's decoder
// still refuses them, as its masters have always seen.
TEST_F(ApduTest, StationFramesDecodeMeasuredAndTimeTaggedTypes) {
  // The leading blank lets the tag be appended to a case's text. Its octets are 0x2710 = 10000 ms,
  // minute 30, hour 8, day 15, month 6 and year 24.
  const std::string t = " 10 27 1E 08 0F 06 18";   // kJune15
  // Here the milliseconds are 0x27E3 = 10211, that is 10 s and a fraction of 0.211.
  const std::string t2 = " E3 27 1E 08 0F 06 18";  // kJune15 + 0.211
  struct Case {
    std::string name;
    std::string asdu;
    std::vector<Signal> signals;
  };
  // These are bare ASDUs with no control octets in front. In a timed sequence the tag is part of
  // the object: a type 34 object takes 3 + 7 = 10 octets, so the second begins at octet 19 with no
  // address of its own. The same kind of field is read differently by type: 00 80 is 32768 for
  // type 34 but -32768 for type 35.
  const std::vector<Case> cases = {
      {"scaled values",
       "0B 02 14 00 01 00 01 62 00 FF 7F 00 02 62 00 00 80 10",
       {sig(11, 0x6201, 32767), sig(11, 0x6202, -32768, 0x10)}},
      {"scaled values, sequence",
       "0B 82 03 00 01 00 05 00 00 FD FF 40 01 00 81",
       {sig(11, 5, -3, 0x40), sig(11, 6, 1, 0x81)}},
      {"normalised with time, unsigned as type 9",
       "22 01 03 00 01 00 01 62 00 00 80 00" + t,
       {sig(34, 0x6201, 32768, 0, kJune15)}},
      {"normalised with time, sequence",
       "22 82 03 00 01 00 10 00 00 FF FF 01" + t + " 00 40 00" + t2,
       {sig(34, 0x10, 65535, 1, kJune15), sig(34, 0x11, 16384, 0, kJune15 + 0.211)}},
      {"scaled with time", "23 01 03 00 01 00 01 62 00 FD FF 80" + t, {sig(35, 0x6201, -3, 0x80, kJune15)}},
      {"scaled with time, sequence",
       "23 82 03 00 01 00 FF FF 00 00 80 00" + t + " FF 7F 40" + t2,
       {sig(35, 0xFFFF, -32768, 0, kJune15), sig(35, 0x10000, 32767, 0x40, kJune15 + 0.211)}},
      {"floats with time",
       "24 02 03 00 01 00 01 62 00 00 00 80 BE 00" + t + " 07 62 00 00 00 C0 3F 40" + t2,
       {sig(36, 0x6201, -0.25, 0, kJune15), sig(36, 0x6207, 1.5, 0x40, kJune15 + 0.211)}},
      {"floats with time, sequence", "24 81 03 00 01 00 03 00 00 00 00 20 C1 11" + t, {sig(36, 3, -10, 0x11, kJune15)}},
      {"totals with time, unsigned as type 15",
       "25 01 03 00 01 00 01 62 00 FF FF FF FF 85" + t,
       {sig(37, 0x6201, 4294967295.0, 0, kJune15)}},
      {"totals with time, sequence",
       "25 82 25 00 01 00 04 62 00 40 E2 01 00 05" + t + " 01 00 00 00 06" + t2,
       {sig(37, 0x6204, 123456, 0, kJune15), sig(37, 0x6205, 1, 0, kJune15 + 0.211)}},
      {"none announced", "25 80 03 00 01 00", {}},
  };
  for (const auto& c : cases) {
    const auto asdu = hex(c.asdu);
    ASDU h;
    auto got = h.ParseASDU(asdu, Sender::Station);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(h.TypeID, asdu[0]) << c.name;
    // The object count comes from the header and the expected one from the table, so this also
    // catches a case whose text announces the wrong number.
    EXPECT_EQ(h.Length, c.signals.size()) << c.name;
    ASSERT_EQ(got->size(), c.signals.size()) << c.name;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      EXPECT_EQ((*got)[i], c.signals[i]) << c.name << " #" << i << ": " << Format("%+v", (*got)[i]);
    }
    // The station's own decoder refuses what it has always refused.
    ASDU refusing;
    // Leaving out the sender means Sender::Master, the way the station itself decodes.
    auto refused = refusing.ParseASDU(asdu);
    // An ASDU that announces no objects is accepted whatever its type and sender, so there is no
    // refusal to check.
    if (c.signals.empty()) continue;
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().text(), Format("暂不支持的数据类型: %d", asdu[0])) << c.name;
    // Still the initial 0: the refused type was not written to the header.
    EXPECT_EQ(refusing.TypeID, 0) << c.name;
  }
}

// Objects cut short fail the whole ASDU, in both forms, at every object; the octets a type does
// not read past its objects do not matter.
TEST_F(ApduTest, StationFramesCutShortFail) {
  const std::string t = " 10 27 1E 08 0F 06 18";
  // The cuts fall at different places: before a quality octet, inside the header, inside a time
  // tag of the first or second object, right after the second object's address, and where a whole
  // time tag should follow. Cases with a complete first object show that it does not rescue the
  // ASDU.
  for (const std::string& asdu : std::vector<std::string>{
           "0B 01 14 00 01 00 01 62 00 FF 7F",
           "0B 82 14 00 01 00 01 62 00 FF 7F 00 01 00",
           "0B 81 14 00",
           "22 01 03 00 01 00 01 62 00 00 80 00 10 27 1E 08 0F 06",
           "22 82 03 00 01 00 10 00 00 FF FF 01" + t + " 00 40 00 10 27",
           "23 02 03 00 01 00 01 62 00 FD FF 80" + t + " 02 62 00",
           "24 01 03 00 01 00 01 62 00 00 00 80 BE 00",
           "24 81 03 00 01 00 03 00 00 00 00 20 C1 11 10 27 1E 08 0F",
           "25 01 03 00 01 00 01 62 00 FF FF FF FF",
           "25 82 25 00 01 00 04 62 00 40 E2 01 00 05" + t + " 01 00 00 00 06 10 27 1E 08 0F 06",
       }) {
    const auto octets = hex(asdu);
    ASDU h;
    // A marker that none of the cases contains as a type, so that the check below can tell an
    // untouched header from a rewritten one.
    h.TypeID = 99;
    auto got = h.ParseASDU(octets, Sender::Station);
    ASSERT_FALSE(got.has_value()) << asdu;
    // The text quotes the whole ASDU, not just the object that was cut.
    EXPECT_EQ(got.error().text(), Format("asdu[%X]非法", octets)) << asdu;
    EXPECT_EQ(h.TypeID, 99) << asdu;
    // ReadMonitored decodes with ParseASDU first, so the same octets must fail there too.
    EXPECT_FALSE(ReadMonitored(octets).has_value()) << asdu;
  }
  // Octets beyond the announced objects are not read, as for every other type.
  ASDU h;
  auto got = h.ParseASDU(hex("0B 01 14 00 01 00 01 62 00 FF 7F 00 AA BB"), Sender::Station);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Signal>{sig(11, 0x6201, 32767)}));
}

// A master's reading of the objects: the decoder's offsets and SQ rules, the standard's reading,
// the quality flags and the CP56Time2a as sent.
TEST_F(ApduTest, MonitoredObjectsAsAMasterReadsThem) {
  // Type 37 with SQ and two objects of 5 + 7 = 12 octets each. One address, 0x6204, is sent, and
  // the second object's 0x6205 is counted from it.
  auto objects =
      ReadMonitored(hex("25 82 25 00 01 00 04 62 00 FF FF FF FF E5 10 27 9E 08 0F 06 18 "
                        "01 00 00 00 06 10 27 1E 08 0F 06 18"));
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].address, 0x6204u);
  EXPECT_EQ((*objects)[0].element.value, 4294967295.0);
  // The same four octets FF FF FF FF are read twice: `value` takes them as unsigned, 4294967295,
  // and `standard` as signed, -1.
  EXPECT_EQ((*objects)[0].element.standard, -1);
  // The octet is E5; its low five bits, here 5, are not part of the flags.
  EXPECT_EQ((*objects)[0].element.flags, 0xE0);
  ASSERT_TRUE((*objects)[0].time.has_value());
  // The minute octet 9E is 1E with its top bit set: the bit shows up as `invalid` and the minute
  // remains 30.
  EXPECT_TRUE((*objects)[0].time->invalid);
  EXPECT_EQ((*objects)[0].time->minute, 30);
  EXPECT_EQ((*objects)[1].address, 0x6205u);
  EXPECT_EQ((*objects)[1].element.standard, 1);
  EXPECT_FALSE((*objects)[1].time->invalid);

  // The double point with time keeps its own address in the sequence form, as the signal does.
  objects = ReadMonitored(hex("1F 82 03 00 01 00 01 62 00 C2 10 27 1E 08 0F 06 18 05 62 00 01 E3 27 1E 08 6F 06 18"));
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].address, 0x6201u);
  // The octet C2 is split: its low two bits give state 2 and the upper bits give flags C0. A
  // signal's `Value` would hold the whole octet, 194.
  EXPECT_EQ((*objects)[0].element.standard, 2);
  EXPECT_EQ((*objects)[0].element.flags, 0xC0);
  // Read from the octets 05 62 00. Counting from the first address would have given 0x6202.
  EXPECT_EQ((*objects)[1].address, 0x6205u);
  // The field holds the milliseconds of the minute as sent, 0x27E3, not split into seconds and
  // remainder.
  EXPECT_EQ((*objects)[1].time->milliseconds, 10211);

  // Without a CP56Time2a there is no time; without elements there are no objects.
  objects = ReadMonitored(hex("02 01 03 00 01 00 01 62 00 01 10 27 1E"));
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_FALSE((*objects)[0].time.has_value());
  objects = ReadMonitored(hex("2E 01 07 00 01 00 01 60 00 81"));
  ASSERT_TRUE(objects.has_value());
  // A command type has no element reader, so the result is an empty list and not an error.
  EXPECT_TRUE(objects->empty());
  // A set-point's confirmation is read, and has no monitored objects; a type outside the table is
  // refused.
  objects = ReadMonitored(hex("30 01 07 00 01 00 01 60 00 FF 7F 00"));
  ASSERT_TRUE(objects.has_value());
  EXPECT_TRUE(objects->empty());
  // 0x2C is 44. The refusal comes from the ParseASDU call inside ReadMonitored and passes through
  // unchanged.
  auto refused = ReadMonitored(hex("2C 01 06 00 01 00 01 60 00 01"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "暂不支持的数据类型: 44");
}

// What follows the three-octet object address is kept as received, whatever its length; the
// instant needs exactly seven octets, so six are kept but give 0.
TEST_F(ApduTest, ClockSynchronisationKeepsRawTime) {
  struct Case {
    std::string body;
    std::vector<uint8_t> tsByte;
    double ts;
  };
  // In the second case the masks undo the extra bits: DE & 3F = 1E, 88 & 1F = 08 and 6F & 1F = 0F,
  // which are the octets of the first case. `tsByte` must nevertheless show the octets with those
  // bits still set.
  const std::vector<Case> cases = {
      {"00 00 00 00 67 01 06 00 01 00 00 00 00 10 27 1E 08 0F 06 18", hex("10 27 1E 08 0F 06 18"), kJune15},
      // Day of week 3 in the day octet, invalid and summer bits set: the same instant.
      {"00 00 00 00 67 01 06 00 01 00 00 00 00 10 27 DE 88 6F 06 18", hex("10 27 DE 88 6F 06 18"), kJune15},
      {"00 00 00 00 67 01 06 00 01 00 00 00 00 10 27 1E 08 0F 06", hex("10 27 1E 08 0F 06"), 0},
      {"00 00 00 00 67 01 06 00 01 00 00 00 00", {}, 0},
      {"00 00 00 00 67 00 06 00 01 00 00 00 00 10 27 1E 08 0F 06 18", {}, 0},  // no objects: nothing read
  };
  for (const auto& c : cases) {
    APDU apdu;
    ASSERT_FALSE(apdu.parseAPDU(hex(c.body))) << c.body;
    EXPECT_EQ(apdu.ASDU.TsByte, c.tsByte) << c.body;
    // With no objects there are no signals, so for the last case the loop does not run and just
    // the empty `TsByte` is checked.
    for (const auto& s : apdu.Signals) {
      EXPECT_EQ(s.Ts, c.ts) << c.body;
      EXPECT_EQ(s.Address, 0u);
    }
  }
}

// Error texts nest: the outer one quotes the whole input, then the ASDU without the four control
// octets, then the cause, which may quote the ASDU again.
TEST_F(ApduTest, FailuresCarryExactTexts) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Octets print as two upper-case digits with nothing between them, and an empty input as empty
  // brackets. The type 47 case announces an object but ends after the header: the type is refused
  // before any object is looked for, so the text names the type and not the length. The last case
  // announces three floats and carries two.
  const std::vector<Case> cases = {
      {"", "APDU报文[]非法"},
      {"07 00 00", "APDU报文[070000]非法"},
      {"00 00 00 00 64 01 06 00 01", "APDU报文[000000006401060001]解析ASDU域[6401060001]异常: asdu[6401060001]非法"},
      {"00 00 00 00 2D 01 06 00 01 00 01 60 00 01",
       "APDU报文[000000002D0106000100016000 01]解析ASDU域[2D010600010001600001]异常: 暂不支持的数据类型: 45"},
      {"00 00 00 00 2F 01 07 00 01 00",
       "APDU报文[000000002F01070001 00]解析ASDU域[2F0107000100]异常: 暂不支持的数据类型: 47"},
      {"00 00 00 00 0D 03 03 00 01 00 01 00 00 00 00 C0 3F 00 02 00 00 00 00 20 41 00",
       "APDU报文[000000000D0303000100010000 0000C03F000200000000204100]解析ASDU域[0D0303000100010000 "
       "0000C03F000200000000204100]"
       "异常: asdu[0D0303000100010000 0000C03F000200000000204100]非法"},
  };
  for (const auto& c : cases) {
    APDU apdu;
    Error err = apdu.parseAPDU(hex(c.body));
    ASSERT_TRUE(err) << c.body;
    std::string want = c.text;
    std::erase(want, ' ');  // the table's blanks are for reading only
    std::string got = err.text();
    // The decoder's text has blanks of its own, such as those after its colons, so both sides lose
    // theirs before the comparison.
    std::erase(got, ' ');
    EXPECT_EQ(got, want);
  }
  // Blanks matter in one place: between the colon and the inner text.
  APDU apdu;
  EXPECT_EQ(apdu.parseAPDU(hex("00 00 00 00 2D 01 06 00 01 00 01 60 00 01")).text(),
            "APDU报文[000000002D010600010001600001]解析ASDU域[2D010600010001600001]异常: 暂不支持的数据类型: 45");
}

// Probes the length check at its edge. In the first body the second object's element would start
// at octet 13 of the ASDU, which needs 14 octets, and there are 13.
TEST_F(ApduTest, ObjectsPastTheEndFail) {
  // Each body is one octet short of what its objects need.
  for (std::string body : {
           "00 00 00 00 01 02 14 00 01 00 01 62 00 01 02 62 00",
           "00 00 00 00 01 82 14 00 01 00 01 62 00 01",
           "00 00 00 00 01 81 14 00 01 00 01 62",
           "00 00 00 00 02 01 03 00 01 00 01 62 00 01 10 27",
           "00 00 00 00 04 82 03 00 01 00 01 62 00 01 10 27 1E 01 10",
           "00 00 00 00 09 01 14 00 01 00 06 62 00 D2 04",
           "00 00 00 00 09 82 14 00 01 00 06 62 00 D2 04 00 01 00",
           "00 00 00 00 0F 01 25 00 01 00 04 62 00 04 03 02 01",
           "00 00 00 00 0F 82 25 00 01 00 04 62 00 00 00 C0 3F 00 0A 00 00 00",
           "00 00 00 00 1E 01 03 00 01 00 01 62 00 01 10 27 1E 08 0F 06",
           "00 00 00 00 2E 01 06 00 01 00 01 60 00",
           "00 00 00 00 67 01 06 00 01 00 00 00",
           "00 00 00 00 68 01 06 00 01 00 00 00 00",
           "00 00 00 00 68 01 06 00 01 00 00 00 00 AA",
       }) {
    APDU apdu;
    Error err = apdu.parseAPDU(hex(body));
    ASSERT_TRUE(err) << body;
    // This word appears in the text for cut objects but not in the one for an unsupported type, so
    // a case refused for its type would not pass.
    EXPECT_NE(err.text().find("非法"), std::string::npos) << err.text();
  }
}

TEST_F(ApduTest, FailedDecodeLeavesPreviousResult) {
  APDU apdu;
  // Fills the target with something to lose: N(S) 1, N(R) 2 and two single points.
  ASSERT_FALSE(apdu.parseAPDU(hex("02 00 04 00 01 82 14 00 01 00 01 62 00 01 00")));
  // A full copy, since the loop goes on decoding into `apdu` itself.
  const APDU before = apdu;
  // The failures strike at different stages: too few octets for a control field, a float list that
  // breaks off after one whole object, and a time tag cut short. The last two have a valid control
  // field by then, which must not reach the target either.
  for (std::string bad : {"01 02", "00 00 00 00 0D 03 03 00 01 00 01 00 00 00 00 C0 3F 00",
                          "00 00 00 00 1F 01 03 00 01 00 01 62 00 02 10 27"}) {
    ASSERT_TRUE(apdu.parseAPDU(hex(bad))) << bad;
    EXPECT_EQ(apdu.Len, before.Len);
    EXPECT_EQ(apdu.CtrFrame, before.CtrFrame);
    EXPECT_EQ(apdu.ASDU.TypeID, before.ASDU.TypeID);
    EXPECT_EQ(apdu.Signals, before.Signals);
  }
  ASDU asdu;
  asdu.TypeID = 9;
  // Type 103 is the one that fills `TsByte`, so a preset value shows whether the failed decode
  // wrote to it.
  asdu.TsByte = {1};
  // Eight octets: the object address lacks its third octet.
  ASSERT_FALSE(asdu.ParseASDU(hex("67 01 06 00 01 00 00 00")).has_value());
  EXPECT_EQ(asdu.TypeID, 9);
  EXPECT_EQ(asdu.TsByte, std::vector<uint8_t>{1});
}

// The pattern counts as the octets AA 55 in that order, with causes 6, 7 and 0x30 alike. A wrong
// pattern is no error: the decode succeeds and the flag stays false. With an object count of 0 the
// octets are not looked at, so even AA 55 is not reported.
TEST_F(ApduTest, TestCommandPatternIsReported) {
  struct Case {
    std::string body;
    bool pattern;
  };
  const std::vector<Case> cases = {
      {"00 00 00 00 68 01 07 00 01 00 00 00 00 AA 55", true},  {"00 00 00 00 68 01 06 00 01 00 00 00 00 AA 55", true},
      {"00 00 00 00 68 01 30 00 01 00 00 00 00 AA 55", true},  {"00 00 00 00 68 01 07 00 01 00 00 00 00 AA 54", false},
      {"00 00 00 00 68 01 07 00 01 00 00 00 00 55 AA", false}, {"00 00 00 00 68 00 07 00 01 00 00 00 00 AA 55", false},
  };
  for (const auto& c : cases) {
    APDU apdu;
    ASSERT_FALSE(apdu.parseAPDU(hex(c.body))) << c.body;
    EXPECT_EQ(apdu.ASDU.TestPattern, c.pattern) << c.body;
  }
}

TEST_F(ApduTest, TimeTags) {
  EXPECT_EQ(ParseTime(hex("10 27 1E 08 0F 06 18")), kJune15);
  // Exact equality holds because the decoder adds 211 / 1000.0, which rounds to the same double as
  // the literal 0.211.
  EXPECT_EQ(ParseTime(hex("E3 27 1E 08 0F 06 18")), kJune15 + 0.211);
  // Month 13 is January of the next year, day 0 the last day of the month before; 65535 ms are
  // 65 s, five seconds into the next minute.
  EXPECT_EQ(ParseTime(hex("00 00 00 00 01 0D 18")), ParseTime(hex("00 00 00 00 01 01 19")));
  // 0x1D is 29: the day before 1 March 2024 is 29 February, as it is a leap year.
  EXPECT_EQ(ParseTime(hex("00 00 00 00 00 03 18")), ParseTime(hex("00 00 00 00 1D 02 18")));
  // 65535 ms carry into minute 1 and leave 5535 ms, which is 0x159F, sent as 9F 15.
  EXPECT_EQ(ParseTime(hex("FF FF 00 00 01 01 18")), ParseTime(hex("9F 15 01 00 01 01 18")));
  // Six octets and then eight: a tag of the wrong length gives 0 and is not read in part.
  EXPECT_EQ(ParseTime(hex("10 27 1E 08 0F 06")), 0);
  EXPECT_EQ(ParseTime(hex("10 27 1E 08 0F 06 18 00")), 0);

  EXPECT_EQ(ParseShortTime(hex("10 27")), 0);
  // Date and hour come from the clock at the moment of the call, so only the minute, the second
  // and the fraction can be checked.
  const double ts = ParseShortTime(hex("E3 27 1E"));
  const auto whole = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  localtime_r(&whole, &tm);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_EQ(tm.tm_sec, 10);
  // Neighbouring doubles of this size lie about 2.4e-7 apart, so the fraction left after the
  // subtraction is not exactly 0.211; 1e-6 leaves room for that.
  EXPECT_NEAR(ts - std::floor(ts), 0.211, 1e-6);  // a fraction beside 1.7e9 seconds
}

// Needs no fixture, as no time is involved. The count takes the low seven bits, so 127 is the most
// one ASDU can announce, and 0x80 is a sequence of no objects.
TEST(ParseVariable, SplitsFlagAndCount) {
  EXPECT_EQ(ParseVariable(0x83), std::make_pair(true, uint8_t{3}));
  EXPECT_EQ(ParseVariable(0x7F), std::make_pair(false, uint8_t{127}));
  EXPECT_EQ(ParseVariable(0x80), std::make_pair(true, uint8_t{0}));
}

}  // namespace
}  // namespace relay::iec104
