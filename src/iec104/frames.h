// The octets of every frame this station sends, as pure functions of the sequence numbers and
// the frame's content. Fields are written octet by octet; nothing is logged. A frame that cannot
// be built comes back as an EncodeFailure that says why, for the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "iec104/apdu.h"
#include "iec104/elements.h"
#include "iec104/types.h"

namespace relay::iec104 {

// Objects that fit one frame: bodies of 10 + 4n, 10 + 6n and 13 + 5n octets.
inline constexpr std::size_t kMaxSinglePoints = 60;
inline constexpr std::size_t kMaxNormalizedValues = 40;
inline constexpr std::size_t kMaxIntegratedTotals = 48;
// Time octets a clock-synchronisation confirmation can echo: a body of 13 + n octets.
inline constexpr std::size_t kMaxTimeOctets = 240;

// One monitored value: its information object address and the platform's value. An invalid
// value goes out as zero with the quality's IV bit set.
struct PointValue {
  int64_t Address = 0;  // an address outside 0..65535 fails the frame
  double Value = 0;
  bool Invalid = false;
};

// The invalid bit of the quality descriptors (SIQ, QDS) and of the counter's sequence octet.
inline constexpr uint8_t kQualityInvalid = 0x80;

// Whether `value` can be written as the element of a monitored `type` (1, 9 or 15): a single
// point takes an integer part 0..255, a normalised value 0..65535; integrated totals take any.
bool Encodable(TypeId type, double value);

// A double command as mirrored in its confirmation.
struct CommandEcho {
  int64_t Address = 0;      // the command's information object address, 0..65535
  int64_t CommandType = 0;  // 0 execute, 1 select
  int64_t ControlType = 0;  // DCS
};

// Why an encoder refused.
struct EncodeFailure {
  enum class Field { TooMany, Address, Value };
  Field field = Field::TooMany;
  std::size_t count = 0;  // TooMany: the items given and the most that fit
  std::size_t limit = 0;
  int64_t address = 0;  // Address, Value: the item's address and value as given
  double value = 0;
  // Address, Value: the number that does not fit its wire field (an integer, or a float where the
  // value has no 64-bit integer part) and the field's type ("UInt8", "UInt16LE").
  std::variant<int64_t, double> rejected;
  std::string_view wireType;
};

using Frame = std::vector<uint8_t>;
using Encoded = tl::expected<Frame, EncodeFailure>;

// U-format: 68 04 and the four octets of `cmd`.
Frame encodeUFrame(UCode cmd);
// S-format: 68 04 01 00 and N(R) = rsn.
Frame encodeSFrame(int16_t rsn);

// I-format frames numbered N(S) = ssn, N(R) = rsn, carrying `originator` (the originator address
// of the request they answer; 0 by default).
Encoded encodeTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator = 0);
Encoded encodeTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator = 0);
// Type 1 (values 0..255 as the SIQ octet) and type 9 (values 0..65535 as the 16-bit field, QDS
// 0), SQ = 0, cause 20. A value's integer part is written; one that does not fit fails the frame
// unless the item is marked invalid (then 0 with IV).
Encoded encodeSinglePointYX(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                            uint8_t originator = 0);
Encoded encodeNormalizeYC(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                          uint8_t originator = 0);
Encoded encodeElectricityTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator = 0);
Encoded encodeElectricityTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort, uint8_t originator = 0);
// Type 15, SQ = 1 from the first item's address, cause 37: each value as the IEEE single
// precision number in the counter field (not a number as the quiet NaN 7FC00000) and sequence
// octet 0 (IV for an invalid item, whose counter is 0).
Encoded encodeElectricityCumu(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const PointValue> valueList,
                              uint8_t originator = 0);
Encoded encodeTimeSyncConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const uint8_t> tsByte,
                              uint8_t originator = 0);
// The command's address comes back as given.
Encoded encodeControlConfirmResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const CommandEcho& c);
Encoded encodeControlCancelResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const CommandEcho& c);

// ---- The standard types of monitored information (1, 3, 9, 11, 13, 15 and their CP56Time2a
// forms 30, 31, 34, 35, 36, 37), each object with its own address (SQ = 0). Element layouts,
// ranges and time tags are those of the type table (type_table.h).

// Quality bits in the positions of QDS (and of the upper bits of SIQ, DIQ and the BCR's last
// octet where the type has them).
inline constexpr uint8_t kQualityNotTopical = 0x40;

// One object of a standard type. `Value` is the element's value in its type's terms, already
// scaled: 1/30 the SPI (0 or 1), 3/31 the DPI (0..3), 9/34 the normalised fraction
// (-1 .. 1, sent as round(Value * 32767)), 11/35 the scaled value (-32768..32767, rounded),
// 13/36 the short float (finite), 15/37 the counter reading (-2^31..2^31-1, truncated). An
// object whose quality carries IV goes out with the value 0.
struct Measured {
  int64_t Address = 0;  // information object address; outside 0..65535 fails the frame
  double Value = 0;
  uint8_t quality = 0;   // IV, NT (BL, SB) in QDS positions; only IV for integrated totals
  uint8_t sequence = 0;  // 15/37: the counter reading's sequence number, 0..31
  CP56Time2a time;       // the time-tagged types only
};

// Whether the type is one encodeMeasured writes (a row of the type table with an element
// writer), and its time-tagged form (itself for a form that has its time tag already, or for a
// type without one).
bool IsMeasuredType(TypeId type);
TypeId WithTimeTag(TypeId type);
// Objects of `type` that fit one frame.
std::size_t MaxMeasured(TypeId type);
// Whether `value` is within what `Measured::Value` of `type` may be.
bool InMeasuredRange(TypeId type, double value);

// `items` of `type` with cause `cause`. Fails for more objects than fit one frame, an address
// that does not fit 16 bits, or a valid item whose value is outside its type's range.
Encoded encodeMeasured(int16_t ssn, int16_t rsn, TypeId type, Cot cause, uint16_t rtuPort,
                       std::span<const Measured> items, uint8_t originator = 0);

// One information object of `type` as encodeMeasured writes it (address, element, quality, the
// time tag of a tagged type), for a frame that encodeObjects assembles; fails as encodeMeasured
// would for the item (and for a type encodeMeasured does not write).
Encoded encodeObject(TypeId type, const Measured& item);
// The octets of one object of `type` (0 for a type encodeMeasured does not write).
std::size_t ObjectOctets(TypeId type);
// An I-frame of `count` objects of `type` encoded by encodeObject, back to back in `objects`:
// octet for octet what encodeMeasured gives for the same items. The caller keeps `count` within
// MaxMeasured(type).
Frame encodeObjects(int16_t ssn, int16_t rsn, TypeId type, Cot cause, uint16_t rtuPort, uint8_t count,
                    std::span<const uint8_t> objects, uint8_t originator = 0);

// The answer that mirrors a request: `asdu` (type identification first, at least the six octets
// of the data unit identifier) with the cause octet replaced by `cause`, the P/N bit set when
// `negative`, the request's test bit kept; originator, common address and objects as received.
// Fails (TooMany) for fewer than six octets or more than an I-frame holds.
Encoded encodeMirror(int16_t ssn, int16_t rsn, std::span<const uint8_t> asdu, Cot cause, bool negative);
inline constexpr std::size_t kAsduHeaderOctets = 6;
inline constexpr std::size_t kMaxAsduOctets = kMaxApduBody - 4;

}  // namespace relay::iec104
