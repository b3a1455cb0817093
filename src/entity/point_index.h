// Which configured monitored points stand behind one live value, looked up by the value's
// (table, record, field) without building a key text per lookup.
//
// Built once from a configuration and never changed afterwards, so any number of threads may
// look up at once without a lock. A restart builds a new index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entity/config.h"

namespace relay::entity {

// Where a value lives on the platform: views of its (table, record, field) names.
struct TagKey {
  std::string_view table, record, field;
  friend bool operator==(const TagKey&, const TagKey&) = default;
};
struct TagKeyHash {
  std::size_t operator()(const TagKey& k) const noexcept;
};

// One configured monitored point.
struct PointRef {
  int64_t rtu = 0;                          // common address
  int64_t type = 0;                         // type identification as configured
  int64_t addr = 0;                         // point number
  double scale = TagStruct::kDefaultScale;  // full scale of a normalised value
  double band = -1;                         // the point's own deadband (TagStruct::Band), < 0: none
  friend bool operator==(const PointRef&, const PointRef&) = default;
};

class PointIndex {
 public:
  PointIndex() = default;
  // The tags of `cfg` as the point tables keep them: a later entry at the same (rtu, type,
  // addr) replaces an earlier one. Commands are not monitored points and are left out.
  explicit PointIndex(const ReceiveConfig& cfg);
  // Keys view the index's own copies of the names: moving keeps them, copying would not.
  PointIndex(const PointIndex&) = delete;
  PointIndex& operator=(const PointIndex&) = delete;
  PointIndex(PointIndex&&) = default;
  PointIndex& operator=(PointIndex&&) = default;

  // The points behind (table, record, field), ordered by (rtu, type, addr); empty when none.
  std::span<const PointRef> Find(std::string_view table, std::string_view record, std::string_view field) const;
  // Distinct (table, record, field) keys.
  std::size_t size() const { return points_.size(); }

 private:
  // The views of a key point into `names_`, reserved up front so that it never reallocates.
  std::vector<std::string> names_;
  std::unordered_map<TagKey, std::vector<PointRef>, TagKeyHash> points_;
};

}  // namespace relay::entity
