#include "service/deadband.h"

#include <cmath>

#include "service/station_options.h"

namespace relay::service {

bool Deadbands::Pass(const entity::PointRef& point, double value, uint8_t quality) {
  const int slot = Reporting::Slot(point.type);
  if (slot < 0) return true;
  const double band = point.band > 0 ? point.band : defaults_[static_cast<std::size_t>(slot)];
  if (!(band > 0)) return true;
  // Common address (16 bits), type (8 bits) and point number (40 bits) make the point's key.
  const uint64_t key = (static_cast<uint64_t>(point.rtu & 0xFFFF) << 48) |
                       (static_cast<uint64_t>(point.type & 0xFF) << 40) |
                       (static_cast<uint64_t>(point.addr) & 0xFFFFFFFFFFULL);
  std::lock_guard g(lock_);
  auto [it, first] = sent_.try_emplace(key, Sent{value, quality});
  if (first) return true;
  Sent& last = it->second;
  // A value that is no number always differs, so that it is not held back.
  if (last.quality != quality || !(std::fabs(value - last.value) <= band)) {
    last = {value, quality};
    return true;
  }
  return false;
}

}  // namespace relay::service
