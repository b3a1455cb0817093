// What the master puts on the wire and how it reads what the station sends back.
//
// Encoders build whole frames (start octet, length octet, control field, ASDU) for the frames a
// master sends. Readers turn a station frame, decoded by the protocol's decoder
// (iec104::Sender::Station) and read through its type table, into the points and confirmations
// the master prints. Everything here is a pure function of its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"
#include "iec104/apdu.h"
#include "iec104/types.h"

namespace relay::master104 {

using Bytes = std::vector<uint8_t>;

// Sequence numbers count modulo 32768.
inline constexpr uint16_t kSeqMask = 0x7FFF;

// 68 04 and the four octets of a U-format function.
Bytes encodeU(iec104::UCode cmd);
// 68 04 01 00 and N(R) = nr.
Bytes encodeS(uint16_t nr);
// An I-format frame numbered N(S) = ns, N(R) = nr around `asdu`. `asdu` holds at most 249 octets.
Bytes encodeI(uint16_t ns, uint16_t nr, std::span<const uint8_t> asdu);

// ASDUs, originator address 0, one object at the given address.
// Station interrogation: IOA 0, QOI 20.
Bytes interrogationAsdu(uint16_t ca);
// General counter request without freeze: IOA 0, QCC 0x05.
Bytes counterInterrogationAsdu(uint16_t ca);
// Clock synchronisation carrying `t` as CP56Time2a in the machine's local time zone.
Bytes clockSyncAsdu(uint16_t ca, std::chrono::system_clock::time_point t);
// Double command at `ioa` (24-bit): DCO = select bit | (on ? 2 : 1), cause 6 or 8 (cancel).
Bytes doubleCommandAsdu(uint16_t ca, uint32_t ioa, bool select, bool on, uint8_t cause);
// The seven CP56Time2a octets of `t` in local time, day of week and summer-time bit set.
Bytes cp56Time(std::chrono::system_clock::time_point t);
// The same in UTC, as a station reads the time tag of a command.
Bytes cp56TimeUtc(std::chrono::system_clock::time_point t);
// The element of a command of plain type `type` (45..51): S/E set when `select` (never for the
// bitstring); `on` the single or double command's state; `value` the regulating step's RCS (1
// lower, 2 higher), the NVA or SVA, the float or the 32-bit bitstring. QU and QL are 0.
Bytes commandElement(uint8_t type, bool select, bool on, double value);
// A command of `type` (45..51, 58..64) at `ioa` (24-bit) with `element` and, behind it, `time`
// (the CP56Time2a of a time-tagged type; empty for the others); cause 6 or 8.
Bytes commandAsdu(uint16_t ca, uint8_t type, uint32_t ioa, std::span<const uint8_t> element, uint8_t cause,
                  std::span<const uint8_t> time = {});

// "M_SP_NA_1" for 1 ... (the names of the protocol's type table); "type <n>" for another type.
std::string typeName(uint8_t typeId);
// "68 04 07 00 00 00".
std::string hexOf(std::span<const uint8_t> octets);

// One information object received in the monitor direction.
//   value:   single and double points: the state (0/1, 0..3); normalised values (type 9): the
//            16-bit field as the unsigned number the station writes there; short floats: the
//            float; integrated totals (type 15): the four counter octets read as the IEEE
//            single-precision number the station writes there.
//            scaled values (11, 35): the signed 16-bit value; 34 as 9; integrated totals with
//            time (37, which only the standard profile sends): the binary counter (signed 32-bit).
//   quality: the quality flag bits of the object (0 = good): IV 0x80, NT 0x40, SB 0x20,
//            BL 0x10, OV 0x01; for integrated totals IV 0x80, CA 0x40, CY 0x20.
//   raw:     only for types 9, 15 and 34: the standard reading of the same octets, the normalised
//            fraction (signed 16-bit / 32768) and the binary counter (signed 32-bit).
struct Point {
  std::string step;
  uint16_t ca = 0;
  uint32_t ioa = 0;
  std::string type;
  uint8_t typeId = 0;
  double value = 0;
  uint8_t quality = 0;
  std::optional<double> raw;
  // Time-tagged types (30-37): the CP56Time2a as sent, "2026-12-15 22:47:06.123" (the station
  // sends UTC), with " IV" appended when the time is marked invalid.
  std::optional<std::string> time;
  uint8_t cause = 0;  // cause of transmission without the flag bits (3 spontaneous, 20, 37)
  // The connection it came on with --standby ("A", "B"); empty otherwise.
  std::string link;
  RELAY_JSON_NAMED(step, "step", ca, "ca", ioa, "ioa", type, "type", typeId, "typeId", value, "value", quality,
                   "quality", raw, "raw,omitempty", time, "time,omitempty", link, "link,omitempty")
};

// The station's answer to a command or clock synchronisation.
//   cause:    the cause code without the flag bits (7 confirmation, 9 deactivation confirmation);
//   negative: the P/N bit.
struct Confirmation {
  std::string step;
  uint16_t ca = 0;
  uint32_t ioa = 0;
  std::string type;
  uint8_t cause = 0;
  bool negative = false;
  uint8_t dco = 0;  // the command octet echoed by a double-command confirmation
  RELAY_JSON_NAMED(step, "step", ca, "ca", ioa, "ioa", type, "type", cause, "cause", negative, "negative")
};

// The monitor-direction points of a decoded I-frame; `frame` is the whole frame the APDU was
// decoded from, whose objects are read through the protocol's type table. Empty for other types.
std::vector<Point> pointsOf(const iec104::APDU& apdu, std::span<const uint8_t> frame, const std::string& step);
// The confirmation a command-direction I-frame carries (types 45 to 51, 58 to 64, 100, 101,
// 103), IOA and the element's first octet (`dco`) read from the frame's first object.
Confirmation confirmationOf(const iec104::APDU& apdu, std::span<const uint8_t> frame, const std::string& step);

// "good", or the set flags by name: "IV NT".
std::string qualityText(uint8_t typeId, uint8_t quality);

}  // namespace relay::master104
