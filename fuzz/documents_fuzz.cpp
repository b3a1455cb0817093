// libFuzzer target for the two JSON inputs that arrive from outside at run time: the service
// document of a start request and a live data message from the queue. Any octets must decode or
// fail cleanly, and what lands in the tables and the cache must stay within what the input held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "documents_invariants.h"
#include "logger/logger.h"

namespace {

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
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::copy(data, data + size, exact.get());
  const std::string broken = relay::fuzzing::checkDocuments(std::string_view(exact.get(), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
