// Copies of a locked container's parts, for walks that must not hold two locks at once.
#pragma once

#include <shared_mutex>
#include <vector>

namespace relay {

// The mapped values of `map`, copied under a shared lock of `m`.
template <class Map>
std::vector<typename Map::mapped_type> ValuesUnderLock(std::shared_mutex& m, const Map& map) {
  std::shared_lock l(m);
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace relay
