// Swap of the 16-bit halves inside 4-octet words.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace relay::utils {

// Every whole group a b c d becomes c d a b in a new buffer; the length mod 4 octets after the
// last whole group are dropped. An empty buffer fails with "byteSwap,buffer为空".
Result<std::vector<uint8_t>> byteSwap(std::span<const uint8_t> buffer);

}  // namespace relay::utils
