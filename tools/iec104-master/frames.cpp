/*
 * Builds the frames the master sends and turns received ones into records for printing. On the way
 * out, an ASDU is put together from header, object address, element and, for tagged commands, a
 * time; encodeI then wraps it with the sequence numbers. On the way in, type, address and cause
 * come from the decoded APDU, while the objects are read from the octets of the same frame, so
 * both arguments must belong together. Nothing is kept between calls: sequence numbers and times
 * are the caller's.
 */
#include "frames.h"

#include <bit>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "iec104/elements.h"
#include "iec104/type_table.h"

namespace relay::master104 {
namespace {

// Low octet first: 24577 is 0x6001 and goes out as 01 60 00. Bits above the 24th are dropped, so
// the range has to be checked before, as the command line does.
void putIoa(Bytes& b, uint32_t ioa) {
  b.push_back(static_cast<uint8_t>(ioa & 0xFF));
  b.push_back(static_cast<uint8_t>((ioa >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>((ioa >> 16) & 0xFF));
}

// The fixed octets say one information object (0x01) and originator address 0. The common address
// goes low octet first, so 0x0102 becomes 02 01.
Bytes header(uint8_t type, uint8_t cause, uint16_t ca) {
  return Bytes{type, 0x01, cause, 0x00, static_cast<uint8_t>(ca & 0xFF), static_cast<uint8_t>(ca >> 8)};
}

// The ASDU starts behind the start octet, the length octet and the four control octets.
constexpr std::size_t kAsduOffset = 6;

// An offset past the end gives 0 instead of a read outside the frame, so a cut-off ASDU shows
// zeros for its missing octets.
uint8_t octetAt(std::span<const uint8_t> frame, std::size_t asduOffset) {
  const std::size_t i = kAsduOffset + asduOffset;
  return i < frame.size() ? frame[i] : 0;
}

// The milliseconds field counts from the start of the minute and includes the seconds: 12345
// prints as 12.345.
std::string timeText(const iec104::CP56Time2a& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}{}", 2000 + t.year, t.month, t.day, t.hour, t.minute,
                     t.milliseconds / 1000, t.milliseconds % 1000, t.invalid ? " IV" : "");
}

}  // namespace

Bytes encodeU(iec104::UCode cmd) { return Bytes{0x68, 0x04, cmd[0], cmd[1], cmd[2], cmd[3]}; }

Bytes encodeS(uint16_t nr) {
  // The number sits in the upper 15 bits of its two octets, hence the shift: 200 becomes 400,
  // which is 0x0190 and goes out as 90 01.
  nr = static_cast<uint16_t>((nr & kSeqMask) << 1);
  return Bytes{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr & 0xFF), static_cast<uint8_t>(nr >> 8)};
}

Bytes encodeI(uint16_t ns, uint16_t nr, std::span<const uint8_t> asdu) {
  // The shift also leaves the lowest bit of the first control octet at 0, which is what marks an
  // I-frame.
  ns = static_cast<uint16_t>((ns & kSeqMask) << 1);
  nr = static_cast<uint16_t>((nr & kSeqMask) << 1);
  // The length octet counts the four control octets and the ASDU but not itself or the start
  // octet: a 10-octet interrogation gives 14. The standard allows 253 at most, so asdu may have up
  // to 249 octets.
  Bytes f{0x68,
          static_cast<uint8_t>(4 + asdu.size()),
          static_cast<uint8_t>(ns & 0xFF),
          static_cast<uint8_t>(ns >> 8),
          static_cast<uint8_t>(nr & 0xFF),
          static_cast<uint8_t>(nr >> 8)};
  // Octet by octet: g++ 12 at -O3 reports a false overflow for a range insert here.
  f.reserve(f.size() + asdu.size());
  for (uint8_t b : asdu) f.push_back(b);
  return f;
}

Bytes interrogationAsdu(uint16_t ca) {
  Bytes b = header(+iec104::TypeId::C_IC_NA_1, +iec104::Cot::Activation, ca);
  // Address 0, because the command is for the station as a whole and not for one object.
  putIoa(b, 0);
  // Qualifier 20 asks for the whole station, not for one of the interrogation groups.
  b.push_back(20);
  return b;
}

Bytes counterInterrogationAsdu(uint16_t ca) {
  Bytes b = header(+iec104::TypeId::C_CI_NA_1, +iec104::Cot::Activation, ca);
  putIoa(b, 0);
  // Request 5 is the general counter request; the freeze bits stay 0, so the counters are read
  // without being frozen or reset.
  b.push_back(0x05);
  return b;
}

Bytes cp56Time(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Seconds and milliseconds share one 16-bit field: 59.999 s is 59999, which fits.
  const uint16_t msInMinute = static_cast<uint16_t>(tm.tm_sec * 1000 + ms % 1000);
  const int dow = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // 1 = Monday .. 7 = Sunday
  // Several octets carry two things: the hour has the summer-time flag in its top bit, the day has
  // the weekday in its upper three bits. Wednesday the 15th is 15 | 3 << 5, or 0x6F. The year is
  // counted from 2000.
  return Bytes{static_cast<uint8_t>(msInMinute & 0xFF),
               static_cast<uint8_t>(msInMinute >> 8),
               static_cast<uint8_t>(tm.tm_min & 0x3F),
               static_cast<uint8_t>((tm.tm_hour & 0x1F) | (tm.tm_isdst > 0 ? 0x80 : 0)),
               static_cast<uint8_t>((tm.tm_mday & 0x1F) | (dow << 5)),
               static_cast<uint8_t>((tm.tm_mon + 1) & 0x0F),
               static_cast<uint8_t>((tm.tm_year + 1900 - 2000) & 0x7F)};
}

Bytes clockSyncAsdu(uint16_t ca, std::chrono::system_clock::time_point t) {
  Bytes b = header(+iec104::TypeId::C_CS_NA_1, +iec104::Cot::Activation, ca);
  putIoa(b, 0);
  for (uint8_t o : cp56Time(t)) b.push_back(o);
  return b;
}

// Used for tagging commands in UTC, whereas cp56Time gives local time for the clock
// synchronisation; swapping them would shift the time by the zone's offset.
Bytes cp56TimeUtc(std::chrono::system_clock::time_point t) {
  Bytes b;
  iec104::putCP56Time2a(b, iec104::cp56FromUnixMillis(
                               std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
  return b;
}

// The select bit is the top bit of the command octet, or of the qualifier behind a set-point.
// Single and double commands use on and ignore value; the other types do the reverse. A double
// command to select "on" gives 0x82.
Bytes commandElement(uint8_t type, bool select, bool on, double value) {
  const uint8_t se = select ? 0x80 : 0x00;
  Bytes b;
  switch (type) {
    case +iec104::TypeId::C_SC_NA_1: b.push_back(static_cast<uint8_t>(se | (on ? 0x01 : 0x00))); break;
    case +iec104::TypeId::C_DC_NA_1: b.push_back(static_cast<uint8_t>(se | (on ? 0x02 : 0x01))); break;
    case +iec104::TypeId::C_RC_NA_1:
      b.push_back(static_cast<uint8_t>(se | (static_cast<uint8_t>(value) & 0x03)));
      break;
    case +iec104::TypeId::C_SE_NA_1:
    case +iec104::TypeId::C_SE_NB_1:
      // Goes through int16_t because converting a negative double straight to an unsigned type is
      // undefined; -32768 becomes 0x8000, sent as 00 80.
      iec104::putU16LE(b, static_cast<uint16_t>(static_cast<int16_t>(value)));
      b.push_back(se);
      break;
    case +iec104::TypeId::C_SE_NC_1:
      iec104::putF32LE(b, static_cast<float>(value));
      b.push_back(se);
      break;
    // A bitstring has no qualifier octet, so select has no effect on it.
    default: iec104::putU32LE(b, static_cast<uint32_t>(value)); break;  // bitstring
  }
  return b;
}

// Element and time are appended unchecked, so both must suit the type: time is empty for a plain
// type and seven octets for a tagged one.
Bytes commandAsdu(uint16_t ca, uint8_t type, uint32_t ioa, std::span<const uint8_t> element, uint8_t cause,
                  std::span<const uint8_t> time) {
  Bytes b = header(type, cause, ca);
  putIoa(b, ioa);
  b.insert(b.end(), element.begin(), element.end());
  b.insert(b.end(), time.begin(), time.end());
  return b;
}

Bytes doubleCommandAsdu(uint16_t ca, uint32_t ioa, bool select, bool on, uint8_t cause) {
  Bytes b = header(+iec104::TypeId::C_DC_NA_1, cause, ca);
  putIoa(b, ioa);
  b.push_back(static_cast<uint8_t>((select ? 0x80 : 0x00) | (on ? 0x02 : 0x01)));
  return b;
}

std::string typeName(uint8_t typeId) {
  const std::string_view name = iec104::TypeName(typeId);
  return name.empty() ? fmt::format("type {}", typeId) : std::string(name);
}

std::string hexOf(std::span<const uint8_t> octets) {
  std::string s;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += fmt::format("{:02X}", octets[i]);
  }
  return s;
}

std::vector<Point> pointsOf(const iec104::APDU& apdu, std::span<const uint8_t> frame, const std::string& step) {
  std::vector<Point> out;
  const uint8_t type = apdu.ASDU.TypeID;
  // S- and U-frames end after the control octets and hold no points.
  if (frame.size() <= kAsduOffset) return out;
  auto objects = iec104::ReadMonitored(frame.subspan(kAsduOffset));
  // An ASDU that cannot be read gives an empty list, the same as a frame without points.
  if (!objects) return out;
  for (const iec104::MonitoredObject& o : *objects) {
    Point p{.step = step, .ca = apdu.ASDU.PublicAddress, .ioa = o.address, .type = typeName(type), .typeId = type};
    p.cause = apdu.ASDU.Cause & iec104::kCotMask;
    p.quality = o.element.flags;
    // The standard's reading, except where the station writes its own numbers into the field: the
    // unsigned 16-bit number of a normalised value and the float in a counter reading; these
    // show the standard's reading beside them.
    switch (static_cast<iec104::TypeId>(type)) {
      case iec104::TypeId::M_ME_NA_1:
      case iec104::TypeId::M_ME_TD_1:
        p.value = o.element.value;
        p.raw = o.element.standard;
        break;
      case iec104::TypeId::M_IT_NA_1:
        // Reinterprets the 32 bits of the counter as a float instead of converting the number:
        // 0x41480000 becomes 12.5.
        p.value = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(o.element.value)));
        p.raw = o.element.standard;
        break;
      default: p.value = o.element.standard; break;
    }
    if (o.time) p.time = timeText(*o.time);
    out.push_back(std::move(p));
  }
  return out;
}

Confirmation confirmationOf(const iec104::APDU& apdu, std::span<const uint8_t> frame, const std::string& step) {
  // The low octet carries the negative flag beside the cause: 0x47 is cause 7, an activation
  // confirmation, refused.
  const uint8_t causeOctet = static_cast<uint8_t>(apdu.ASDU.Cause & 0xFF);
  Confirmation c{.step = step,
                 .ca = apdu.ASDU.PublicAddress,
                 .ioa = 0,
                 .type = typeName(apdu.ASDU.TypeID),
                 .cause = static_cast<uint8_t>(causeOctet & iec104::kCotMask),
                 .negative = (causeOctet & iec104::kCotNegative) != 0};
  if (apdu.ASDU.Length > 0) {
    c.ioa = octetAt(frame, 6) | (octetAt(frame, 7) << 8) | (octetAt(frame, 8) << 16);
    // This is the first octet of the element whatever the type; for a set-point it is the low
    // octet of the value.
    c.dco = octetAt(frame, 9);
  }
  return c;
}

// The same bit can have another name in a counter reading: 0xC0 gives "IV NT" for a measured point
// but "IV CA" for a counter. Names follow the table's order, and bits not in the table add
// nothing.
std::string qualityText(uint8_t typeId, uint8_t quality) {
  if (quality == 0) return "good";
  struct Flag {
    uint8_t bit;
    const char* name;
  };
  static constexpr Flag kMonitor[] = {{0x80, "IV"}, {0x40, "NT"}, {0x20, "SB"}, {0x10, "BL"}, {0x01, "OV"}};
  static constexpr Flag kCounter[] = {{0x80, "IV"}, {0x40, "CA"}, {0x20, "CY"}};
  std::string s;
  auto add = [&](std::span<const Flag> flags) {
    for (const Flag& f : flags) {
      if ((quality & f.bit) == 0) continue;
      if (!s.empty()) s.push_back(' ');
      s += f.name;
    }
  };
  const iec104::TypeInfo* row = iec104::FindType(typeId);
  // Comparing the row's plain type rather than typeId also covers types whose row names the
  // counter reading as their plain form. A type without a row uses the monitor flags.
  if (row && row->plain == iec104::TypeId::M_IT_NA_1)
    add(kCounter);
  else
    add(kMonitor);
  return s;
}

}  // namespace relay::master104
