/*
 * A linear scan over the constant table; codes are compared whole.
 */
#include "models/cause_message.h"

namespace relay::models {

std::string_view CauseMessageTable::at(uint16_t code) const {
  for (const auto& e : entries_) {
    if (e.code == code) return e.text;
  }
  return {};
}

}  // namespace relay::models
