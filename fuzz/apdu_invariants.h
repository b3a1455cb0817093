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
        (x.TypeID != +iec104::TypeId::M_SP_TA_1 && x.TypeID != +iec104::TypeId::M_DP_TA_1 &&
         std::bit_cast<uint64_t>(x.Ts) != std::bit_cast<uint64_t>(y.Ts))) {
      return false;
    }
  }
  return true;
}

// The same octets read as a station's frame (what a master reads): every type the station's
// decoder reads decodes to the same signals or fails alike, and the monitored objects agree with
// the signals. `station` is the station decoder's result, null when it failed.
inline std::string checkStationReading(std::span<const uint8_t> input, const iec104::APDU* station) {
  iec104::APDU sent;
  Error err = sent.parseAPDU(input, iec104::Sender::Station);
  if (station) {
    if (err) return "a master fails what the station decodes";
    if (!sameSignals(sent.Signals, station->Signals) || sent.ASDU.TsByte != station->ASDU.TsByte) {
      return "a master reads otherwise than the station";
    }
  } else if (!err && input.size() > 4 && iec104::Decodable(input[4])) {
    return "a master decodes what the station fails";
  }
  if (err || input.size() <= 4) return {};
  auto objects = iec104::ReadMonitored(input.subspan(4));
  if (!objects) return "monitored objects fail where the signals decode";
  const iec104::TypeInfo* row = iec104::FindType(sent.ASDU.TypeID);
  if (!row || !row->read) return objects->empty() ? std::string{} : "objects of a type without elements";
  if (objects->size() != sent.Signals.size()) return "object count differs from the signals";
  for (std::size_t i = 0; i < objects->size(); ++i) {
    const auto& o = (*objects)[i];
    const auto& s = sent.Signals[i];
    if (o.address != s.Address || o.element.quality != s.Quality ||
        std::bit_cast<uint64_t>(o.element.value) != std::bit_cast<uint64_t>(s.Value)) {
      return "monitored object differs from its signal";
    }
    if (o.time.has_value() != (row->timeTag == iec104::TimeTag::CP56)) return "time tag where the type has none";
  }
  return {};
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
    return checkStationReading(input, nullptr);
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
  return checkStationReading(input, &apdu);
}

}  // namespace relay::fuzzing
