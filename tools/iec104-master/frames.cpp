#include "frames.h"

#include <bit>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "iec104/elements.h"

namespace relay::master104 {
namespace {

void putIoa(Bytes& b, uint32_t ioa) {
  b.push_back(static_cast<uint8_t>(ioa & 0xFF));
  b.push_back(static_cast<uint8_t>((ioa >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>((ioa >> 16) & 0xFF));
}

Bytes header(uint8_t type, uint8_t cause, uint16_t ca) {
  return Bytes{type, 0x01, cause, 0x00, static_cast<uint8_t>(ca & 0xFF), static_cast<uint8_t>(ca >> 8)};
}

// The ASDU starts behind the start octet, the length octet and the four control octets.
constexpr std::size_t kAsduOffset = 6;

uint8_t octetAt(std::span<const uint8_t> frame, std::size_t asduOffset) {
  const std::size_t i = kAsduOffset + asduOffset;
  return i < frame.size() ? frame[i] : 0;
}

// Octets of one object's element after its address, time tag excluded; 0 for a type that is not
// monitored data.
std::size_t elementOctets(uint8_t type) {
  switch (type) {
    case 1: case 3: case 30: case 31: return 1;
    case 9: case 11: case 34: case 35: return 3;
    case 13: case 15: case 36: case 37: return 5;
    default: return 0;
  }
}

bool timeTagged(uint8_t type) { return type >= 30 && type <= 37; }

// The types this file reads from the octets rather than from the decoder's signals.
bool readFromOctets(uint8_t type) { return type == 11 || (type >= 34 && type <= 37); }

std::string timeText(std::span<const uint8_t> b) {
  const iec104::CP56Time2a t = iec104::readCP56Time2a(b);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}{}", 2000 + t.year, t.month, t.day, t.hour, t.minute,
                     t.milliseconds / 1000, t.milliseconds % 1000, t.invalid ? " IV" : "");
}

uint32_t u24(std::span<const uint8_t> f, std::size_t at) { return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16); }
uint32_t u32(std::span<const uint8_t> f, std::size_t at) { return u24(f, at) | (uint32_t{f[at + 3]} << 24); }

// Where object `i` of a frame starts: its element (after the address), and its address.
struct ObjectAt {
  std::size_t element;
  uint32_t ioa;
};
ObjectAt objectAt(std::span<const uint8_t> frame, bool sequence, std::size_t i, std::size_t objectOctets) {
  const std::size_t first = kAsduOffset + 6;
  if (sequence) return {first + 3 + i * objectOctets, static_cast<uint32_t>(u24(frame, first) + i)};
  const std::size_t at = first + i * (3 + objectOctets);
  return {at + 3, u24(frame, at)};
}

}  // namespace

bool decodeMeasuredFrame(std::span<const uint8_t> frame, iec104::APDU& apdu) {
  if (frame.size() < kAsduOffset + 6 || frame[1] + 2u != frame.size() || (frame[2] & 1) != 0) return false;
  const uint8_t type = frame[kAsduOffset];
  if (!readFromOctets(type)) return false;
  const bool sequence = (frame[kAsduOffset + 1] & 0x80) != 0;
  const std::size_t n = frame[kAsduOffset + 1] & 0x7F;
  const std::size_t object = elementOctets(type) + (timeTagged(type) ? iec104::kCP56Octets : 0);
  const std::size_t objects = n == 0 ? 0 : sequence ? 3 + n * object : n * (3 + object);
  if (kAsduOffset + 6 + objects != frame.size()) return false;
  apdu = iec104::APDU{};
  apdu.APCI = iec104::APCI{static_cast<int64_t>(frame.size() - 2), frame[2], frame[3], frame[4], frame[5]};
  apdu.Len = apdu.APCI.ApduLen;
  auto [kind, ctr] = apdu.APCI.ParseCtr();
  apdu.CtrType = kind;
  apdu.CtrFrame = ctr;
  apdu.ASDU.TypeID = type;
  apdu.ASDU.Sequence = sequence;
  apdu.ASDU.Length = static_cast<uint8_t>(n);
  apdu.ASDU.Cause = static_cast<uint16_t>(frame[kAsduOffset + 2] | (frame[kAsduOffset + 3] << 8));
  apdu.ASDU.PublicAddress = static_cast<uint16_t>(frame[kAsduOffset + 4] | (frame[kAsduOffset + 5] << 8));
  return true;
}

Bytes encodeU(iec104::UCode cmd) { return Bytes{0x68, 0x04, cmd[0], cmd[1], cmd[2], cmd[3]}; }

Bytes encodeS(uint16_t nr) {
  nr = static_cast<uint16_t>((nr & kSeqMask) << 1);
  return Bytes{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr & 0xFF), static_cast<uint8_t>(nr >> 8)};
}

Bytes encodeI(uint16_t ns, uint16_t nr, std::span<const uint8_t> asdu) {
  ns = static_cast<uint16_t>((ns & kSeqMask) << 1);
  nr = static_cast<uint16_t>((nr & kSeqMask) << 1);
  Bytes f{0x68, static_cast<uint8_t>(4 + asdu.size()), static_cast<uint8_t>(ns & 0xFF), static_cast<uint8_t>(ns >> 8),
          static_cast<uint8_t>(nr & 0xFF), static_cast<uint8_t>(nr >> 8)};
  // Octet by octet: g++ 12 at -O3 reports a false overflow for a range insert here.
  f.reserve(f.size() + asdu.size());
  for (uint8_t b : asdu) f.push_back(b);
  return f;
}

Bytes interrogationAsdu(uint16_t ca) {
  Bytes b = header(+iec104::TypeId::C_IC_NA_1, +iec104::Cot::Activation, ca);
  putIoa(b, 0);
  b.push_back(20);
  return b;
}

Bytes counterInterrogationAsdu(uint16_t ca) {
  Bytes b = header(+iec104::TypeId::C_CI_NA_1, +iec104::Cot::Activation, ca);
  putIoa(b, 0);
  b.push_back(0x05);
  return b;
}

Bytes cp56Time(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const uint16_t msInMinute = static_cast<uint16_t>(tm.tm_sec * 1000 + ms % 1000);
  const int dow = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // 1 = Monday .. 7 = Sunday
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

Bytes doubleCommandAsdu(uint16_t ca, uint32_t ioa, bool select, bool on, uint8_t cause) {
  Bytes b = header(+iec104::TypeId::C_DC_NA_1, cause, ca);
  putIoa(b, ioa);
  b.push_back(static_cast<uint8_t>((select ? 0x80 : 0x00) | (on ? 0x02 : 0x01)));
  return b;
}

std::string typeName(uint8_t typeId) {
  switch (typeId) {
    case 1: return "M_SP_NA_1";
    case 2: return "M_SP_TA_1";
    case 3: return "M_DP_NA_1";
    case 4: return "M_DP_TA_1";
    case 9: return "M_ME_NA_1";
    case 11: return "M_ME_NB_1";
    case 13: return "M_ME_NC_1";
    case 15: return "M_IT_NA_1";
    case 30: return "M_SP_TB_1";
    case 31: return "M_DP_TB_1";
    case 34: return "M_ME_TD_1";
    case 35: return "M_ME_TE_1";
    case 36: return "M_ME_TF_1";
    case 37: return "M_IT_TB_1";
    case 46: return "C_DC_NA_1";
    case 100: return "C_IC_NA_1";
    case 101: return "C_CI_NA_1";
    case 103: return "C_CS_NA_1";
    case 104: return "C_TS_NA_1";
    default: return fmt::format("type {}", typeId);
  }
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
  const uint8_t cause = apdu.ASDU.Cause & iec104::kCotMask;
  const std::size_t object = elementOctets(type) + (timeTagged(type) ? iec104::kCP56Octets : 0);
  if (readFromOctets(type)) {
    for (std::size_t i = 0; i < apdu.ASDU.Length; ++i) {
      const ObjectAt at = objectAt(frame, apdu.ASDU.Sequence, i, object);
      if (at.element + object > frame.size()) break;
      Point p{.step = step, .ca = apdu.ASDU.PublicAddress, .ioa = at.ioa, .type = typeName(type), .typeId = type};
      p.cause = cause;
      const auto word = static_cast<uint16_t>(frame[at.element] | (frame[at.element + 1] << 8));
      switch (type) {
        case 34:
          p.value = word;
          p.raw = static_cast<int16_t>(word) / 32768.0;
          p.quality = frame[at.element + 2] & 0xF1;
          break;
        case 11: case 35:
          p.value = static_cast<int16_t>(word);
          p.quality = frame[at.element + 2] & 0xF1;
          break;
        case 36:
          p.value = static_cast<double>(std::bit_cast<float>(u32(frame, at.element)));
          p.quality = frame[at.element + 4] & 0xF1;
          break;
        default: {  // 37: only the standard profile sends it, with a binary counter reading
          p.value = static_cast<int32_t>(u32(frame, at.element));
          p.quality = frame[at.element + 4] & 0xE0;
          break;
        }
      }
      if (timeTagged(type)) p.time = timeText(frame.subspan(at.element + elementOctets(type), iec104::kCP56Octets));
      out.push_back(std::move(p));
    }
    return out;
  }
  for (std::size_t i = 0; i < apdu.Signals.size(); ++i) {
    const iec104::Signal& s = apdu.Signals[i];
    Point p{.step = step, .ca = apdu.ASDU.PublicAddress, .ioa = s.Address, .type = typeName(type), .typeId = type};
    const auto octet = static_cast<uint8_t>(s.Value);
    switch (type) {
      case 1: case 2: case 30:
        p.value = octet & 0x01;
        p.quality = octet & 0xF0;
        break;
      case 3: case 4: case 31:
        p.value = octet & 0x03;
        p.quality = octet & 0xF0;
        break;
      case 9: {
        const auto word = static_cast<uint16_t>(s.Value);
        p.value = word;
        p.raw = static_cast<int16_t>(word) / 32768.0;
        p.quality = s.Quality & 0xF1;
        break;
      }
      case 13:
        p.value = s.Value;
        p.quality = s.Quality & 0xF1;
        break;
      case 15: {
        const auto counter = static_cast<uint32_t>(s.Value);
        p.value = static_cast<double>(std::bit_cast<float>(counter));
        p.raw = static_cast<int32_t>(counter);
        // The decoder skips the sequence octet; its flags sit behind each counter.
        const std::size_t seqOctet = apdu.ASDU.Sequence ? 13 + 5 * i : 13 + 8 * i;
        p.quality = octetAt(frame, seqOctet) & 0xE0;
        break;
      }
      default:
        return {};
    }
    p.cause = cause;
    if (timeTagged(type)) {
      const ObjectAt at = objectAt(frame, apdu.ASDU.Sequence, i, object);
      if (at.element + object <= frame.size()) {
        p.time = timeText(frame.subspan(at.element + elementOctets(type), iec104::kCP56Octets));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

Confirmation confirmationOf(const iec104::APDU& apdu, std::span<const uint8_t> frame, const std::string& step) {
  const uint8_t causeOctet = static_cast<uint8_t>(apdu.ASDU.Cause & 0xFF);
  Confirmation c{.step = step,
                 .ca = apdu.ASDU.PublicAddress,
                 .ioa = 0,
                 .type = typeName(apdu.ASDU.TypeID),
                 .cause = static_cast<uint8_t>(causeOctet & iec104::kCotMask),
                 .negative = (causeOctet & iec104::kCotNegative) != 0};
  if (apdu.ASDU.Length > 0) {
    c.ioa = octetAt(frame, 6) | (octetAt(frame, 7) << 8) | (octetAt(frame, 8) << 16);
    c.dco = octetAt(frame, 9);
  }
  return c;
}

std::string qualityText(uint8_t typeId, uint8_t quality) {
  if (quality == 0) return "good";
  struct Flag { uint8_t bit; const char* name; };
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
  if (typeId == 15 || typeId == 37) add(kCounter); else add(kMonitor);
  return s;
}

}  // namespace relay::master104
