// A master's request as the station services see it: the ASDU as received with the fields every
// service reads, and the originator address and test bit that its answers carry back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "iec104/apdu.h"

namespace relay::service {

struct Request {
  // The decoded APDU; none for an ASDU that the decoder refused but the station answers (a
  // malformed double command, a type it does not know).
  std::optional<iec104::APDU> apdu;
  // The ASDU as received, type identification first.
  std::vector<uint8_t> asdu;
  // What the confirmations and refusals send back: the whole ASDU unless the service narrows it
  // (a command echoes its first object only).
  std::vector<uint8_t> echo;
  uint8_t type = 0;
  uint8_t cause = 0;  // the six cause bits
  bool test = false;  // T
  uint8_t originator = 0;
  uint16_t common = 0;
  // The qualifier of an interrogation (QOI) or counter interrogation (QCC) as the link reads it.
  uint8_t qualifier = 0;
};

// The global common address: a request of a kind that allows it names every common address.
inline constexpr uint16_t kGlobalCommonAddress = 0xFFFF;

// `req` as sent to `common`: the field and the address octets of the ASDU and of its echo.
Request ForCommon(const Request& req, uint16_t common);

// The request of an I-frame: `body` is the control field and the ASDU, `apdu` its decoding if any.
// Fields the ASDU is too short to carry are 0 (an I-frame without an ASDU is of type 0); the
// qualifier is the octet behind the first object's address.
Request MakeRequest(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body);

// The control field of a received frame (`body`: at least its four control octets), whether or
// not its ASDU decoded.
iec104::CtrValue ControlField(std::span<const uint8_t> body);

}  // namespace relay::service
