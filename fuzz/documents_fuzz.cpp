// libFuzzer target for the two JSON inputs that arrive from outside at run time: the service
// document of a start request and a live data message from the queue. Any octets must decode or
// fail cleanly, and what lands in the tables and the cache must stay within what the input held.
#include <cstdint>
#include <span>

#include "documents_invariants.h"

namespace relay::fuzzing {
std::string check(std::span<const uint8_t> input) {
  return checkDocuments(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}
}  // namespace relay::fuzzing
