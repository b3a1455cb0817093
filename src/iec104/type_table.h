// The type identifications this protocol reads and writes, one row each: the element's size and
// time tag, the types it pairs with, how its objects lie behind the data unit identifier (the SQ
// rules), and the functions that read and write its element, kept side by side per element in
// type_table.cpp. The decoder (apdu.cpp) and the encoder of monitored information (frames.cpp)
// take everything they know about a type from here: a new monitored type is one row and, for a
// new element, its read, write and range functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "iec104/types.h"

namespace relay::iec104 {

struct Signal;
struct ASDU;

// The time tag behind an element.
enum class TimeTag : uint8_t {
  None,
  CP24,  // CP24Time2a, 3 octets (types 2 and 4)
  CP56,  // CP56Time2a, 7 octets (types 30 to 37)
};
std::size_t TimeTagOctets(TimeTag tag);

// How the objects of a type lie behind the six octets of the data unit identifier.
enum class Layout : uint8_t {
  // SQ = 0: every object is a 3-octet address and its element (and time tag); SQ = 1: one
  // address, then the elements packed behind it, object i at the address plus i.
  Objects,
  // Every object with its own address whatever the SQ bit says; the address read replaces the
  // sequence address (types 30 and 31).
  PerObject,
  // Only the first object's address and element are read, once, whatever the object count and
  // the SQ bit; every signal of the ASDU carries what they say (commands and system functions).
  FirstObject,
  // Nothing beyond the data unit identifier is read (the interrogations: the qualifier is not
  // decoded).
  HeaderOnly,
};

// One monitored object's element read from its octets: the decoder's reading, which `Signal`
// carries, and the standard's reading of the same octets.
struct Element {
  // `Signal::Value`: single and double points the whole octet, quality bits included;
  // normalised values the 16-bit field as an unsigned number (0..65535, not scaled); scaled
  // values the signed 16-bit number; short floats the float; integrated totals the counter as
  // an unsigned 32-bit number.
  double value = 0;
  // `Signal::Quality`: the QDS octet of the measured values, else 0 (the counter's sequence
  // octet is not decoded into the signal).
  uint8_t quality = 0;
  // The standard's reading: SPI (0, 1), DPI (0..3), the normalised fraction (signed 16-bit /
  // 32768), the scaled value, the float, the binary counter reading (signed 32-bit).
  double standard = 0;
  // The quality flags in their standard positions, everything else clear: IV NT SB BL (0xF0) of
  // SIQ and DIQ, IV NT SB BL OV (0xF1) of QDS, IV CA CY (0xE0) of the counter's sequence octet.
  uint8_t flags = 0;
};

// Reads an element from exactly `elementOctets` octets.
using ReadElement = void (*)(std::span<const uint8_t> element, Element& out);
// Reads the first object of a `FirstObject` type into `out` (and the header fields the type
// fills): `address` is its information object address, `rest` every octet from its element to
// the end of the ASDU. False when `rest` is too short for what the type reads.
using ReadFirstObject = bool (*)(uint32_t address, std::span<const uint8_t> rest, Signal& out, ASDU& header);
// Appends an element: `value` in the terms of `Measured::Value` (already checked by the type's
// range, 0 for an invalid object), `quality` the QDS bits (IV NT SB BL OV), `sequence` the
// counter's sequence number.
using WriteElement = void (*)(std::vector<uint8_t>& frame, double value, uint8_t quality, uint8_t sequence);
// Whether a finite `value` is one `WriteElement` can carry.
using ElementRange = bool (*)(double value);

struct TypeInfo {
  TypeId type;
  std::string_view name;  // the standard's name, "M_SP_NA_1"
  // Read by this station's own decoder in what a master sends (`Sender::Master`); a decode of
  // what a station sends (`Sender::Station`) reads every row.
  bool fromMaster;
  Layout layout;
  // The element's octets after the address, time tag excluded. `Objects` and `PerObject`
  // layouts read exactly these; for the others it is the standard's size, and the type's
  // ReadFirstObject checks what it reads.
  uint8_t elementOctets;
  TimeTag timeTag;
  TypeId plain;               // the same element without time tag (itself for a type without one)
  TypeId tagged;              // the same element with CP56Time2a (itself for a type with a time tag or none)
  ReadElement read;           // monitored elements (Objects, PerObject)
  ReadFirstObject readFirst;  // FirstObject
  WriteElement write;         // the monitored types `encodeMeasured` writes; null for the others
  ElementRange inRange;       // with `write`

  // Octets of one object after its address: element and time tag.
  std::size_t objectOctets() const { return elementOctets + TimeTagOctets(timeTag); }
};

// Every row, in type order.
std::span<const TypeInfo> TypeTable();
// The row of a type identification; null for a type not in the table.
const TypeInfo* FindType(uint8_t typeId);
inline const TypeInfo* FindType(TypeId type) { return FindType(static_cast<uint8_t>(type)); }
// "M_SP_NA_1" for 1 ...; empty for a type not in the table.
std::string_view TypeName(uint8_t typeId);

}  // namespace relay::iec104
