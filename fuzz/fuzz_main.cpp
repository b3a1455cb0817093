// The libFuzzer entry point shared by every fuzz target: each input copied to a buffer of exactly
// its size (so that the address sanitizer flags any read past the
// end) and handed to the target's `check`, whose non-empty answer is a broken invariant.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

namespace relay::fuzzing {
// Defined by each target: empty when every invariant holds, else what broke.
std::string check(std::span<const uint8_t> input);
}  // namespace relay::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::copy(data, data + size, exact.get());
  const std::string broken = relay::fuzzing::check(std::span<const uint8_t>(exact.get(), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
