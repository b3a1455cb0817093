#include "entity/config.h"

namespace relay::entity {

Result<ReceiveConfig> DecodeReceiveConfig(std::string_view document) {
  ReceiveConfig cfg;
  if (Error err = json::Unmarshal(document, cfg)) return Fail(err);
  return cfg;
}

}  // namespace relay::entity
