// Deadbands of the measured values: a change of a normalised, scaled or short float value is
// sent spontaneously only when it left the band around the value last sent for that point.
// Interrogations, reads, cyclic data and the background scan always carry the current value.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "entity/point_index.h"

namespace relay::service {

class Deadbands {
 public:
  // `defaults`: the band of each measured type (Reporting::Slot) for points that set none.
  explicit Deadbands(const std::array<double, 3>& defaults) : defaults_(defaults) {}

  // Whether the change of `point` to `value` (in the platform's units) with quality octet
  // `quality` is sent; a change that is records the value as the last sent. A point without a
  // band, a first value and a change of quality are always sent. Any thread.
  bool Pass(const entity::PointRef& point, double value, uint8_t quality);

 private:
  struct Sent {
    double value;
    uint8_t quality;
  };
  std::array<double, 3> defaults_;
  std::mutex lock_;  // guards sent_
  std::unordered_map<uint64_t, Sent> sent_;
};

}  // namespace relay::service
