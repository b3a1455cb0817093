// A decoded double command, mirrored back to the master in its confirmation.
#pragma once

#include <cstdint>

#include "base/format.h"

namespace relay::models {

struct ControlConfirm {
  int64_t PointNo = 0;      // wire address minus 0x6001
  int64_t CommandType = 0;  // 0 execute, 1 select
  int64_t ControlType = 0;  // commanded state: 2 close, 1 open
  RELAY_FIELDS(PointNo, CommandType, ControlType)
  friend bool operator==(const ControlConfirm&, const ControlConfirm&) = default;
};

}  // namespace relay::models
