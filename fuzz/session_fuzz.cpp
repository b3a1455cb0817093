// libFuzzer target: any octets as what a master sends on one connection, played to a real
// session; see session_invariants.h for what must hold.
#include "session_invariants.h"

namespace relay::fuzzing {
std::string check(std::span<const uint8_t> input) { return checkSession(input); }
}  // namespace relay::fuzzing
