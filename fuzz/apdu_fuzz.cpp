// libFuzzer target: any octets as an APDU body must decode or fail cleanly, never read outside
// the input, and leave nothing behind on failure.
#include "apdu_invariants.h"

namespace relay::fuzzing {
std::string check(std::span<const uint8_t> input) { return checkApdu(input); }
}  // namespace relay::fuzzing
