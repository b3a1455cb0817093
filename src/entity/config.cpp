#include "entity/config.h"

#include <cmath>

namespace relay::entity {

double TagStruct::FullScale() const { return std::isfinite(Scale) && Scale > 0 ? Scale : kDefaultScale; }

double TagStruct::Band() const {
  if (std::isfinite(Deadband) && Deadband > 0) return Deadband;
  if (std::isfinite(DeadbandPercent) && DeadbandPercent > 0) return DeadbandPercent / 100 * FullScale();
  return -1;
}

Result<ReceiveConfig> DecodeReceiveConfig(std::string_view document) {
  ReceiveConfig cfg;
  if (Error err = json::Unmarshal(document, cfg)) return Fail(err);
  return cfg;
}

}  // namespace relay::entity
