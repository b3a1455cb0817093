// One monitored value handed to the frame builders.
#pragma once

#include <cstdint>

#include "base/format.h"

namespace relay::models {

// A point's current value. JSON keys: "pointNo", "value".
struct DeviceFloatValueItem {
  int64_t PointNo = 0;  // configured point number; the wire address is PointNo + 0x6201
  double Value = 0;
  bool Invalid = false;  // no value, or one its type cannot carry: sent as 0 with the IV bit
  // The queue's connection was lost since the value arrived (NT in the standard profile).
  bool NotTopical = false;
  RELAY_FIELDS(PointNo, Value, Invalid)
  friend bool operator==(const DeviceFloatValueItem&, const DeviceFloatValueItem&) = default;
};

}  // namespace relay::models
