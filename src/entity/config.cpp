#include "entity/config.h"

#include <cmath>

namespace relay::entity {

double TagStruct::FullScale() const { return std::isfinite(Scale) && Scale > 0 ? Scale : kDefaultScale; }

Result<ReceiveConfig> DecodeReceiveConfig(std::string_view document) {
  ReceiveConfig cfg;
  if (Error err = json::Unmarshal(document, cfg)) return Fail(err);
  return cfg;
}

}  // namespace relay::entity
