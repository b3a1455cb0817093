// Information object addresses of this station's points: monitored point N is at
// kMonitorAddressBase + N, command point N at kCommandAddressBase + N. The protocol's encoders
// take addresses; the station maps its point numbers here.
#pragma once

#include <cstdint>

#include "iec104/apdu.h"

namespace relay::service {

inline constexpr int64_t kMonitorAddressBase = 0x6201;
// The decoder counts a double command's point number (Signal::PointNo) from this base, so it is
// defined once, with the decoder.
using iec104::kCommandAddressBase;

// The sums wrap like any 64-bit integer, so that a point number near the limits gives an address
// the encoder refuses rather than overflowing; MonitorPointNo undoes MonitorAddress exactly.
inline int64_t MonitorAddress(int64_t pointNo) {
  return static_cast<int64_t>(static_cast<uint64_t>(pointNo) + static_cast<uint64_t>(kMonitorAddressBase));
}
inline int64_t MonitorPointNo(int64_t address) {
  return static_cast<int64_t>(static_cast<uint64_t>(address) - static_cast<uint64_t>(kMonitorAddressBase));
}

// Point numbers 0..65535, which is what the decoder gives, map into 16 bits modulo 65536, so that
// every decoded command can be confirmed at its own address; other numbers wrap as in
// MonitorAddress.
inline int64_t CommandAddress(int64_t pointNo) {
  const auto address =
      static_cast<int64_t>(static_cast<uint64_t>(pointNo) + static_cast<uint64_t>(kCommandAddressBase));
  return pointNo >= 0 && pointNo <= 0xFFFF ? address & 0xFFFF : address;
}

}  // namespace relay::service
