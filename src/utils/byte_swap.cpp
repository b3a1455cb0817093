/*
 * Builds a reordered copy of the input, putting the second pair of each whole 4-octet group first.
 */
#include "utils/byte_swap.h"

namespace relay::utils {

Result<std::vector<uint8_t>> byteSwap(std::span<const uint8_t> buffer) {
  if (buffer.empty()) return Fail(errs::New("byteSwap,buffer为空"));
  std::vector<uint8_t> out;
  out.reserve(buffer.size() - buffer.size() % 4);
  // With 5 octets only i = 0 fits; subtracting 4 from a shorter size would wrap.
  for (std::size_t i = 0; i + 4 <= buffer.size(); i += 4) {
    out.push_back(buffer[i + 2]);
    out.push_back(buffer[i + 3]);
    out.push_back(buffer[i]);
    out.push_back(buffer[i + 1]);
  }
  return out;
}

}  // namespace relay::utils
