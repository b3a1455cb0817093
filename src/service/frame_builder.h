// The octets of every frame this station sends, as pure functions of the sequence numbers and
// the frame's content. The session's builders (client.h) step the counters and queue the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "models/control_confirm.h"
#include "models/device_float_value_item.h"
#include "service/apdu.h"

namespace relay::service {

// The longest APDU body (control field and ASDU) a frame may carry.
inline constexpr std::size_t kMaxApduBody = 253;
// Objects that fit one frame: bodies of 10 + 4n, 10 + 6n and 13 + 5n octets.
inline constexpr std::size_t kMaxSinglePoints = 60;
inline constexpr std::size_t kMaxNormalizedValues = 40;
inline constexpr std::size_t kMaxIntegratedTotals = 48;
// Time octets a clock-synchronisation confirmation can echo: a body of 13 + n octets.
inline constexpr std::size_t kMaxTimeOctets = 240;

// Information object address bases: monitored points and command points.
inline constexpr int64_t kMonitorAddressBase = 0x6201;
inline constexpr int64_t kCommandAddressBase = 0x6001;

// Why an encoder refused, with what the builder's log line quotes.
struct EncodeFailure {
  enum class Field { TooMany, Count, CommonAddress, PointNo, Value };
  Field field;
  Error err;           // the conversion error (absent for TooMany)
  int64_t pointNo = 0;  // Field::PointNo
  double value = 0;    // Field::Value
  std::size_t count = 0;  // TooMany: the items given and the most that fit
  std::size_t limit = 0;
};

using Encoded = tl::expected<std::vector<uint8_t>, EncodeFailure>;

// U-format: 68 04 and the four octets of `cmd`.
std::vector<uint8_t> encodeUFrame(UCode cmd);
// S-format: 68 04 01 00 and N(R) = rsn.
std::vector<uint8_t> encodeSFrame(int16_t rsn);

// I-format frames numbered N(S) = ssn, N(R) = rsn.
Encoded encodeTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort);
Encoded encodeTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort);
Encoded encodeSinglePointYX(int16_t ssn, int16_t rsn, uint16_t rtuPort,
                            std::span<const models::DeviceFloatValueItem> valueList);
Encoded encodeNormalizeYC(int16_t ssn, int16_t rsn, uint16_t rtuPort,
                          std::span<const models::DeviceFloatValueItem> valueList);
Encoded encodeElectricityTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort);
Encoded encodeElectricityTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort);
Encoded encodeElectricityCumu(int16_t ssn, int16_t rsn, uint16_t rtuPort,
                              std::span<const models::DeviceFloatValueItem> valueList);
Encoded encodeTimeSyncConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const uint8_t> tsByte);
// The command's own address comes back: PointNo 0..65535 maps to (PointNo + 0x6001) mod 65536,
// the inverse of the decoder, so every decoded command can be confirmed.
Encoded encodeControlConfirmResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const models::ControlConfirm& c);
Encoded encodeControlCancelResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const models::ControlConfirm& c);

}  // namespace relay::service
