/*
 * Resolves a point table once into plain indexes and hands the same result to every later caller.
 * Find binds under its lock, so sessions asking together for a new type wait and share one
 * binding; once stored it is const and read without the lock. Within a binding, records and keys
 * are numbered by first appearance, and points refer to them by those numbers.
 */
#include "service/bound_points.h"

namespace relay::service {

BoundPoints::BoundPoints(std::shared_ptr<entity::RTUCacheData> tables, std::shared_ptr<models::ProjectCacheData> cache,
                         std::string projectID)
    : tables_(std::move(tables)), cache_(std::move(cache)), projectID_(std::move(projectID)) {}

std::shared_ptr<const BoundPoints::Type> BoundPoints::Find(uint16_t common, int64_t type) {
  std::lock_guard g(lock_);
  auto it = bound_.find({common, type});
  if (it != bound_.end()) return it->second;
  auto table = tables_->Find(common, type);
  if (!table) return nullptr;  // never bound: what a master asks for must not grow anything
  return bound_.emplace(std::pair{int64_t{common}, type}, bind(std::move(table))).first->second;
}

std::shared_ptr<BoundPoints::Type> BoundPoints::bind(std::shared_ptr<entity::DeviceCacheData> table) {
  auto t = std::make_shared<Type>();
  // The table is stored first because `tags` refers into it and the keys use its names.
  t->table = std::move(table);
  const auto& tags = t->table->GetTags();
  t->points.reserve(tags.size());
  auto project = cache_->Get(projectID_);
  // Records by (table, record): points of one record usually follow each other, so the last one
  // is tried first.
  std::unordered_map<entity::TagKey, uint32_t, entity::TagKeyHash> records;
  entity::TagKey lastRecord{};
  uint32_t recordIndex = 0;
  for (const auto& [addr, tag] : tags) {
    const entity::TagKey rec{tag.Table.ID, tag.TableData.ID, {}};
    // For records A, A, B, A the second point skips the map and the fourth finds index 0 there
    // again. The empty check makes the first point add its record even if it equals the default
    // key.
    if (t->records.empty() || !(rec == lastRecord)) {
      auto [it, added] = records.try_emplace(rec, static_cast<uint32_t>(t->records.size()));
      if (added) t->records.push_back(project->Get(tag.Table.ID)->Get(tag.TableData.ID));
      recordIndex = it->second;
      lastRecord = rec;
    }
    // Points naming the same field share one key, so there may be fewer keys than points. The size
    // is read before insertion and is therefore the next free index.
    auto key = t->keys.try_emplace(entity::TagKey{tag.Table.ID, tag.TableData.ID, tag.Tagid.ID},
                                   static_cast<uint32_t>(t->keys.size()));
    t->points.push_back(Point{addr, tag.Group, tag.FullScale(), key.first->second, recordIndex,
                              t->records[recordIndex]->Slot(tag.Tagid.ID)});
  }
  return t;
}

}  // namespace relay::service
