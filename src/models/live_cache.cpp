/*
 * Stores and reads the latest values through nested maps of shared pointers, and walks them to
 * count or mark values. A lookup goes down one level at a time and drops a level's lock before the
 * next is taken, so work on a record does not block its table or project. Inside a record, slots_
 * turns a field name into an index into fields_, and present_ counts the entries that hold a
 * value.
 */
#include "models/live_cache.h"

#include "base/snapshot.h"

namespace relay::models {

namespace {

// Lookup that creates a missing level; the common path (level present) takes the lock shared.
template <class Map>
typename Map::mapped_type getOrCreate(std::shared_mutex& lock, Map& cache, const std::string& key) {
  {
    std::shared_lock l(lock);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // Another thread may have made the level between the two locks, so try_emplace looks again; the
  // loser of that race returns the winner's object.
  std::unique_lock l(lock);
  auto [it, inserted] = cache.try_emplace(key);
  // The new entry holds a null pointer until this line; filling it before the lock is released
  // keeps readers from seeing null.
  if (inserted) it->second = std::make_shared<typename Map::mapped_type::element_type>();
  return it->second;
}

}  // namespace

std::optional<GeneralTagInfo> DeviceCacheData::GetTag(const std::string& tagId) const {
  std::shared_lock l(lock);
  auto it = slots_.find(tagId);
  // A name can have a slot and no value: Slot made it ahead of the first value, or DelTag emptied
  // it.
  if (it == slots_.end() || !fields_[it->second].present) return std::nullopt;
  return fields_[it->second].info;
}

std::optional<DeviceCacheData::Reading> DeviceCacheData::GetReading(std::string_view tagId) const {
  std::shared_lock l(lock);
  auto it = slots_.find(tagId);
  if (it == slots_.end()) return std::nullopt;
  return reading(fields_[it->second]);
}

uint32_t DeviceCacheData::slotLocked(std::string_view tagId) {
  auto it = slots_.find(tagId);
  if (it != slots_.end()) return it->second;
  // The index is the current count, so a third field gets slot 2. fields_ does not shrink, so an
  // index outlives a reallocation, while a Field reference does not.
  const auto slot = static_cast<uint32_t>(fields_.size());
  slots_.emplace(std::string(tagId), slot);
  fields_.emplace_back();
  return slot;
}

uint32_t DeviceCacheData::Slot(std::string_view tagId) {
  {
    std::shared_lock l(lock);
    auto it = slots_.find(tagId);
    if (it != slots_.end()) return it->second;
  }
  std::unique_lock l(lock);
  return slotLocked(tagId);
}

void DeviceCacheData::SetTag(const std::string& tagId, GeneralTagInfo info) {
  std::unique_lock l(lock);
  Field& f = fields_[slotLocked(tagId)];
  f.info = std::move(info);
  if (!f.present) ++present_;
  f.present = true;
}

bool DeviceCacheData::UpdateTag(const std::string& tagId, const GeneralTagInfo& info) {
  std::unique_lock l(lock);
  Field& f = fields_[slotLocked(tagId)];
  // Time and Off are left out: a message with a newer time and the same value is stored but
  // returns false.
  const bool changed = !f.present || f.info.Value != info.Value || f.info.NotTopical != info.NotTopical;
  f.info = info;
  if (!f.present) ++present_;
  f.present = true;
  return changed;
}

void DeviceCacheData::MarkNotTopical(std::vector<GeneralTagInfo>& changed) {
  std::unique_lock l(lock);
  for (auto& f : fields_) {
    // Values already marked are skipped, so a second loss of the connection reports nothing new
    // for them.
    if (!f.present || f.info.NotTopical) continue;
    f.info.NotTopical = true;
    changed.push_back(f.info);
  }
}

void TableDataCacheData::MarkNotTopical(std::vector<GeneralTagInfo>& changed) {
  for (const auto& d : ValuesUnderLock(lock, cache)) d->MarkNotTopical(changed);
}

void TableCacheData::MarkNotTopical(std::vector<GeneralTagInfo>& changed) {
  for (const auto& t : ValuesUnderLock(lock, cache)) t->MarkNotTopical(changed);
}

std::vector<GeneralTagInfo> ProjectCacheData::MarkNotTopical(const std::string& projectId) {
  std::vector<GeneralTagInfo> changed;
  Get(projectId)->MarkNotTopical(changed);
  return changed;
}

void DeviceCacheData::DelTag(const std::string& tagId) {
  std::unique_lock l(lock);
  auto it = slots_.find(tagId);
  if (it == slots_.end() || !fields_[it->second].present) return;
  // The entry is emptied in place, as erasing it would shift later fields to other slots. The
  // early return above keeps present_ from being lowered twice.
  fields_[it->second] = Field{};
  --present_;
}

std::shared_ptr<DeviceCacheData> TableDataCacheData::Get(const std::string& dataId) {
  return getOrCreate(lock, cache, dataId);
}

void TableDataCacheData::Set(const std::string& dataId, std::shared_ptr<DeviceCacheData> d) {
  std::unique_lock l(lock);
  // Whoever still holds the earlier record keeps it alive, but what they write there is no longer
  // found through the table.
  cache[dataId] = std::move(d);
}

void TableDataCacheData::Del(const std::string& dataId) {
  std::unique_lock l(lock);
  cache.erase(dataId);
}

std::shared_ptr<TableDataCacheData> TableCacheData::Get(const std::string& tableId) {
  return getOrCreate(lock, cache, tableId);
}

void TableCacheData::Set(const std::string& tableId, std::shared_ptr<TableDataCacheData> d) {
  std::unique_lock l(lock);
  cache[tableId] = std::move(d);
}

void TableCacheData::Del(const std::string& tableId) {
  std::unique_lock l(lock);
  cache.erase(tableId);
}

std::shared_ptr<TableCacheData> ProjectCacheData::Get(const std::string& projectId) {
  return getOrCreate(lock, cache, projectId);
}

std::size_t DeviceCacheData::Len() const {
  std::shared_lock l(lock);
  return present_;
}

void TableDataCacheData::AddSize(CacheSize& size) {
  for (const auto& d : ValuesUnderLock(lock, cache)) {
    ++size.records;
    size.values += d->Len();
  }
}

void TableCacheData::AddSize(CacheSize& size) {
  for (const auto& t : ValuesUnderLock(lock, cache)) {
    ++size.tables;
    t->AddSize(size);
  }
}

CacheSize ProjectCacheData::Size() {
  CacheSize size;
  for (const auto& p : ValuesUnderLock(lock, cache)) p->AddSize(size);
  return size;
}

std::shared_ptr<ProjectCacheData> NewProjectCacheData() { return std::make_shared<ProjectCacheData>(); }

}  // namespace relay::models
