/*
 * Stores and finds configured points through nested maps: common address, then type
 * identification, then point number. FillTables builds the levels with Get; later questions go
 * through Find, which adds nothing. Get and Find work on one level at a time, so a caller going
 * down never holds two of these locks together. Levels are handed out as shared pointers, so a
 * table that Set or Del drops from its map lives on for whoever still holds it.
 */
#include "entity/point_tables.h"

#include "base/snapshot.h"

namespace relay::entity {

void DeviceCacheData::SetTag(int64_t addr, const TagStruct& tag) {
  std::unique_lock l(lock);
  tags[addr] = tag;
}

void DeviceCacheData::SetCommand(int64_t addr, const CommandStruct& cmd) {
  std::unique_lock l(lock);
  commands[addr] = cmd;
}

std::optional<TagStruct> DeviceCacheData::GetTag(int64_t addr) const {
  std::shared_lock l(lock);
  auto it = tags.find(addr);
  if (it == tags.end()) return std::nullopt;
  return it->second;
}

std::optional<CommandStruct> DeviceCacheData::GetCommand(int64_t addr) const {
  std::shared_lock l(lock);
  auto it = commands.find(addr);
  if (it == commands.end()) return std::nullopt;
  return it->second;
}

void DeviceCacheData::DelTag(int64_t addr) {
  std::unique_lock l(lock);
  tags.erase(addr);
}

void DeviceCacheData::DelCommand(int64_t addr) {
  std::unique_lock l(lock);
  commands.erase(addr);
}

namespace {

// Lookup that creates a missing entry; the common path (entry present) takes the lock shared.
template <class Map, class Make>
auto getOrCreate(std::shared_mutex& lock, Map& cache, const typename Map::key_type& key, Make make) {
  {
    std::shared_lock l(lock);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // Another thread may have added the key between the two locks. try_emplace then finds that
  // entry, `inserted` is false, and both threads get the same object.
  std::unique_lock l(lock);
  auto [it, inserted] = cache.try_emplace(key);
  if (inserted) it->second = make();
  // The pointer is returned by value, copied while the lock is still held.
  return it->second;
}

// Lookup that leaves the map as it is: null for a missing entry.
template <class Map>
typename Map::mapped_type find(std::shared_mutex& lock, const Map& cache, const typename Map::key_type& key) {
  std::shared_lock l(lock);
  auto it = cache.find(key);
  return it == cache.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<DeviceCacheData> TypeCacheData::Find(int64_t typeId) { return find(lock, cache, typeId); }

std::shared_ptr<TypeCacheData> RTUCacheData::Find(int64_t rtu) { return find(lock, cache, rtu); }

std::shared_ptr<DeviceCacheData> RTUCacheData::Find(int64_t rtu, int64_t typeId) {
  // The address map's lock is already released here; `types` keeps the level alive for the second
  // step.
  auto types = Find(rtu);
  return types ? types->Find(typeId) : nullptr;
}

std::shared_ptr<DeviceCacheData> TypeCacheData::Get(int64_t typeId) {
  return getOrCreate(lock, cache, typeId, [] { return std::make_shared<DeviceCacheData>(); });
}

void TypeCacheData::Set(int64_t typeId, std::shared_ptr<DeviceCacheData> table) {
  std::unique_lock l(lock);
  cache[typeId] = std::move(table);
}

void TypeCacheData::Del(int64_t typeId) {
  std::unique_lock l(lock);
  cache.erase(typeId);
}

std::shared_ptr<TypeCacheData> RTUCacheData::Get(int64_t rtu) {
  return getOrCreate(lock, cache, rtu, [] { return std::make_shared<TypeCacheData>(); });
}

void TypeCacheData::AddSize(TableSize& size) {
  for (const auto& d : ValuesUnderLock(lock, cache)) {
    // The point maps are read without the device's lock, so the counts rely on the filling being
    // over.
    size.tags += d->GetTags().size();
    size.commands += d->GetCommands().size();
  }
}

TableSize RTUCacheData::Size() {
  TableSize size;
  for (const auto& t : ValuesUnderLock(lock, cache)) {
    ++size.rtus;
    t->AddSize(size);
  }
  return size;
}

bool RTUCacheData::HasCommands(int64_t typeId) {
  for (const auto& t : ValuesUnderLock(lock, cache)) {
    // Find, not Get, so that asking does not add an empty type to each address. `typeId` must be a
    // plain type, since FillTables files commands that way.
    auto d = t->Find(typeId);
    if (d && !d->GetCommands().empty()) return true;
  }
  return false;
}

std::vector<int64_t> RTUCacheData::Rtus() {
  std::shared_lock l(lock);
  std::vector<int64_t> rtus;
  rtus.reserve(cache.size());
  // The map is ordered by key, which gives the ascending order.
  for (const auto& [rtu, types] : cache) rtus.push_back(rtu);
  return rtus;
}

std::vector<std::pair<int64_t, std::shared_ptr<DeviceCacheData>>> TypeCacheData::Entries() {
  std::shared_lock l(lock);
  // The pairs are copies but the pointers are shared: a caller can walk the list without the lock
  // and still reaches the live tables.
  return {cache.begin(), cache.end()};
}

std::vector<std::pair<int64_t, std::shared_ptr<TypeCacheData>>> RTUCacheData::Entries() {
  std::shared_lock l(lock);
  return {cache.begin(), cache.end()};
}

std::shared_ptr<RTUCacheData> NewRTUCacheData() { return std::make_shared<RTUCacheData>(); }

void FillTables(RTUCacheData& tables, const ReceiveConfig& cfg) {
  // Levels appear only when a point needs them, so a block with neither tags nor commands leaves
  // no trace and is not counted by Size. Two blocks with the same rtu merge into one level. A
  // command of type 61 lands under 48.
  for (const auto& block : cfg.Setting) {
    for (const auto& tag : block.Tags) {
      tables.Get(block.Rtu)->Get(tag.Type)->SetTag(tag.Addr, tag);
    }
    for (const auto& cmd : block.Commands) {
      // Filed under the type without time tag: the point takes both forms.
      tables.Get(block.Rtu)->Get(cmd.PlainType())->SetCommand(cmd.Addr, cmd);
    }
  }
}

}  // namespace relay::entity
