// What one frame of an answer is, before a link numbers it: its encoder (a function of N(S) and
// N(R)) and the texts it is logged with. The wording that both profiles share is made here; each
// link adds its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "iec104/frames.h"
#include "models/device_float_value_item.h"
#include "service/request.h"

namespace relay::service {

// What a frame logs: the sent frame's line (its octets for "% X"), and the failures that the
// frame type reports (null: not logged).
struct FrameTexts {
  const char* sent;
  const char* tooMany = nullptr;
  const char* pointNo = nullptr;
  const char* value = nullptr;
  // A routine frame (spontaneous data): its line is written at debug level, so that a busy
  // master's stream of changes does not fill the log at the default level.
  bool routine = false;
};

struct Answer {
  FrameTexts texts;
  std::function<iec104::Encoded(int16_t ssn, int16_t rsn)> encode;
};

// Logs why a frame could not be built, in the words of `texts` (nothing where it has none).
void LogEncodeFailure(const FrameTexts& texts, const iec104::EncodeFailure& e);

// `echo` sent back with `cause`, P/N set when `negative`.
Answer MirrorAnswer(std::span<const uint8_t> echo, iec104::Cot cause, bool negative);
// The confirmation of `req` that both profiles word alike: a clock synchronisation's positive
// one carries IOA 0 and the time octets as received; every other one is `req.echo` with the
// activation (deactivation) confirmation cause.
Answer ConfirmationAnswer(const Request& req, bool negative);
// The confirmation or termination of an interrogation echoing the request's data unit
// identifier, address and qualifier (one object).
Answer QualifierEchoAnswer(std::span<const uint8_t> asdu, iec104::Cot cause, bool negative);
// Objects of a standard type (iec104::encodeMeasured) with `cause`; an answer to a request
// carries its originator address, spontaneous data (cause 3) carries 0.
Answer MeasuredAnswer(uint16_t common, iec104::TypeId type, iec104::Cot cause, std::vector<iec104::Measured> items,
                      uint8_t originator);
// Spontaneous data (cause 3, originator 0): `count` objects of `type` already encoded
// (iec104::encodeObject), back to back in `objects`.
Answer SpontaneousAnswer(uint16_t common, iec104::TypeId type, std::vector<uint8_t> objects, std::size_t count);
// The end of initialisation (M_EI_NA_1, cause 4) of `common`: IOA 0 and the COI.
Answer EndOfInitialisationAnswer(uint16_t common, uint8_t coi);
// `values` as standard-type objects: an invalid one with IV, a not-topical one with `notTopical`.
std::vector<iec104::Measured> MeasuredItems(std::span<const models::DeviceFloatValueItem> values, uint8_t notTopical);

}  // namespace relay::service
