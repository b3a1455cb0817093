#include "iec104/type_table.h"

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>

#include "iec104/apdu.h"
#include "iec104/elements.h"

namespace relay::iec104 {
namespace {

using Frame = std::vector<uint8_t>;

// ---- SIQ: single-point information (1, 2, 30).

void readSIQ(std::span<const uint8_t> e, Element& out) {
  out.value = e[0];
  out.standard = e[0] & 0x01;  // SPI
  out.flags = e[0] & 0xF0;
}

bool rangeSPI(double v) { return v == 0 || v == 1; }

// ---- DIQ: double-point information (3, 4, 31).

void readDIQ(std::span<const uint8_t> e, Element& out) {
  out.value = e[0];
  out.standard = e[0] & 0x03;  // DPI
  out.flags = e[0] & 0xF0;
}

bool rangeDPI(double v) { return v == 0 || v == 1 || v == 2 || v == 3; }

// SIQ and DIQ alike: the state in the low bits, IV NT SB BL above it.
void writePointOctet(Frame& f, double v, uint8_t quality, uint8_t) {
  putU8(f, static_cast<uint8_t>((quality & 0xF0) | static_cast<uint8_t>(v)));
}

// ---- NVA + QDS: normalised value (9, 34).

void readNVA(std::span<const uint8_t> e, Element& out) {
  const auto raw = static_cast<uint16_t>(getU16LE(e, 0));
  out.value = raw;
  out.quality = e[2];
  out.standard = static_cast<int16_t>(raw) / 32768.0;
  out.flags = e[2] & 0xF1;
}

void writeNVA(Frame& f, double v, uint8_t quality, uint8_t) {
  putU16LE(f, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))));
  putU8(f, quality);
}

bool rangeNVA(double v) { return v >= -1 && v <= 1; }

// ---- SVA + QDS: scaled value (11, 35).

void readSVA(std::span<const uint8_t> e, Element& out) {
  const auto raw = static_cast<int16_t>(getU16LE(e, 0));
  out.value = raw;
  out.quality = e[2];
  out.standard = raw;
  out.flags = e[2] & 0xF1;
}

void writeSVA(Frame& f, double v, uint8_t quality, uint8_t) {
  putU16LE(f, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))));
  putU8(f, quality);
}

bool rangeSVA(double v) { return std::round(v) >= -32768 && std::round(v) <= 32767; }

// ---- IEEE STD 754 short float + QDS (13, 36).

void readR32(std::span<const uint8_t> e, Element& out) {
  const float v = std::bit_cast<float>(getU32LE(e, 0));
  out.value = v;
  out.quality = e[4];
  out.standard = v;
  out.flags = e[4] & 0xF1;
}

void writeR32(Frame& f, double v, uint8_t quality, uint8_t) {
  putF32LE(f, static_cast<float>(v));
  putU8(f, quality);
}

bool rangeR32(double v) { return std::fabs(v) <= FLT_MAX; }

// ---- BCR: binary counter reading (15, 37). The signal takes the counter unsigned and leaves
// the sequence octet out.

void readBCR(std::span<const uint8_t> e, Element& out) {
  const uint32_t raw = getU32LE(e, 0);
  out.value = raw;
  out.standard = static_cast<int32_t>(raw);
  out.flags = e[4] & 0xE0;
}

// The sequence octet holds only IV of the quality bits.
void writeBCR(Frame& f, double v, uint8_t quality, uint8_t sequence) {
  putU32LE(f, static_cast<uint32_t>(static_cast<int32_t>(std::trunc(v))));
  putU8(f, static_cast<uint8_t>((sequence & 0x1F) | (quality & 0x80)));
}

bool rangeBCR(double v) { return std::trunc(v) >= -0x1p31 && std::trunc(v) < 0x1p31; }

// ---- DCO: double command (46). The point number counts from the command base on the address's
// two low octets; the third is ignored. Only DCS 1 and 2 without qualifier set the command.

bool readDoubleCommand(uint32_t address, std::span<const uint8_t> rest, Signal& s, ASDU&) {
  if (rest.empty()) return false;
  s.PointNo = static_cast<uint16_t>(address - kCommandAddressBase);
  switch (rest[0]) {
    case 0x01: s.CommandType = 0, s.ControlType = 1; break;
    case 0x02: s.CommandType = 0, s.ControlType = 2; break;
    case 0x81: s.CommandType = 1, s.ControlType = 1; break;
    case 0x82: s.CommandType = 1, s.ControlType = 2; break;
    default: break;
  }
  return true;
}

// ---- Commands other than the double command, as a station confirms them (a master reads them):
// the element must be there (a time-tagged form shares its plain form's reader); what they
// command is the station's to read.

template <std::size_t Octets>
bool readCommandObject(uint32_t, std::span<const uint8_t> rest, Signal&, ASDU&) {
  return rest.size() >= Octets;
}

// ---- C_CS_NA_1: every octet after the address, kept raw; the time only from exactly seven.

bool readClock(uint32_t, std::span<const uint8_t> rest, Signal& s, ASDU& h) {
  h.TsByte.assign(rest.begin(), rest.end());
  s.Ts = ParseTime(h.TsByte);
  return true;
}

// ---- C_TS_NA_1: TSC; the second octet is read only behind 0xAA, the first of the fixed pattern.

bool readTestCommand(uint32_t, std::span<const uint8_t> rest, Signal&, ASDU& h) {
  if (rest.empty() || (rest[0] == 0xAA && rest.size() < 2)) return false;
  h.TestPattern = rest[0] == 0xAA && rest[1] == 0x55;
  return true;
}

using T = TypeId;
using enum Layout;
constexpr TimeTag kNone = TimeTag::None, kCP24 = TimeTag::CP24, kCP56 = TimeTag::CP56;

// type, name, fromMaster, layout, element octets, time tag, plain, tagged, read, readFirst, write, range
constexpr TypeInfo kTable[] = {
    {T::M_SP_NA_1, "M_SP_NA_1", true, Objects, 1, kNone, T::M_SP_NA_1, T::M_SP_TB_1, readSIQ, nullptr, writePointOctet,
     rangeSPI},
    {T::M_SP_TA_1, "M_SP_TA_1", true, Objects, 1, kCP24, T::M_SP_NA_1, T::M_SP_TA_1, readSIQ, nullptr, nullptr,
     nullptr},
    {T::M_DP_NA_1, "M_DP_NA_1", true, Objects, 1, kNone, T::M_DP_NA_1, T::M_DP_TB_1, readDIQ, nullptr, writePointOctet,
     rangeDPI},
    {T::M_DP_TA_1, "M_DP_TA_1", true, Objects, 1, kCP24, T::M_DP_NA_1, T::M_DP_TA_1, readDIQ, nullptr, nullptr,
     nullptr},
    {T::M_ME_NA_1, "M_ME_NA_1", true, Objects, 3, kNone, T::M_ME_NA_1, T::M_ME_TD_1, readNVA, nullptr, writeNVA,
     rangeNVA},
    {T::M_ME_NB_1, "M_ME_NB_1", false, Objects, 3, kNone, T::M_ME_NB_1, T::M_ME_TE_1, readSVA, nullptr, writeSVA,
     rangeSVA},
    {T::M_ME_NC_1, "M_ME_NC_1", true, Objects, 5, kNone, T::M_ME_NC_1, T::M_ME_TF_1, readR32, nullptr, writeR32,
     rangeR32},
    {T::M_IT_NA_1, "M_IT_NA_1", true, Objects, 5, kNone, T::M_IT_NA_1, T::M_IT_TB_1, readBCR, nullptr, writeBCR,
     rangeBCR},
    {T::M_SP_TB_1, "M_SP_TB_1", true, PerObject, 1, kCP56, T::M_SP_NA_1, T::M_SP_TB_1, readSIQ, nullptr,
     writePointOctet, rangeSPI},
    {T::M_DP_TB_1, "M_DP_TB_1", true, PerObject, 1, kCP56, T::M_DP_NA_1, T::M_DP_TB_1, readDIQ, nullptr,
     writePointOctet, rangeDPI},
    {T::M_ME_TD_1, "M_ME_TD_1", false, Objects, 3, kCP56, T::M_ME_NA_1, T::M_ME_TD_1, readNVA, nullptr, writeNVA,
     rangeNVA},
    {T::M_ME_TE_1, "M_ME_TE_1", false, Objects, 3, kCP56, T::M_ME_NB_1, T::M_ME_TE_1, readSVA, nullptr, writeSVA,
     rangeSVA},
    {T::M_ME_TF_1, "M_ME_TF_1", false, Objects, 5, kCP56, T::M_ME_NC_1, T::M_ME_TF_1, readR32, nullptr, writeR32,
     rangeR32},
    {T::M_IT_TB_1, "M_IT_TB_1", false, Objects, 5, kCP56, T::M_IT_NA_1, T::M_IT_TB_1, readBCR, nullptr, writeBCR,
     rangeBCR},
    {T::C_SC_NA_1, "C_SC_NA_1", false, FirstObject, 1, kNone, T::C_SC_NA_1, T::C_SC_TA_1, nullptr, readCommandObject<1>,
     nullptr, nullptr},
    {T::C_DC_NA_1, "C_DC_NA_1", true, FirstObject, 1, kNone, T::C_DC_NA_1, T::C_DC_NA_1, nullptr, readDoubleCommand,
     nullptr, nullptr},
    {T::C_RC_NA_1, "C_RC_NA_1", false, FirstObject, 1, kNone, T::C_RC_NA_1, T::C_RC_TA_1, nullptr, readCommandObject<1>,
     nullptr, nullptr},
    {T::C_SE_NA_1, "C_SE_NA_1", false, FirstObject, 3, kNone, T::C_SE_NA_1, T::C_SE_TA_1, nullptr, readCommandObject<3>,
     nullptr, nullptr},
    {T::C_SE_NB_1, "C_SE_NB_1", false, FirstObject, 3, kNone, T::C_SE_NB_1, T::C_SE_TB_1, nullptr, readCommandObject<3>,
     nullptr, nullptr},
    {T::C_SE_NC_1, "C_SE_NC_1", false, FirstObject, 5, kNone, T::C_SE_NC_1, T::C_SE_TC_1, nullptr, readCommandObject<5>,
     nullptr, nullptr},
    {T::C_BO_NA_1, "C_BO_NA_1", false, FirstObject, 4, kNone, T::C_BO_NA_1, T::C_BO_TA_1, nullptr, readCommandObject<4>,
     nullptr, nullptr},
    {T::C_SC_TA_1, "C_SC_TA_1", false, FirstObject, 1, kCP56, T::C_SC_NA_1, T::C_SC_TA_1, nullptr, readCommandObject<1>,
     nullptr, nullptr},
    {T::C_DC_TA_1, "C_DC_TA_1", false, FirstObject, 1, kCP56, T::C_DC_NA_1, T::C_DC_TA_1, nullptr, readDoubleCommand,
     nullptr, nullptr},
    {T::C_RC_TA_1, "C_RC_TA_1", false, FirstObject, 1, kCP56, T::C_RC_NA_1, T::C_RC_TA_1, nullptr, readCommandObject<1>,
     nullptr, nullptr},
    {T::C_SE_TA_1, "C_SE_TA_1", false, FirstObject, 3, kCP56, T::C_SE_NA_1, T::C_SE_TA_1, nullptr, readCommandObject<3>,
     nullptr, nullptr},
    {T::C_SE_TB_1, "C_SE_TB_1", false, FirstObject, 3, kCP56, T::C_SE_NB_1, T::C_SE_TB_1, nullptr, readCommandObject<3>,
     nullptr, nullptr},
    {T::C_SE_TC_1, "C_SE_TC_1", false, FirstObject, 5, kCP56, T::C_SE_NC_1, T::C_SE_TC_1, nullptr, readCommandObject<5>,
     nullptr, nullptr},
    {T::C_BO_TA_1, "C_BO_TA_1", false, FirstObject, 4, kCP56, T::C_BO_NA_1, T::C_BO_TA_1, nullptr, readCommandObject<4>,
     nullptr, nullptr},
    {T::M_EI_NA_1, "M_EI_NA_1", false, FirstObject, 1, kNone, T::M_EI_NA_1, T::M_EI_NA_1, nullptr, readCommandObject<1>,
     nullptr, nullptr},
    {T::C_IC_NA_1, "C_IC_NA_1", true, HeaderOnly, 1, kNone, T::C_IC_NA_1, T::C_IC_NA_1, nullptr, nullptr, nullptr,
     nullptr},
    {T::C_CI_NA_1, "C_CI_NA_1", true, HeaderOnly, 1, kNone, T::C_CI_NA_1, T::C_CI_NA_1, nullptr, nullptr, nullptr,
     nullptr},
    {T::C_CS_NA_1, "C_CS_NA_1", true, FirstObject, 7, kNone, T::C_CS_NA_1, T::C_CS_NA_1, nullptr, readClock, nullptr,
     nullptr},
    {T::C_TS_NA_1, "C_TS_NA_1", true, FirstObject, 2, kNone, T::C_TS_NA_1, T::C_TS_NA_1, nullptr, readTestCommand,
     nullptr, nullptr},
};

// Row index + 1 by type identification; 0 for a type without a row.
constexpr std::array<uint8_t, 256> kIndex = [] {
  std::array<uint8_t, 256> index{};
  for (std::size_t i = 0; i < std::size(kTable); ++i) index[+kTable[i].type] = static_cast<uint8_t>(i + 1);
  return index;
}();

}  // namespace

std::size_t TimeTagOctets(TimeTag tag) {
  switch (tag) {
    case TimeTag::CP24: return 3;
    case TimeTag::CP56: return kCP56Octets;
    default: return 0;
  }
}

std::span<const TypeInfo> TypeTable() { return kTable; }

const TypeInfo* FindType(uint8_t typeId) {
  const uint8_t i = kIndex[typeId];
  return i == 0 ? nullptr : &kTable[i - 1];
}

std::string_view TypeName(uint8_t typeId) {
  const TypeInfo* row = FindType(typeId);
  return row ? row->name : std::string_view{};
}

}  // namespace relay::iec104
