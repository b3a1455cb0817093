/*
 * Builds the octets of IEC 104 frames in memory, keeping no state between calls. An I-frame
 * encoder opens the frame with startIFrame, appends the data unit header and the objects, and ends
 * with finish, which fills in the length. An item that does not fit makes the encoder return an
 * EncodeFailure, and the partly built frame is dropped. The PointValue encoders have their layouts
 * written out here, while the Measured ones take element writer, range and time tag from the type
 * table row. encodeObject and encodeObjects split the Measured path in two, so objects can be
 * encoded one by one and framed later.
 */
#include "iec104/frames.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "iec104/elements.h"
#include "iec104/type_table.h"

namespace relay::iec104 {
namespace {

using Field = EncodeFailure::Field;

// 68, a length placeholder, N(S), N(R): both numbers shifted left one bit, little-endian.
Frame startIFrame(int16_t ssn, int16_t rsn, std::size_t asduOctets) {
  Frame f;
  f.reserve(6 + asduOctets);
  putU8(f, kStartOctet);
  putU8(f, 0);
  putU16LE(f, static_cast<uint16_t>(static_cast<uint16_t>(ssn) << 1));
  putU16LE(f, static_cast<uint16_t>(static_cast<uint16_t>(rsn) << 1));
  return f;
}

// The length octet is the body's length; callers keep every body within kMaxApduBody.
Frame finish(Frame& f) {
  // The start octet and the length octet itself are not counted: a 16-octet command reply gets
  // length 14.
  f[1] = static_cast<uint8_t>(f.size() - 2);
  // `f` is a reference, so a plain return would copy it. The caller's frame is moved from, which
  // makes finish the last step.
  return std::move(f);
}

// Type, VSQ, cause, originator, common address.
void putHeader(Frame& f, TypeId type, uint8_t vsq, Cot cause, uint16_t rtuPort, uint8_t originator) {
  putU8(f, +type);
  putU8(f, vsq);
  putU8(f, +cause);
  putU8(f, originator);
  putU16LE(f, rtuPort);
}

// Also the answer for a data unit that is too short (encodeMirror) and, with limit 0, for a type
// that has no element writer.
tl::unexpected<EncodeFailure> tooMany(std::size_t count, std::size_t limit) {
  EncodeFailure failure;
  failure.field = Field::TooMany;
  failure.count = count;
  failure.limit = limit;
  return tl::unexpected(failure);
}

// `number` is separate from the item's value because it may be the truncated integer: 300.7 for a
// single point reports value 300.7 and rejected 300. `wireType` is a view that owns nothing, so
// callers pass string literals.
tl::unexpected<EncodeFailure> rejected(Field field, const PointValue& item, std::variant<int64_t, double> number,
                                       std::string_view wireType) {
  EncodeFailure failure;
  failure.field = field;
  failure.address = item.Address;
  failure.value = item.Value;
  failure.rejected = number;
  failure.wireType = wireType;
  return tl::unexpected(failure);
}

// An address of 16 bits and a third octet 0; false when `address` does not fit 16 bits.
bool putAddress(Frame& f, int64_t address) {
  // The test comes before any write, so a refused address appends nothing. It also keeps the third
  // octet 0: 65535 goes out as FF FF 00.
  if (address < 0 || address > 0xFFFF) return false;
  putU24LE(f, static_cast<uint32_t>(address));
  return true;
}

// Rounds to single precision as IEEE 754 does: beyond the largest float the result is infinite.
float toSingle(double v) {
  // FLT_MAX is 2^128 - 2^104, so the limit is 2^128 - 2^103. A tie there rounds to infinity, hence
  // >= below. Testing first keeps the cast away from values far outside float's range; NaN fails
  // both tests and stays NaN.
  constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;  // halfway to the next power
  if (v >= overflow) return INFINITY;
  if (v <= -overflow) return -INFINITY;
  return static_cast<float>(v);
}

// The one-object command replies: IOA 0 and one qualifier octet.
Frame encodeCommandReply(int16_t ssn, int16_t rsn, TypeId type, Cot cause, uint16_t rtuPort, uint8_t qualifier,
                         uint8_t originator) {
  auto f = startIFrame(ssn, rsn, 10);
  putHeader(f, type, 0x01, cause, rtuPort, originator);
  putU24LE(f, 0);
  putU8(f, qualifier);
  return finish(f);
}

Encoded encodeControl(int16_t ssn, int16_t rsn, Cot cause, uint16_t rtuPort, const CommandEcho& c) {
  auto f = startIFrame(ssn, rsn, 10);
  putHeader(f, TypeId::C_DC_NA_1, 0x01, cause, rtuPort, 0);
  if (!putAddress(f, c.Address)) return rejected(Field::Address, {c.Address, 0}, c.Address, "UInt16LE");
  // Bit 7 carries select and bits 0..1 the command state; the bits between go out as 0.
  // CommandType 1 with ControlType 2 gives 0x82.
  putU8(f, static_cast<uint8_t>(((static_cast<uint64_t>(c.CommandType) << 7) & 0x80) |
                                (static_cast<uint64_t>(c.ControlType) & 3)));
  return finish(f);
}

// Single points and normalised values: SQ = 0, every object with its own address.
Encoded encodeMonitorList(int16_t ssn, int16_t rsn, TypeId type, uint16_t rtuPort,
                          std::span<const PointValue> valueList, std::size_t limit, uint8_t originator) {
  // The limits passed in, 60 and 40, stay below 128, so the count never reaches the SQ bit of the
  // VSQ octet.
  if (valueList.size() > limit) return tooMany(valueList.size(), limit);
  const bool normalised = type == TypeId::M_ME_NA_1;
  auto f = startIFrame(ssn, rsn, 6 + (normalised ? 6 : 4) * valueList.size());
  putHeader(f, type, static_cast<uint8_t>(valueList.size()), Cot::Interrogated, rtuPort, originator);
  for (const auto& item : valueList) {
    if (!putAddress(f, item.Address)) return rejected(Field::Address, item, item.Address, "UInt16LE");
    // Invalid items skip the value checks, so a NaN marked invalid does not fail the frame.
    if (item.Invalid) {
      if (normalised) {
        putU16LE(f, 0);
        putU8(f, kQualityInvalid);  // QDS
      } else {
        putU8(f, kQualityInvalid);  // SIQ: off, invalid
      }
      continue;
    }
    const double v = item.Value;
    // Must precede the cast, because converting a double outside the int64_t range is undefined.
    // The upper bound is exclusive since 2^63 itself does not fit.
    if (!(std::isfinite(v) && v >= -0x1p63 && v < 0x1p63)) {
      return rejected(Field::Value, item, v, normalised ? "UInt16LE" : "UInt8");
    }
    // Truncates toward zero before the range test: 255.9 passes as 255 and -0.5 as 0, while 256
    // fails a single point.
    const auto i = static_cast<int64_t>(v);
    if (i < 0 || i > (normalised ? 0xFFFF : 0xFF))
      return rejected(Field::Value, item, i, normalised ? "UInt16LE" : "UInt8");
    if (normalised) {
      putU16LE(f, static_cast<uint16_t>(i));
      putU8(f, 0x00);  // QDS
    } else {
      // The value is the whole SIQ octet, quality bits included: 129 goes out as 0x81, on and
      // invalid.
      putU8(f, static_cast<uint8_t>(i));
    }
  }
  return finish(f);
}

}  // namespace

// Repeats the value test of encodeMonitorlist without building a frame, so the two must change
// together. Integrated totals always pass because encodeElectricityCumu rejects no value.
bool Encodable(TypeId type, double v) {
  if (type == TypeId::M_IT_NA_1) return true;
  if (!(std::isfinite(v) && v >= -0x1p63 && v < 0x1p63)) return false;
  const auto i = static_cast<int64_t>(v);
  return i >= 0 && i <= (type == TypeId::M_ME_NA_1 ? 0xFFFF : 0xFF);
}

Frame encodeUFrame(UCode cmd) { return {kStartOctet, 0x04, cmd[0], cmd[1], cmd[2], cmd[3]}; }

// The 1 in the first control octet marks the S format. With rsn 5 the frame is 68 04 01 00 0A 00.
Frame encodeSFrame(int16_t rsn) {
  Frame f{kStartOctet, 0x04, 0x01, 0x00};
  putU16LE(f, static_cast<uint16_t>(static_cast<uint16_t>(rsn) << 1));
  return f;
}

Encoded encodeTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator) {
  return encodeCommandReply(ssn, rsn, TypeId::C_IC_NA_1, Cot::ActivationCon, rtuPort, kQOIStation, originator);
}

Encoded encodeTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator) {
  return encodeCommandReply(ssn, rsn, TypeId::C_IC_NA_1, Cot::ActivationTerm, rtuPort, kQOIStation, originator);
}

Encoded encodeElectricityTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator) {
  return encodeCommandReply(ssn, rsn, TypeId::C_CI_NA_1, Cot::ActivationCon, rtuPort, kQCCGeneral, originator);
}

Encoded encodeElectricityTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator) {
  return encodeCommandReply(ssn, rsn, TypeId::C_CI_NA_1, Cot::ActivationTerm, rtuPort, kQCCGeneral, originator);
}

Encoded encodeSinglePointYX(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                            uint8_t originator) {
  return encodeMonitorList(ssn, rsn, TypeId::M_SP_NA_1, rtuPort, valueList, kMaxSinglePoints, originator);
}

Encoded encodeNormalizeYC(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                          uint8_t originator) {
  return encodeMonitorList(ssn, rsn, TypeId::M_ME_NA_1, rtuPort, valueList, kMaxNormalizedValues, originator);
}

Encoded encodeElectricityCumu(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                              uint8_t originator) {
  if (valueList.size() > kMaxIntegratedTotals) return tooMany(valueList.size(), kMaxIntegratedTotals);
  // Nine octets are the header and the single address; each object adds a four-octet counter and
  // its sequence octet.
  auto f = startIFrame(ssn, rsn, 9 + 5 * valueList.size());
  // SQ = 1: one address, consecutive objects.
  putHeader(f, TypeId::M_IT_NA_1, static_cast<uint8_t>(0x80 | valueList.size()), Cot::CounterInterrogated, rtuPort,
            originator);
  // Only the first address is sent, and the receiver counts up from it, so the list must be in
  // address order without gaps. An empty list yields the header alone, with no address.
  if (!valueList.empty() && !putAddress(f, valueList[0].Address)) {
    return rejected(Field::Address, valueList[0], valueList[0].Address, "UInt16LE");
  }
  for (const auto& item : valueList) {
    if (item.Invalid) {
      putU32LE(f, 0);
      putU8(f, kQualityInvalid);  // sequence notation with IV
      continue;
    }
    const float v = toSingle(item.Value);
    // Every NaN goes out with one bit pattern, whatever its payload. Infinities pass through, and
    // 1.5 (3FC00000) is sent as 00 00 C0 3F.
    putF32LE(f, std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v);
    putU8(f, 0x00);  // sequence notation
  }
  return finish(f);
}

// Echoes the time octets unparsed after address 0, so the reply repeats the request's time
// exactly.
Encoded encodeTimeSyncConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const uint8_t> tsByte,
                              uint8_t originator) {
  if (tsByte.size() > kMaxTimeOctets) return tooMany(tsByte.size(), kMaxTimeOctets);
  auto f = startIFrame(ssn, rsn, 9 + tsByte.size());
  putHeader(f, TypeId::C_CS_NA_1, 0x01, Cot::ActivationCon, rtuPort, originator);
  putU24LE(f, 0);
  f.insert(f.end(), tsByte.begin(), tsByte.end());
  return finish(f);
}

Encoded encodeControlConfirmResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const CommandEcho& c) {
  return encodeControl(ssn, rsn, Cot::ActivationCon, rtuPort, c);
}

Encoded encodeControlCancelResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const CommandEcho& c) {
  return encodeControl(ssn, rsn, Cot::DeactivationCon, rtuPort, c);
}

Encoded encodeMirror(int16_t ssn, int16_t rsn, std::span<const uint8_t> asdu, Cot cause, bool negative) {
  // The lower bound also guarantees that the cause octet read and overwritten below exists.
  if (asdu.size() < kAsduHeaderOctets || asdu.size() > kMaxAsduOctets) return tooMany(asdu.size(), kMaxAsduOctets);
  auto f = startIFrame(ssn, rsn, asdu.size());
  f.insert(f.end(), asdu.begin(), asdu.end());
  // Six control octets precede the data unit, whose cause is its third octet. The test bit comes
  // from the request but P/N only from `negative`: a request cause of 0x86 refused with cause 7
  // becomes 0xC7.
  f[6 + 2] = static_cast<uint8_t>((asdu[2] & kCotTest) | (negative ? kCotNegative : 0) | (+cause & kCotMask));
  return finish(f);
}

namespace {

// The row of a type encodeMeasured writes; null for any other type.
const TypeInfo* measuredRow(TypeId type) {
  // A row without a writer counts as unsupported, so callers may call `write` on any row returned
  // here.
  const TypeInfo* row = FindType(type);
  return row && row->write ? row : nullptr;
}

}  // namespace

bool IsMeasuredType(TypeId type) { return measuredRow(type) != nullptr; }

TypeId WithTimeTag(TypeId type) {
  const TypeInfo* row = FindType(type);
  return row ? row->tagged : type;
}

std::size_t MaxMeasured(TypeId type) {
  const TypeInfo* row = measuredRow(type);
  if (!row) return 0;
  // Each object adds a three-octet address. With a 253-octet body, 243 octets are left for
  // objects, so four-octet single points give 60. The cap of 127 is the largest count the seven
  // VSQ bits hold.
  return std::min<std::size_t>((kMaxAsduOctets - kAsduHeaderOctets) / (3 + row->objectOctets()), 127);
}

bool InMeasuredRange(TypeId type, double v) {
  const TypeInfo* row = measuredRow(type);
  // NaN and infinities are refused for every type before the row's own range test runs.
  return row && std::isfinite(v) && row->inRange(v);
}

Encoded encodeMeasured(int16_t ssn, int16_t rsn, TypeId type, Cot cause, uint16_t rtuPort,
                       std::span<const Measured> items, uint8_t originator) {
  const std::size_t limit = MaxMeasured(type);
  if (items.size() > limit) return tooMany(items.size(), limit);
  // A type encodeMeasured does not write takes no items (MaxMeasured is 0): the header alone.
  const TypeInfo* row = measuredRow(type);
  auto f = startIFrame(ssn, rsn, 6 + (row ? 3 + row->objectOctets() : 0) * items.size());
  putHeader(f, type, static_cast<uint8_t>(items.size()), cause, rtuPort, originator);
  // `row` is not null inside the loop: for an unsupported type the limit is 0, so a non-empty list
  // has already been refused.
  for (const auto& item : items) {
    const PointValue asPoint{item.Address, item.Value, false};
    if (!putAddress(f, item.Address)) return rejected(Field::Address, asPoint, item.Address, "UInt16LE");
    const bool invalid = (item.quality & kQualityInvalid) != 0;
    // An invalid item is written as 0 and skips the range check, so its original value does not
    // matter.
    const double v = invalid ? 0 : item.Value;
    if (!invalid && !InMeasuredRange(type, v)) return rejected(Field::Value, asPoint, v, "element");
    // Overflow, blocked, substituted, not topical and invalid are the bits a QDS defines.
    row->write(f, v, item.quality & 0xF1, item.sequence);
    if (row->timeTag == TimeTag::CP56) putCP56Time2a(f, item.time);
  }
  return finish(f);
}

Encoded encodeObject(TypeId type, const Measured& item) {
  const TypeInfo* row = measuredRow(type);
  // The same failure encodeMeasured gives for one item of such a type: count 1, limit 0.
  if (!row) return tooMany(1, 0);
  Frame f;
  f.reserve(3 + row->objectOctets());
  const PointValue asPoint{item.Address, item.Value, false};
  if (!putAddress(f, item.Address)) return rejected(Field::Address, asPoint, item.Address, "UInt16LE");
  const bool invalid = (item.quality & kQualityInvalid) != 0;
  const double v = invalid ? 0 : item.Value;
  if (!invalid && !InMeasuredRange(type, v)) return rejected(Field::Value, asPoint, v, "element");
  // The mask drops bits 1..3, so quality 0xCE becomes 0xC0. Keep this and the time tag step the
  // same as in encodeMeasured, or the assembled frames will differ.
  row->write(f, v, item.quality & 0xF1, item.sequence);
  if (row->timeTag == TimeTag::CP56) putCP56Time2a(f, item.time);
  // Returned without finish, since these are bare object octets with no start or length octet to
  // fill in.
  return f;
}

std::size_t ObjectOctets(TypeId type) {
  const TypeInfo* row = measuredRow(type);
  return row ? 3 + row->objectOctets() : 0;
}

Frame encodeObjects(int16_t ssn, int16_t rsn, TypeId type, Cot cause, uint16_t rtuPort, uint8_t count,
                    std::span<const uint8_t> objects, uint8_t originator) {
  auto f = startIFrame(ssn, rsn, 6 + objects.size());
  // `count` goes out unchanged as the VSQ octet and is not compared with `objects`. The two must
  // agree: three four-octet objects need count 3 and 12 octets.
  putHeader(f, type, count, cause, rtuPort, originator);
  f.insert(f.end(), objects.begin(), objects.end());
  return finish(f);
}

}  // namespace relay::iec104
