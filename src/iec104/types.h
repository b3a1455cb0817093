// Type identifications, causes of transmission and U-format functions of IEC 60870-5-104, named
// as the standard writes them. Every other file, the tools included, uses these definitions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace relay::iec104 {

// Type identification (octet 1 of the ASDU).
enum class TypeId : uint8_t {
  M_SP_NA_1 = 1,    // single point
  M_SP_TA_1 = 2,    // single point with CP24Time2a (IEC 101 only)
  M_DP_NA_1 = 3,    // double point
  M_DP_TA_1 = 4,    // double point with CP24Time2a (IEC 101 only)
  M_ME_NA_1 = 9,    // measured value, normalised
  M_ME_NB_1 = 11,   // measured value, scaled
  M_ME_NC_1 = 13,   // measured value, short float
  M_IT_NA_1 = 15,   // integrated totals
  M_SP_TB_1 = 30,   // single point with CP56Time2a
  M_DP_TB_1 = 31,   // double point with CP56Time2a
  M_ME_TD_1 = 34,   // normalised value with CP56Time2a
  M_ME_TE_1 = 35,   // scaled value with CP56Time2a
  M_ME_TF_1 = 36,   // short float with CP56Time2a
  M_IT_TB_1 = 37,   // integrated totals with CP56Time2a
  C_SC_NA_1 = 45,   // single command
  C_DC_NA_1 = 46,   // double command
  C_RC_NA_1 = 47,   // regulating step command
  C_SE_NA_1 = 48,   // set-point, normalised
  C_SE_NB_1 = 49,   // set-point, scaled
  C_SE_NC_1 = 50,   // set-point, short float
  C_BO_NA_1 = 51,   // bitstring of 32 bits
  C_SC_TA_1 = 58,   // single command with CP56Time2a
  C_DC_TA_1 = 59,   // double command with CP56Time2a
  C_RC_TA_1 = 60,   // regulating step command with CP56Time2a
  C_SE_TA_1 = 61,   // set-point, normalised, with CP56Time2a
  C_SE_TB_1 = 62,   // set-point, scaled, with CP56Time2a
  C_SE_TC_1 = 63,   // set-point, short float, with CP56Time2a
  C_BO_TA_1 = 64,   // bitstring of 32 bits with CP56Time2a
  M_EI_NA_1 = 70,   // end of initialisation
  C_IC_NA_1 = 100,  // interrogation
  C_CI_NA_1 = 101,  // counter interrogation
  C_RD_NA_1 = 102,  // read
  C_CS_NA_1 = 103,  // clock synchronisation
  C_TS_NA_1 = 104,  // test command
  C_RP_NA_1 = 105,  // reset process
  C_TS_TA_1 = 107,  // test command with CP56Time2a
};

// Cause of transmission: the low six bits of octet 3 of the ASDU.
enum class Cot : uint8_t {
  Periodic = 1,
  Background = 2,
  Spontaneous = 3,
  Initialised = 4,
  Request = 5,
  Activation = 6,
  ActivationCon = 7,
  Deactivation = 8,
  DeactivationCon = 9,
  ActivationTerm = 10,
  ReturnRemote = 11,
  ReturnLocal = 12,
  File = 13,
  Interrogated = 20,         // station interrogation; groups 1-16 are 21-36
  CounterInterrogated = 37,  // general counter request; groups 1-4 are 38-41
  UnknownType = 44,
  UnknownCause = 45,
  UnknownCommonAddress = 46,
  UnknownObjectAddress = 47,
};

// The two flag bits above the cause in octet 3.
inline constexpr uint8_t kCotMask = 0x3F;
inline constexpr uint8_t kCotNegative = 0x40;  // P/N
inline constexpr uint8_t kCotTest = 0x80;      // T

constexpr uint8_t operator+(TypeId t) { return static_cast<uint8_t>(t); }
constexpr uint8_t operator+(Cot c) { return static_cast<uint8_t>(c); }

// Qualifiers of the interrogations this station confirms.
inline constexpr uint8_t kQOIStation = 20;    // station interrogation
inline constexpr uint8_t kQCCGeneral = 0x41;  // the qualifier the counter interrogation answers carry

// A U-format function: the four control-field octets, compared and sent whole.
using UCode = std::array<uint8_t, 4>;
inline constexpr UCode startDtAct{0x07, 0x00, 0x00, 0x00};  // STARTDT act
inline constexpr UCode startDtCon{0x0B, 0x00, 0x00, 0x00};  // STARTDT con
inline constexpr UCode stopDtAct{0x13, 0x00, 0x00, 0x00};   // STOPDT act
inline constexpr UCode stopDtCon{0x23, 0x00, 0x00, 0x00};   // STOPDT con
inline constexpr UCode testFrAct{0x43, 0x00, 0x00, 0x00};   // TESTFR act
inline constexpr UCode testFrCon{0x83, 0x00, 0x00, 0x00};   // TESTFR con

// Frame layout.
inline constexpr uint8_t kStartOctet = 0x68;
inline constexpr std::size_t kMaxApduBody = 253;  // control field and ASDU, after the length octet
// Sequence numbers count modulo this.
inline constexpr int kSeqModulo = 32768;

}  // namespace relay::iec104
