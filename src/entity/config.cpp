/*
 * Decodes the service configuration and supplies the defaults its records leave open. Decoding
 * checks only the select texts beyond the JSON itself; unusable scales and bands pass and are
 * replaced when the accessors read them.
 */
#include "entity/config.h"

#include <cmath>

namespace relay::entity {

double TagStruct::FullScale() const { return std::isfinite(Scale) && Scale > 0 ? Scale : kDefaultScale; }

double CommandStruct::FullScale() const { return std::isfinite(Scale) && Scale > 0 ? Scale : kDefaultScale; }

int64_t PlainCommandType(int64_t type) {
  if (type >= 45 && type <= 51) return type;
  // The tagged types lie 13 above the plain ones: 58 gives 45 and 64 gives 51, while 52 to 57 fall
  // through to 0.
  if (type >= 58 && type <= 64) return type - 13;
  return 0;
}

int64_t CommandStruct::PlainType() const {
  if (Type == 0) return 46;  // documents written before other types were served
  const int64_t plain = PlainCommandType(Type);
  return plain != 0 ? plain : Type;
}

// An absolute band wins over a percentage; 2 percent of a full scale of 1000 gives 20.
double TagStruct::Band() const {
  if (std::isfinite(Deadband) && Deadband > 0) return Deadband;
  if (std::isfinite(DeadbandPercent) && DeadbandPercent > 0) return DeadbandPercent / 100 * FullScale();
  return -1;
}

Result<ReceiveConfig> DecodeReceiveConfig(std::string_view document) {
  ReceiveConfig cfg;
  if (Error err = json::Unmarshal(document, cfg)) return Fail(err);
  // A misspelt "required" must not leave a point open to a direct execute.
  for (const auto& block : cfg.Setting) {
    for (const auto& cmd : block.Commands) {
      if (cmd.Select.empty() || cmd.Select == CommandStruct::kSelectRequired ||
          cmd.Select == CommandStruct::kSelectOptional) {
        continue;
      }
      return Fail(errs::New(Format("command point rtu=%d addr=%d: select \"%s\" is neither required nor optional",
                                   block.Rtu, cmd.Addr, cmd.Select)));
    }
  }
  return cfg;
}

}  // namespace relay::entity
