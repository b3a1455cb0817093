/*
 * Frames built by the encoders are compared as hex text or fed to APDU::parseAPDU; hand-written
 * station frames go through the same parser and then to pointsOf or confirmationOf. The readers
 * need both the decoded APDU and the octets it came from, so the tests keep the two together. The
 * expected octets are written out by hand, so an encoder and a decoder that share a mistake still
 * fail. No socket and no Master is involved.
 */
#include "frames.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "service/testsupport/raw_master.h"

namespace relay::master104 {
namespace {

using service::testsupport::Hex;

// Decodes a whole frame the way the station does.
iec104::APDU decode(const Bytes& frame) {
  // parseAPDU starts at the control field, so the start and length octets are skipped. A parse
  // error is recorded as a test failure but does not stop the test; the APDU is returned as far as
  // it was filled.
  iec104::APDU a;
  Error err = a.parseAPDU(std::span<const uint8_t>(frame).subspan(2));
  EXPECT_FALSE(err) << err.text();
  return a;
}

TEST(MasterFrames, ControlFramesCarryTheirSequenceNumbers) {
  EXPECT_EQ(hexOf(encodeU(iec104::startDtAct)), "68 04 07 00 00 00");
  EXPECT_EQ(hexOf(encodeU(iec104::testFrAct)), "68 04 43 00 00 00");
  // N(R) sits above the lowest bit of its two octets, low octet first: 5 becomes 10, hence 0A 00,
  // and the largest number 32767 becomes 65534, hence FE FF.
  EXPECT_EQ(hexOf(encodeS(5)), "68 04 01 00 0A 00");
  EXPECT_EQ(hexOf(encodeS(32767)), "68 04 01 00 FE FF");
  EXPECT_EQ(hexOf(encodeI(0, 0, interrogationAsdu(1))), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
  // N(S) 3 is doubled to 06 00 and N(R) 300 to 600, which is 0x0258 and goes out as 58 02. The
  // common address 0x0102 also travels low octet first, as 02 01.
  EXPECT_EQ(hexOf(encodeI(3, 300, counterInterrogationAsdu(0x0102))),
            "68 0E 06 00 58 02 65 01 06 00 02 01 00 00 00 05");
}

TEST(MasterFrames, TheStationsDecoderReadsEveryCommandAsSent) {
  struct Case {
    const char* name;
    Bytes asdu;
    uint8_t type;
    uint16_t cause;
    int64_t pointNo, commandType, controlType;
  };
  // The last three columns are what the decoder derives from address and command octet. The
  // addresses 24577, 24578 and 24580 give point numbers 0, 1 and 3, a select gives command type 1,
  // and the control type is 1 for off and 2 for on.
  const Case cases[] = {
      {"interrogation", interrogationAsdu(7), 100, 6, 0, 0, 0},
      {"counter interrogation", counterInterrogationAsdu(7), 101, 6, 0, 0, 0},
      {"execute on", doubleCommandAsdu(7, 24577, false, true, +iec104::Cot::Activation), 46, 6, 0, 0, 2},
      {"select off", doubleCommandAsdu(7, 24580, true, false, +iec104::Cot::Activation), 46, 6, 3, 1, 1},
      {"cancel on", doubleCommandAsdu(7, 24578, true, true, +iec104::Cot::Deactivation), 46, 8, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iec104::APDU a = decode(encodeI(4, 9, c.asdu));
    EXPECT_EQ(a.CtrType, iec104::kIFormat);
    EXPECT_EQ(std::get<iec104::IFrame>(a.CtrFrame), (iec104::IFrame{4, 9}));
    EXPECT_EQ(a.ASDU.TypeID, c.type);
    EXPECT_EQ(a.ASDU.Cause, c.cause);
    EXPECT_EQ(a.ASDU.PublicAddress, 7);
    ASSERT_EQ(a.Signals.size(), 1u);
    EXPECT_EQ(a.Signals[0].PointNo, c.pointNo);
    EXPECT_EQ(a.Signals[0].CommandType, c.commandType);
    EXPECT_EQ(a.Signals[0].ControlType, c.controlType);
  }
}

// Every command type's element as the standard lays it out, and its time-tagged form with the
// UTC time behind it.
TEST(MasterFrames, CommandsOfEveryTypeCarryTheirElement) {
  struct Case {
    const char* name;
    uint8_t type;
    bool select;
    bool on;
    double value;
    const char* element;
  };
  // Multi-octet values go low octet first with the qualifier last: 300 is 0x012C, so 2C 01, and
  // select sets 0x80 in the octet behind it. For single, double and step commands state and select
  // share one octet, so double on with select is 0x02 | 0x80 = 82. The bitstring has no qualifier
  // octet, so its select flag must leave no trace.
  const Case cases[] = {
      {"single on, execute", 45, false, true, 0, "01"},
      {"single off, select", 45, true, false, 0, "80"},
      {"double on, select", 46, true, true, 0, "82"},
      {"step lower", 47, false, false, 1, "01"},
      {"step higher, select", 47, true, false, 2, "82"},
      {"normalised -32768", 48, false, false, -32768, "00 80 00"},
      {"scaled 300, select", 49, true, false, 300, "2C 01 80"},
      {"float 12.5", 50, false, false, 12.5, "00 00 48 41 00"},
      {"bitstring, select ignored", 51, true, false, 4294967295.0, "FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes element = commandElement(c.type, c.select, c.on, c.value);
    EXPECT_EQ(hexOf(element), c.element);
    // Address 24578 is 0x6002 and takes three octets, 02 60 00, in front of the element.
    EXPECT_EQ(hexOf(commandAsdu(1, c.type, 24578, element, 6)),
              fmt::format("{:02X} 01 06 00 01 00 02 60 00 {}", c.type, c.element));
  }
  // 2026-12-16 22:47:06.123 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797461226123));
  // 6.123 s are 6123 ms, 0x17EB, sent as EB 17. Minute 47 is 2F and hour 22 is 16. Day 16 and
  // Wednesday share an octet: 16 | (3 << 5) = 0x70. Month 12 and year 26 follow as 0C and 1A.
  EXPECT_EQ(hexOf(cp56TimeUtc(t)), "EB 17 2F 16 70 0C 1A");
  // The element is built with the plain type 46 while the ASDU carries the time-tagged type 59
  // (3B): the element is the same for both, and the time is appended behind it.
  EXPECT_EQ(hexOf(commandAsdu(1, 59, 24577, commandElement(46, false, true, 0), 8, cp56TimeUtc(t))),
            "3B 01 08 00 01 00 01 60 00 02 EB 17 2F 16 70 0C 1A");
}

TEST(MasterFrames, ClockSynchronisationCarriesTheLocalTimeToTheMillisecond) {
  // 2024-06-15 08:30:10.250 local time, a Saturday.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0. With tm_isdst at -1, mktime decides itself whether
  // summer time applies, so the test holds in whatever zone the machine runs.
  tm.tm_year = 124, tm.tm_mon = 5, tm.tm_mday = 15, tm.tm_hour = 8, tm.tm_min = 30, tm.tm_sec = 10, tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(250);
  const Bytes time = cp56Time(t);
  ASSERT_EQ(time.size(), 7u);
  EXPECT_EQ(time[0] | (time[1] << 8), 10250);
  EXPECT_EQ(time[2], 30);
  // The mask drops the summer-time bit, which depends on the machine's zone.
  EXPECT_EQ(time[3] & 0x1F, 8);
  EXPECT_EQ(time[4], 15 | (6 << 5)) << "day 15, Saturday = 6";
  EXPECT_EQ(time[5], 6);
  EXPECT_EQ(time[6], 24);

  iec104::APDU a = decode(encodeI(0, 0, clockSyncAsdu(1, t)));
  EXPECT_EQ(a.ASDU.TypeID, 103);
  EXPECT_EQ(a.ASDU.TsByte, time);
  ASSERT_EQ(a.Signals.size(), 1u);
  // The decoder must turn the local time back into the same instant, in seconds with the
  // milliseconds as fraction.
  EXPECT_DOUBLE_EQ(a.Signals[0].Ts,
                   std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / 1000.0);
}

TEST(MasterFrames, PointsReadValuesAndQualityPerType) {
  // Single points: on, and off with IV and NT.
  Bytes sp = Hex("68 12 00 00 02 00 01 02 14 00 01 00 01 62 00 01 02 62 00 C0");
  // The count octet 02 announces two objects with an address of their own: 01 62 00 is 0x6201,
  // 25089. The second object's C0 has state bit 0 clear and the flags IV 0x80 and NT 0x40 set.
  auto points = pointsOf(decode(sp), sp, "gi");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ioa, 25089u);
  EXPECT_EQ(points[0].type, "M_SP_NA_1");
  EXPECT_EQ(points[0].value, 1);
  EXPECT_EQ(points[0].quality, 0);
  EXPECT_EQ(points[1].ioa, 25090u);
  EXPECT_EQ(points[1].value, 0);
  EXPECT_EQ(points[1].quality, 0xC0);
  EXPECT_EQ(qualityText(1, points[1].quality), "IV NT");
  EXPECT_FALSE(points[0].raw);

  // Normalised value 1234 as the station writes it, and 0xFFFF: the unsigned number and the
  // normalised fraction.
  Bytes me = Hex("68 16 02 00 02 00 09 02 14 00 07 00 06 62 00 D2 04 00 07 62 00 FF FF 11");
  // The octets FF FF are 65535 as the unsigned value and -1 as the signed one, so raw is -1/32768.
  // The quality 0x11 is BL 0x10 plus OV 0x01.
  points = pointsOf(decode(me), me, "gi");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ca, 7);
  EXPECT_EQ(points[0].ioa, 25094u);
  EXPECT_EQ(points[0].value, 1234);
  ASSERT_TRUE(points[0].raw);
  EXPECT_DOUBLE_EQ(*points[0].raw, 1234 / 32768.0);
  EXPECT_EQ(points[1].value, 65535);
  EXPECT_DOUBLE_EQ(*points[1].raw, -1 / 32768.0);
  EXPECT_EQ(qualityText(9, points[1].quality), "BL OV");

  // Integrated totals in sequence form from 25092: 1.5, then 2.0 with the carry flag.
  Bytes it = Hex("68 17 02 00 02 00 0F 82 25 00 01 00 04 62 00 00 00 C0 3F 00 00 00 00 40 20");
  // In 82 the top bit marks the sequence form with two objects: one address is sent, and the
  // second object takes the next one, 25093. Each object is four counter octets and one quality
  // octet.
  points = pointsOf(decode(it), it, "ci");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ioa, 25092u);
  EXPECT_EQ(points[0].value, 1.5);
  // raw is the same four octets read as an integer: 1.5f has the bits 0x3FC00000, so 1069547520.
  EXPECT_EQ(*points[0].raw, std::bit_cast<int32_t>(1.5f));
  EXPECT_EQ(points[0].quality, 0);
  EXPECT_EQ(points[1].ioa, 25093u);
  EXPECT_EQ(points[1].value, 2.0);
  EXPECT_EQ(qualityText(15, points[1].quality), "CY");
  EXPECT_EQ(points[1].step, "ci");

  Bytes con = Hex("68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
  // A confirmation of the general interrogation is an I-frame without measured data, so it must
  // yield no points.
  EXPECT_TRUE(pointsOf(decode(con), con, "gi").empty());
}

TEST(MasterFrames, PointsAndConfirmationsHaveAFixedJsonForm) {
  Bytes sp = Hex("68 0E 00 00 02 00 01 01 14 00 01 00 01 62 00 01");
  auto points = pointsOf(decode(sp), sp, "gi");
  ASSERT_EQ(points.size(), 1u);
  // raw and link are left out when empty, and the cause is not part of a point's JSON.
  EXPECT_EQ(json::Marshal(points[0]).value(),
            R"({"step":"gi","ca":1,"ioa":25089,"type":"M_SP_NA_1","typeId":1,"value":1,"quality":0})");
  Bytes me = Hex("68 10 02 00 02 00 09 01 14 00 01 00 06 62 00 00 40 00");
  points = pointsOf(decode(me), me, "gi");
  EXPECT_EQ(json::Marshal(points[0]).value(),
            R"({"step":"gi","ca":1,"ioa":25094,"type":"M_ME_NA_1","typeId":9,"value":16384,"quality":0,"raw":0.5})");

  Bytes neg = Hex("68 0E 00 00 02 00 2E 01 47 00 01 00 01 60 00 02");
  // The cause octet 47 is the negative bit 0x40 plus cause 7, so the two must come out as separate
  // fields. dco is read but is not part of the JSON.
  Confirmation c = confirmationOf(decode(neg), neg, "execute");
  EXPECT_EQ(c.dco, 0x02);
  EXPECT_EQ(json::Marshal(c).value(),
            R"({"step":"execute","ca":1,"ioa":24577,"type":"C_DC_NA_1","cause":7,"negative":true})");
}

// Spontaneous data in the time-tagged types and the scaled value: the protocol's decoder reads
// them as a station sends them (the station's own decoder refuses them), every time tag is
// printed as sent.
TEST(MasterFrames, SpontaneousTypesCarryTheirTime) {
  const std::string t = "EB 17 2F 16 4F 0C 1A";  // 2026-12-15 22:47:06.123
  struct Case {
    std::string frame;
    std::string type;
    double value;
    uint8_t quality;
    std::optional<double> raw;
  };
  // FD FF is -3 as a signed 16-bit value, 00 00 80 BE is the float -0.25, and 40 E2 01 00 is
  // 0x0001E240, 123456. The counter's last octet 85 holds IV plus low bits that are no quality
  // flags, so the expected quality is 0x80. Type 34 alone is expected to have a raw value.
  const std::vector<Case> cases{
      {"68 15 02 00 00 00 1E 01 03 00 01 00 01 62 00 41 " + t, "M_SP_TB_1", 1, 0x40, std::nullopt},
      {"68 15 02 00 00 00 1F 01 03 00 01 00 01 62 00 02 " + t, "M_DP_TB_1", 2, 0, std::nullopt},
      {"68 17 02 00 00 00 22 01 03 00 01 00 01 62 00 00 40 00 " + t, "M_ME_TD_1", 16384, 0, 0.5},
      {"68 17 02 00 00 00 23 01 03 00 01 00 01 62 00 FD FF 80 " + t, "M_ME_TE_1", -3, 0x80, std::nullopt},
      {"68 19 02 00 00 00 24 01 03 00 01 00 01 62 00 00 00 80 BE 00 " + t, "M_ME_TF_1", -0.25, 0, std::nullopt},
      {"68 19 02 00 00 00 25 01 03 00 01 00 01 62 00 40 E2 01 00 85 " + t, "M_IT_TB_1", 123456, 0x80, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes f = Hex(c.frame);
    iec104::APDU apdu;
    // The sender argument selects the reading of station frames; the decode helper above does not
    // pass it.
    Error err = apdu.parseAPDU(std::span<const uint8_t>(f).subspan(2), iec104::Sender::Station);
    ASSERT_FALSE(err) << c.type << ": " << err.text();
    auto points = pointsOf(apdu, f, "watch");
    ASSERT_EQ(points.size(), 1u) << c.type;
    const Point& p = points[0];
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.ioa, 25089u) << c.type;
    EXPECT_EQ(p.value, c.value) << c.type;
    EXPECT_EQ(p.quality, c.quality) << c.type;
    EXPECT_EQ(p.raw, c.raw) << c.type;
    EXPECT_EQ(p.cause, 3) << c.type;
    EXPECT_EQ(p.time, std::optional<std::string>("2026-12-15 22:47:06.123")) << c.type;
  }
  // Scaled values without time, two objects; a frame whose objects do not fill it is refused.
  const Bytes nb = Hex("68 16 02 00 00 00 0B 02 14 00 01 00 01 62 00 FF 7F 00 02 62 00 00 80 00");
  iec104::APDU apdu;
  ASSERT_FALSE(apdu.parseAPDU(std::span<const uint8_t>(nb).subspan(2), iec104::Sender::Station));
  auto points = pointsOf(apdu, nb, "gi");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].value, 32767);
  EXPECT_EQ(points[1].value, -32768);
  EXPECT_FALSE(points[1].time);
  const Bytes cut = Hex("68 15 02 00 00 00 0B 02 14 00 01 00 01 62 00 FF 7F 00 02 62 00 00 80");
  // The length octet fits the octets present, but two scaled objects of six octets need 12 and 11
  // are there. After the failed parse, pointsOf on the same APDU must give nothing, not the points
  // of the previous frame.
  EXPECT_TRUE(apdu.parseAPDU(std::span<const uint8_t>(cut).subspan(2), iec104::Sender::Station));
  EXPECT_TRUE(pointsOf(apdu, cut, "gi").empty());
  // The types the station's decoder reads take the same road.
  const Bytes sp = Hex("68 0E 02 00 00 00 01 01 14 00 01 00 01 62 00 01");
  ASSERT_FALSE(apdu.parseAPDU(std::span<const uint8_t>(sp).subspan(2), iec104::Sender::Station));
  points = pointsOf(apdu, sp, "gi");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].value, 1);
  // For type 37 the bit 0x80 is still named IV, as for the plain counter type 15.
  EXPECT_EQ(qualityText(37, 0x80), "IV");
}

}  // namespace
}  // namespace relay::master104
