/*
 * Turns a configuration into a hash map from (table, record, field) to points, first settling
 * which tag wins each address and then grouping the winners by name.
 */
#include "entity/point_index.h"

#include <deque>
#include <map>
#include <tuple>

namespace relay::entity {

std::size_t TagKeyHash::operator()(const TagKey& k) const noexcept {
  const std::hash<std::string_view> h;
  std::size_t seed = h(k.table);
  // Mixing in the running seed makes the order of the parts count.
  for (std::string_view part : {k.record, k.field}) seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

PointIndex::PointIndex(const ReceiveConfig& cfg) {
  std::map<std::tuple<int64_t, int64_t, int64_t>, const TagStruct*> winners;
  for (const auto& block : cfg.Setting) {
    for (const auto& tag : block.Tags) winners[{block.Rtu, tag.Type, tag.Addr}] = &tag;
  }
  // At most three names per winner are added. Growing the vector would move short strings, whose
  // characters lie inside the string object, and leave the keys' views dangling.
  names_.reserve(3 * winners.size());
  for (const auto& [where, tag] : winners) {
    const auto& [rtu, type, addr] = where;
    TagKey probe{tag->Table.ID, tag->TableData.ID, tag->Tagid.ID};
    auto it = points_.find(probe);
    if (it == points_.end()) {
      // Own copies of the names: the configuration may go away.
      names_.push_back(tag->Table.ID);
      names_.push_back(tag->TableData.ID);
      names_.push_back(tag->Tagid.ID);
      const std::size_t n = names_.size();
      it = points_.emplace(TagKey{names_[n - 3], names_[n - 2], names_[n - 1]}, std::vector<PointRef>{}).first;
    }
    // `winners` is walked in (rtu, type, addr) order, so each list comes out sorted as Find
    // promises.
    it->second.push_back(PointRef{rtu, type, addr, tag->FullScale(), tag->Band()});
  }
}

std::span<const PointRef> PointIndex::Find(std::string_view table, std::string_view record,
                                           std::string_view field) const {
  auto it = points_.find(TagKey{table, record, field});
  if (it == points_.end()) return {};
  return it->second;
}

}  // namespace relay::entity
