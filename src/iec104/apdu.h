// Decoding of one IEC 60870-5-104 APDU: what a master sends this station, and (for a master's
// tools) what a station sends. What each type identification decodes to comes from the type
// table (type_table.h).
//
// Pure: no state between APDUs, nothing sent, nothing logged. Decoding reads only inside the
// octets it is given; a malformed APDU fails with an error and leaves the target untouched. What
// the caller may want to log (a test command with the fixed test pattern) is reported in the
// result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "iec104/elements.h"
#include "iec104/type_table.h"
#include "iec104/types.h"

namespace relay::iec104 {

// The address from which a decoded double command counts its point number (`Signal::PointNo`):
// command point N is at kCommandAddressBase + N. The station maps its command points with the
// same constant (service/addresses.h), so that every decoded command can be confirmed.
inline constexpr int64_t kCommandAddressBase = 0x6001;

// Whose frames a decode reads. The station's decoder reads the fourteen types it has always
// read (1, 2, 3, 4, 9, 13, 15, 30, 31, 46, 100, 101, 103, 104) and refuses every other type, as
// its masters have always seen; a master reads every type in the table, the station's monitored
// types 11 and 34 to 37 included.
enum class Sender : uint8_t {
  Master,   // a master's frames, read by this station
  Station,  // a station's frames, read by a master
};

// The master's N(S) and N(R), each 0..32767.
struct IFrame {
  int16_t Send = 0;
  int16_t Recv = 0;
  RELAY_FIELDS(Send, Recv)
  friend bool operator==(const IFrame&, const IFrame&) = default;
};

// The master's N(R).
struct SFrame {
  int16_t Recv = 0;
  RELAY_FIELDS(Recv)
  friend bool operator==(const SFrame&, const SFrame&) = default;
};

// The four control octets unchanged; no check of which function bits are set.
struct UFrame {
  UCode cmd{};
  RELAY_FIELDS(cmd)
  friend bool operator==(const UFrame&, const UFrame&) = default;
};

// The control-field value; the session dispatches on which alternative it holds.
using CtrValue = std::variant<IFrame, SFrame, UFrame>;

// Frame kind codes.
inline constexpr uint8_t kIFormat = 0;
inline constexpr uint8_t kSFormat = 1;
inline constexpr uint8_t kUFormat = 3;

// The control field as received.
struct APCI {
  int64_t ApduLen = 0;  // octets handed to the decoder: control field plus ASDU
  uint8_t Ctr1 = 0;
  uint8_t Ctr2 = 0;
  uint8_t Ctr3 = 0;
  uint8_t Ctr4 = 0;
  RELAY_FIELDS(ApduLen, Ctr1, Ctr2, Ctr3, Ctr4)

  // Classifies the control field; every value is one of the three kinds, so this cannot fail.
  std::pair<uint8_t, CtrValue> ParseCtr() const;

 private:
  IFrame parseIFrame() const;
  SFrame parseSFrame() const;
  UFrame parseUFrame() const;
};

// One decoded information object. Serialisation keys: "type_id", "address", "value",
// "quality", "ts", "pointNo", "commandType", "controlType".
//
// `Value` by type (Element::value): single and double points (1, 2, 3, 4, 30, 31) the whole
// information octet, quality bits included; normalised values (9, 34) the 16-bit field read as
// unsigned, 0..65535, not scaled; scaled values (11, 35) the signed 16-bit value; short floats
// (13, 36) the float; integrated totals (15, 37) the counter read as unsigned 32-bit, its
// sequence octet not decoded. `Quality` is the QDS octet of types 9, 11, 13, 34, 35 and 36 and 0
// for the others. `Ts` is read from CP24Time2a (2, 4) and CP56Time2a (30 to 37) as ParseShortTime
// and ParseTime read them, in local time.
struct Signal {
  uint64_t TypeID = 0;
  uint32_t Address = 0;  // information object address; 0 where the type sets none
  double Value = 0;
  uint8_t Quality = 0;  // the separate quality descriptor where the type has one
  double Ts = 0;        // seconds since 1970-01-01 UTC with millisecond fraction; 0 without a time tag
  // Double command: its address minus kCommandAddressBase, modulo 65536 (the address's third
  // octet does not count). `Address` keeps what every command type has: 0, or the sequence
  // address when SQ is set.
  int64_t PointNo = 0;
  int64_t CommandType = 0;  // "0为遥控执行命令，1为遥控选择命令"
  int64_t ControlType = 0;  // "双点遥控2为合，1为分。单点遥控1为合，0为分。升降遥控时1代表降档，2代表升档"
  RELAY_FIELDS(TypeID, Address, Value, Quality, Ts, PointNo, CommandType, ControlType)
  friend bool operator==(const Signal&, const Signal&) = default;
};

// The data unit identifier of a received ASDU.
struct ASDU {
  uint8_t TypeID = 0;
  bool Sequence = false;        // SQ bit
  uint8_t Length = 0;           // number of objects
  uint16_t Cause = 0;           // both cause octets, nothing masked: T, P/N and originator included
  uint16_t PublicAddress = 0;   // common address (the RTU number)
  std::vector<uint8_t> TsByte;  // clock synchronisation: every octet after the IOA, raw
  bool TestPattern = false;     // test command carrying the fixed pattern AA 55
  RELAY_FIELDS(TypeID, Sequence, Length, Cause, PublicAddress, TsByte)

  // Decodes `asdu` (type identification first) into this header and returns one signal per
  // object in wire order. Fails with "asdu[%X]非法" for fewer than six octets or objects cut
  // short, and with "暂不支持的数据类型: %d" for a type `from` does not read (objects announced).
  // On failure this header is left as it was and no signals are returned.
  Result<std::vector<Signal>> ParseASDU(std::span<const uint8_t> asdu, Sender from = Sender::Master);
};

// The result of decoding one APDU.
struct APDU {
  iec104::APCI APCI;
  iec104::ASDU ASDU;    // all zero when the APDU carries no ASDU
  int64_t Len = 0;      // equal to APCI.ApduLen
  uint8_t CtrType = 0;  // kIFormat, kSFormat or kUFormat
  CtrValue CtrFrame;
  std::vector<Signal> Signals;

  // Decodes `input`, the octets after the start and length octets (control field first).
  // Fails with "APDU报文[%X]非法" below 4 octets and "APDU报文[%X]解析ASDU域[%X]异常: %v" when
  // the ASDU does not decode; on failure this APDU is left as it was.
  Error parseAPDU(std::span<const uint8_t> input, Sender from = Sender::Master);
};

// Whether a decode of `from`'s frames reads objects of this type identification; an ASDU of any
// other type with objects fails to decode.
bool Decodable(uint8_t typeId, Sender from = Sender::Master);

// One object of a monitored type as a master reads it: its address, its element in full (the
// standard's reading and quality flags beside the signal's) and its CP56Time2a.
struct MonitoredObject {
  uint32_t address = 0;
  Element element;
  std::optional<CP56Time2a> time;  // types 30 to 37, the fields as sent
};

// The objects of `asdu` (type identification first) as ParseASDU reads what a station sends:
// the same offsets, SQ rules and failures. Empty for a type without elements (commands and
// system functions) or without objects.
Result<std::vector<MonitoredObject>> ReadMonitored(std::span<const uint8_t> asdu);

// Splits a variable structure qualifier into the SQ flag and the object count.
std::pair<bool, uint8_t> ParseVariable(uint8_t vsq);

// CP56Time2a (exactly 7 octets) in local time to Unix seconds with millisecond fraction; 0 for
// any other length. Invalid, summer-time and weekday bits are ignored; out-of-range fields roll
// over as calendar arithmetic does.
double ParseTime(std::span<const uint8_t> b);
// CP24Time2a (exactly 3 octets): milliseconds and minute on the current local date and hour.
double ParseShortTime(std::span<const uint8_t> b);

}  // namespace relay::iec104
