// Hex octet strings for the protocol's tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace relay::iec104::testing {

// "68 04 0B 00 00 00" -> octets; blanks are ignored.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace relay::iec104::testing
