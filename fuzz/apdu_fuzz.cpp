// libFuzzer target: any octets as an APDU body must decode or fail cleanly, never read outside
// the input, and leave nothing behind on failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "apdu_invariants.h"
#include "logger/logger.h"

namespace {

// Test command logs would flood the output; drop them.
struct NullSink : relay::logger::Sink {
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relay::logger::Config c;
  c.Level = 2;
  relay::logger::SetDefault(relay::logger::NewLogger(c, std::make_shared<NullSink>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` octets, so that the address sanitizer flags any read past the end.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
  if (size) std::copy(data, data + size, exact.get());
  const std::string broken = relay::fuzzing::checkApdu(std::span<const uint8_t>(exact.get(), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
