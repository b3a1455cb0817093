/*
 * Turns the octets of one APDU into a control value, a header and a list of signals. parseAPDU
 * splits off the four control octets and hands the rest to ParseASDU, which reads the six-octet
 * header, looks the type up in the table and, by the row's layout, either walks the objects one by
 * one or takes one reading for all of them. ReadMonitored runs that same decode first, then walks
 * the objects again for their full elements. Both parsers work in locals and assign to their
 * target after the last check that can fail, so an error leaves the earlier contents in place.
 */
#include "iec104/apdu.h"

#include <ctime>

#include "iec104/elements.h"
#include "iec104/type_table.h"

namespace relay::iec104 {
namespace {

uint32_t le16(std::span<const uint8_t> a, std::size_t at) { return getU16LE(a, at); }
uint32_t le24(std::span<const uint8_t> a, std::size_t at) { return getU24LE(a, at); }

Error invalidASDU(std::span<const uint8_t> asdu) { return errs::New(Format("asdu[%X]非法", asdu)); }

// Calls each(i, address, element octets, time-tag octets) for the `count` objects of an `Objects`
// or `PerObject` type in `a`, in wire order; false, after the whole objects, at the first object
// that reaches past the end of `a`.
template <class Each>
bool forEachObject(std::span<const uint8_t> a, const TypeInfo& row, bool sequence, uint32_t first, std::size_t count,
                   Each&& each) {
  // A `PerObject` type carries an address in front of each object even when SQ is set, so the flag
  // alone does not make the objects packed.
  const bool packed = sequence && row.layout == Layout::Objects;
  const std::size_t object = row.objectOctets();
  for (std::size_t i = 0; i < count; ++i) {
    // Where the element starts: behind the one sequence address, or behind the object's own.
    const std::size_t at = packed ? 9 + object * i : 6 + (3 + object) * i + 3;
    // One-octet objects start at 9, 10, 11 when packed and at 9, 13, 17 when addressed. The reads
    // of the address at `at - 3` and of both subspans rely on this check coming first.
    if (at + object > a.size()) return false;
    // The count runs on in 32 bits: after 0xFFFFFF comes 0x1000000, not 0.
    const uint32_t address = packed ? first + static_cast<uint32_t>(i) : le24(a, at - 3);
    each(i, address, a.subspan(at, row.elementOctets), a.subspan(at + row.elementOctets, object - row.elementOctets));
  }
  return true;
}

// Unix seconds of a local calendar time whose fields may be out of range (mktime normalises).
double localUnix(int year, int month, int day, int hour, int minute, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = ms / 1000;
  // A negative value lets mktime work out whether summer time holds at that date.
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
  // Bit 0 of the low octet belongs to the format, which leaves 15 bits: FE FF gives 0x7F | 0xFF <<
  // 7 = 32767, which still fits int16_t.
  return IFrame{static_cast<int16_t>((Ctr2 << 7) | (Ctr1 >> 1)), static_cast<int16_t>((Ctr4 << 7) | (Ctr3 >> 1))};
}

SFrame APCI::parseSFrame() const { return SFrame{static_cast<int16_t>((Ctr4 << 7) | (Ctr3 >> 1))}; }

UFrame APCI::parseUFrame() const { return UFrame{UCode{Ctr1, Ctr2, Ctr3, Ctr4}}; }

bool Decodable(uint8_t typeId, Sender from) {
  const TypeInfo* row = FindType(typeId);
  return row && (from == Sender::Station || row->fromMaster);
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

Result<std::vector<Signal>> ASDU::ParseASDU(std::span<const uint8_t> a, Sender from) {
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
  // Zero objects succeed before the type is looked up, so even a type outside the table passes
  // here.
  if (h.Length == 0) {
    *this = std::move(h);
    return signals;
  }
  // This also guards the dereference below: a decodable type has a row.
  if (!Decodable(h.TypeID, from)) return Fail(errs::New(Format("暂不支持的数据类型: %d", h.TypeID)));
  const TypeInfo& row = *FindType(h.TypeID);
  signals.resize(h.Length);

  switch (row.layout) {
    case Layout::Objects:
    case Layout::PerObject: {
      const bool whole = forEachObject(
          a, row, h.Sequence, first, h.Length,
          [&](std::size_t i, uint32_t address, std::span<const uint8_t> element, std::span<const uint8_t> time) {
            Signal& s = signals[i];
            s.TypeID = h.TypeID;
            s.Address = address;
            Element e;
            row.read(element, e);
            s.Value = e.value;
            s.Quality = e.quality;
            if (row.timeTag == TimeTag::CP24) s.Ts = ParseShortTime(time);
            if (row.timeTag == TimeTag::CP56) s.Ts = ParseTime(time);
          });
      if (!whole) return Fail(invalidASDU(a));
      break;
    }
    case Layout::FirstObject:
    case Layout::HeaderOnly: {
      // One reading for all objects; each keeps its sequence address, or none.
      Signal read;
      read.TypeID = h.TypeID;
      // `readFirst` receives the local header, so a failure here leaves this one alone. A
      // `HeaderOnly` type skips the test and, without SQ, decodes from the six header octets.
      if (row.layout == Layout::FirstObject && (a.size() < 9 || !row.readFirst(le24(a, 6), a.subspan(9), read, h))) {
        return Fail(invalidASDU(a));
      }
      for (std::size_t i = 0; i < signals.size(); ++i) {
        signals[i] = read;
        if (h.Sequence) signals[i].Address = first + static_cast<uint32_t>(i);
      }
      break;
    }
  }

  *this = std::move(h);
  return signals;
}

Result<std::vector<MonitoredObject>> ReadMonitored(std::span<const uint8_t> asdu) {
  ASDU h;
  auto signals = h.ParseASDU(asdu, Sender::Station);
  if (!signals) return Fail(signals.error());
  std::vector<MonitoredObject> objects;
  const TypeInfo* row = FindType(h.TypeID);
  if (signals->empty() || !row || !row->read) return objects;
  objects.resize(signals->size());
  // A non-empty sequence has its address at octet 6: ParseASDU has refused one shorter than nine
  // octets.
  forEachObject(asdu, *row, h.Sequence, h.Sequence ? le24(asdu, 6) : 0, h.Length,
                [&](std::size_t i, uint32_t address, std::span<const uint8_t> element, std::span<const uint8_t> time) {
                  MonitoredObject& o = objects[i];
                  o.address = address;
                  row->read(element, o.element);
                  if (row->timeTag == TimeTag::CP56) o.time = readCP56Time2a(time);
                });
  return objects;
}

Error APDU::parseAPDU(std::span<const uint8_t> input, Sender from) {
  if (input.size() < 4) return errs::New(Format("APDU报文[%X]非法", input));
  // Qualified because inside APDU the plain names `APCI` and `ASDU` mean its members.
  iec104::APCI apci;
  apci.ApduLen = static_cast<int64_t>(input.size());
  apci.Ctr1 = input[0];
  apci.Ctr2 = input[1];
  apci.Ctr3 = input[2];
  apci.Ctr4 = input[3];
  auto [kind, frame] = apci.ParseCtr();

  iec104::ASDU asdu;
  std::vector<Signal> signals;
  // The frame kind is not consulted: octets behind the control field are decoded as an ASDU in S
  // and U frames too.
  if (input.size() > 4) {
    auto asduOctets = input.subspan(4);
    auto decoded = asdu.ParseASDU(asduOctets, from);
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
