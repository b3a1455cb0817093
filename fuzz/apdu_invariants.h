// What must hold for any octets handed to the APDU decoder, checked by the fuzz target and by
// the corpus replay test.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "iec104/apdu.h"

namespace relay::fuzzing {

// Field-wise equality in which a NaN value equals the same NaN.
inline bool sameSignals(const std::vector<iec104::Signal>& a, const std::vector<iec104::Signal>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.TypeID != y.TypeID || x.Address != y.Address || x.Quality != y.Quality || x.PointNo != y.PointNo ||
        x.CommandType != y.CommandType || x.ControlType != y.ControlType ||
        std::bit_cast<uint64_t>(x.Value) != std::bit_cast<uint64_t>(y.Value) ||
        // CP24Time2a takes date and hour from the clock, which may move between two decodes.
        (x.TypeID != +iec104::TypeId::M_SP_TA_1 && x.TypeID != +iec104::TypeId::M_DP_TA_1 && std::bit_cast<uint64_t>(x.Ts) != std::bit_cast<uint64_t>(y.Ts))) {
      return false;
    }
  }
  return true;
}

// Decodes `input` into a fresh APDU and into one that holds an earlier result; returns an empty
// text when every invariant holds, else what broke.
inline std::string checkApdu(std::span<const uint8_t> input) {
  iec104::APDU apdu;
  Error err = apdu.parseAPDU(input);
  if (err) {
    if (err.text().empty()) return "failure without text";
    if (apdu.Len != 0 || !apdu.Signals.empty() || apdu.ASDU.TypeID != 0) return "failed decode left a result";
    if (input.size() >= 4 && err.text().find("解析ASDU域") == std::string::npos) return "ASDU failure not wrapped";
    return {};
  }
  if (input.size() < 4) return "short input decoded";
  if (apdu.Len != static_cast<int64_t>(input.size()) || apdu.APCI.ApduLen != apdu.Len) return "length mismatch";
  const bool kindOk = (apdu.CtrType == iec104::kIFormat && std::holds_alternative<iec104::IFrame>(apdu.CtrFrame)) ||
                      (apdu.CtrType == iec104::kSFormat && std::holds_alternative<iec104::SFrame>(apdu.CtrFrame)) ||
                      (apdu.CtrType == iec104::kUFormat && std::holds_alternative<iec104::UFrame>(apdu.CtrFrame));
  if (!kindOk) return "frame kind and value disagree";
  if (const auto* i = std::get_if<iec104::IFrame>(&apdu.CtrFrame); i && (i->Send < 0 || i->Recv < 0)) {
    return "negative sequence number";
  }
  if (input.size() == 4 && (apdu.ASDU.TypeID != 0 || !apdu.Signals.empty())) return "ASDU without octets";
  if (input.size() > 4 && apdu.Signals.size() != apdu.ASDU.Length) return "signal count differs from VSQ";
  for (const auto& s : apdu.Signals) {
    if (s.TypeID != apdu.ASDU.TypeID) return "signal type differs";
  }
  if (apdu.ASDU.TsByte.size() > input.size()) return "time octets beyond the input";

  // A second decode into a used record gives the same result.
  iec104::APDU again = apdu;
  if (again.parseAPDU(input) || !sameSignals(again.Signals, apdu.Signals) || again.ASDU.TsByte != apdu.ASDU.TsByte) {
    return "decode not repeatable";
  }
  return {};
}

}  // namespace relay::fuzzing
