// A quiet default logger for fuzz targets whose code logs what it rejects: at fuzzing rates that
// would flood the output.
#include <memory>
#include <string_view>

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
