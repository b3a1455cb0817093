#include "iec104/apdu.h"

#include <bit>
#include <ctime>

#include "iec104/elements.h"

namespace relay::iec104 {
namespace {

uint32_t le16(std::span<const uint8_t> a, std::size_t at) { return getU16LE(a, at); }
uint32_t le24(std::span<const uint8_t> a, std::size_t at) { return getU24LE(a, at); }
uint32_t le32(std::span<const uint8_t> a, std::size_t at) { return getU32LE(a, at); }

Error invalidASDU(std::span<const uint8_t> asdu) { return errs::New(Format("asdu[%X]非法", asdu)); }

// Unix seconds of a local calendar time whose fields may be out of range (mktime normalises).
double localUnix(int year, int month, int day, int hour, int minute, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = ms / 1000;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) + static_cast<double>(ms % 1000) / 1000.0;
}

}  // namespace

std::pair<uint8_t, CtrValue> APCI::ParseCtr() const {
  if ((Ctr1 & 0x01) == 0) return {kIFormat, parseIFrame()};
  if ((Ctr1 & 0x03) == 0x01) return {kSFormat, parseSFrame()};
  return {kUFormat, parseUFrame()};
}

IFrame APCI::parseIFrame() const {
  return IFrame{static_cast<int16_t>((Ctr2 << 7) | (Ctr1 >> 1)), static_cast<int16_t>((Ctr4 << 7) | (Ctr3 >> 1))};
}

SFrame APCI::parseSFrame() const { return SFrame{static_cast<int16_t>((Ctr4 << 7) | (Ctr3 >> 1))}; }

UFrame APCI::parseUFrame() const { return UFrame{UCode{Ctr1, Ctr2, Ctr3, Ctr4}}; }

bool Decodable(uint8_t typeId) {
  switch (static_cast<TypeId>(typeId)) {
    case TypeId::M_SP_NA_1: case TypeId::M_SP_TA_1: case TypeId::M_DP_NA_1: case TypeId::M_DP_TA_1:
    case TypeId::M_ME_NA_1: case TypeId::M_ME_NC_1: case TypeId::M_IT_NA_1:
    case TypeId::M_SP_TB_1: case TypeId::M_DP_TB_1:
    case TypeId::C_DC_NA_1: case TypeId::C_IC_NA_1: case TypeId::C_CI_NA_1: case TypeId::C_CS_NA_1:
    case TypeId::C_TS_NA_1:
      return true;
    default:
      return false;
  }
}

std::pair<bool, uint8_t> ParseVariable(uint8_t vsq) { return {(vsq & 0x80) != 0, static_cast<uint8_t>(vsq & 0x7F)}; }

double ParseTime(std::span<const uint8_t> b) {
  if (b.size() != 7) return 0;
  const int ms = static_cast<int>(le16(b, 0));
  return localUnix(2000 + (b[6] & 0x7F), b[5] & 0x0F, b[4] & 0x1F, b[3] & 0x1F, b[2] & 0x3F, ms);
}

double ParseShortTime(std::span<const uint8_t> b) {
  if (b.size() != 3) return 0;
  const int ms = static_cast<int>(le16(b, 0));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return localUnix(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, b[2] & 0x3F, ms);
}

Result<std::vector<Signal>> ASDU::ParseASDU(std::span<const uint8_t> a) {
  if (a.size() < 6) return Fail(invalidASDU(a));
  ASDU h;
  h.TypeID = a[0];
  std::tie(h.Sequence, h.Length) = ParseVariable(a[1]);
  h.Cause = static_cast<uint16_t>(le16(a, 2));
  h.PublicAddress = static_cast<uint16_t>(le16(a, 4));

  // The sequence form carries one address for all objects; an empty sequence carries none.
  uint32_t first = 0;
  if (h.Sequence && h.Length > 0) {
    if (a.size() < 9) return Fail(invalidASDU(a));
    first = le24(a, 6);
  }

  std::vector<Signal> signals;
  if (h.Length == 0) {
    *this = std::move(h);
    return signals;
  }

  // Per type: where object i's elements lie and how many octets the ASDU must hold for it.
  const std::size_t n = a.size();
  const bool sq = h.Sequence;
  auto need = [&](std::size_t end) { return end <= n; };
  if (!Decodable(h.TypeID)) return Fail(errs::New(Format("暂不支持的数据类型: %d", h.TypeID)));
  signals.resize(h.Length);

  for (std::size_t i = 0; i < h.Length; ++i) {
    Signal& s = signals[i];
    s.TypeID = h.TypeID;
    if (sq) s.Address = first + static_cast<uint32_t>(i);
    switch (static_cast<TypeId>(h.TypeID)) {
      case TypeId::M_SP_NA_1:
      case TypeId::M_DP_NA_1: {
        const std::size_t at = sq ? 9 + i : 6 + 4 * i;
        if (!need(sq ? at + 1 : at + 4)) return Fail(invalidASDU(a));
        if (!sq) s.Address = le24(a, at);
        s.Value = a[sq ? at : at + 3];
        break;
      }
      case TypeId::M_SP_TA_1:
      case TypeId::M_DP_TA_1: {
        const std::size_t base = sq ? 9 + 4 * i : 6 + 7 * i + 3;  // SIQ offset
        if (!need(base + 4)) return Fail(invalidASDU(a));
        if (!sq) s.Address = le24(a, base - 3);
        s.Value = a[base];
        s.Ts = ParseShortTime(a.subspan(base + 1, 3));
        break;
      }
      case TypeId::M_ME_NA_1: {
        const std::size_t base = sq ? 9 + 3 * i : 6 + 6 * i + 3;  // value offset
        if (!need(base + 3)) return Fail(invalidASDU(a));
        if (!sq) s.Address = le24(a, base - 3);
        s.Value = le16(a, base);
        s.Quality = a[base + 2];
        break;
      }
      case TypeId::M_ME_NC_1:
      case TypeId::M_IT_NA_1: {
        const std::size_t base = sq ? 9 + 5 * i : 6 + 8 * i + 3;  // value offset
        if (!need(base + 5)) return Fail(invalidASDU(a));
        if (!sq) s.Address = le24(a, base - 3);
        const uint32_t raw = le32(a, base);
        if (h.TypeID == +TypeId::M_ME_NC_1) {
          s.Value = std::bit_cast<float>(raw);
          s.Quality = a[base + 4];
        } else {
          s.Value = raw;  // the sequence octet behind the counter is not decoded
        }
        break;
      }
      case TypeId::M_SP_TB_1:
      case TypeId::M_DP_TB_1: {
        // Always the per-object form: the SQ bit is ignored for these types.
        const std::size_t at = 6 + 11 * i;
        if (!need(at + 11)) return Fail(invalidASDU(a));
        s.Address = le24(a, at);
        s.Value = a[at + 3];
        s.Ts = ParseTime(a.subspan(at + 4, 7));
        break;
      }
      case TypeId::C_DC_NA_1: {
        // Only the first object is read; every signal carries its command.
        if (!need(10)) return Fail(invalidASDU(a));
        s.PointNo = static_cast<uint16_t>(le16(a, 6) - kCommandAddressBase);
        switch (a[9]) {
          case 0x01: s.CommandType = 0, s.ControlType = 1; break;
          case 0x02: s.CommandType = 0, s.ControlType = 2; break;
          case 0x81: s.CommandType = 1, s.ControlType = 1; break;
          case 0x82: s.CommandType = 1, s.ControlType = 2; break;
          default: break;
        }
        break;
      }
      case TypeId::C_IC_NA_1:
      case TypeId::C_CI_NA_1:
        break;
      case TypeId::C_CS_NA_1:
        if (!need(9)) return Fail(invalidASDU(a));
        if (i == 0) h.TsByte.assign(a.begin() + 9, a.end());
        s.Ts = ParseTime(h.TsByte);
        break;
      case TypeId::C_TS_NA_1:
        if (!need(10) || (a[9] == 0xAA && !need(11))) return Fail(invalidASDU(a));
        break;
      default:
        break;
    }
  }

  h.TestPattern = h.TypeID == +TypeId::C_TS_NA_1 && a[9] == 0xAA && a[10] == 0x55;
  *this = std::move(h);
  return signals;
}

Error APDU::parseAPDU(std::span<const uint8_t> input) {
  if (input.size() < 4) return errs::New(Format("APDU报文[%X]非法", input));
  iec104::APCI apci;
  apci.ApduLen = static_cast<int64_t>(input.size());
  apci.Ctr1 = input[0];
  apci.Ctr2 = input[1];
  apci.Ctr3 = input[2];
  apci.Ctr4 = input[3];
  auto [kind, frame] = apci.ParseCtr();

  iec104::ASDU asdu;
  std::vector<Signal> signals;
  if (input.size() > 4) {
    auto asduOctets = input.subspan(4);
    auto decoded = asdu.ParseASDU(asduOctets);
    if (!decoded) {
      const Error& inner = decoded.error();
      return errs::Wrapped(Format("APDU报文[%X]解析ASDU域[%X]异常: %v", input, asduOctets, inner), inner);
    }
    signals = std::move(*decoded);
  }

  APCI = apci;
  ASDU = std::move(asdu);
  Len = apci.ApduLen;
  CtrType = kind;
  CtrFrame = frame;
  Signals = std::move(signals);
  return {};
}

}  // namespace relay::iec104
