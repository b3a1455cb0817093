// What must hold for any octets taken as a service document and as a live data message: both
// decode or fail cleanly, the point tables hold no more than the document, and a message lands
// only in its own record. Shared by the fuzz target and the corpus replay of the ordinary build.
#pragma once

#include <string>
#include <string_view>

#include "entity/config.h"
#include "entity/point_tables.h"
#include "models/data_intake.h"
#include "models/live_cache.h"

namespace relay::fuzzing {

// Empty when every invariant holds, else what broke.
inline std::string checkDocuments(std::string_view input) {
  if (auto cfg = entity::DecodeReceiveConfig(input)) {
    std::size_t tags = 0, commands = 0;
    for (const auto& s : cfg->Setting) {
      tags += s.Tags.size();
      commands += s.Commands.size();
    }
    entity::RTUCacheData tables;
    entity::FillTables(tables, *cfg);
    auto n = tables.Size();
    if (n.tags > tags || n.commands > commands || n.rtus > cfg->Setting.size()) {
      return "tables hold more than the document";
    }
  }
  models::ProjectCacheData cache;
  models::recDataHandle(cache, 4, {"data", "p1", "t1", "r1"}, input);
  auto n = cache.Size();
  if (n.tables > 1 || n.records > 1) return "a message landed outside its own record";
  return {};
}

}  // namespace relay::fuzzing
