// libFuzzer target for the two JSON inputs that arrive from outside at run time: the service
// document of a start request and a live data message from the queue. Any octets must decode or
// fail cleanly, and what lands in the tables and the cache must stay within what the input held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/config.h"
#include "entity/point_tables.h"
#include "logger/logger.h"
#include "models/data_intake.h"
#include "models/live_cache.h"

namespace {

struct NullSink : relay::logger::Sink {
  void Write(std::string_view) override {}
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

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
  const std::string_view input(exact.get(), size);

  if (auto cfg = relay::entity::DecodeReceiveConfig(input)) {
    std::size_t tags = 0, commands = 0;
    for (const auto& s : cfg->Setting) {
      tags += s.Tags.size();
      commands += s.Commands.size();
    }
    relay::entity::RTUCacheData tables;
    relay::entity::FillTables(tables, *cfg);
    auto n = tables.Size();
    if (n.tags > tags || n.commands > commands || n.rtus > cfg->Setting.size()) broken("tables hold more than the document");
  }

  relay::models::ProjectCacheData cache;
  relay::models::recDataHandle(cache, 4, {"data", "p1", "t1", "r1"}, input);
  auto n = cache.Size();
  if (n.tables > 1 || n.records > 1) broken("a message landed outside its own record");
  return 0;
}
