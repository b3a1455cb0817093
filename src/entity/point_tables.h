// Point tables: for each ASDU common address and type identification, which platform tag stands
// behind each monitored point number and which platform command behind each command point.
//
// Three levels, each a record with its own reader-writer lock held for one map operation only.
// `Get` creates a missing level and no level is ever removed, so two threads that look up the
// same missing level at once end up sharing one; `Find` never creates anything, so that what a
// master asks for cannot grow the tables.
//
// The tag and command maps of a DeviceCacheData are written only while a start fills fresh
// tables, before any session sees them; afterwards sessions may iterate them (GetTags,
// GetCommands) without a lock. A restart builds new tables instead of changing old ones.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "entity/config.h"

namespace relay::entity {

// How many points the tables hold, for the diagnostics pages.
struct TableSize {
  std::size_t rtus = 0;
  std::size_t tags = 0;
  std::size_t commands = 0;
};

class DeviceCacheData {
 public:
  using TagMap = std::map<int64_t, TagStruct>;
  using CommandMap = std::map<int64_t, CommandStruct>;

  // Store a copy under the point number, replacing what was there.
  void SetTag(int64_t addr, const TagStruct& tag);
  void SetCommand(int64_t addr, const CommandStruct& cmd);
  // A copy of the entry, if there is one.
  std::optional<TagStruct> GetTag(int64_t addr) const;
  std::optional<CommandStruct> GetCommand(int64_t addr) const;
  void DelTag(int64_t addr);
  void DelCommand(int64_t addr);
  // The live maps, not copies: valid as long as this object, stable once the tables are filled.
  const TagMap& GetTags() const { return tags; }
  const CommandMap& GetCommands() const { return commands; }

 private:
  mutable std::shared_mutex lock;
  CommandMap commands;
  TagMap tags;
};

// Point tables of one common address, by type identification.
class TypeCacheData {
 public:
  // The point table of the type; creates an empty one if there is none.
  std::shared_ptr<DeviceCacheData> Get(int64_t typeId);
  // The point table of the type, or null; never adds one.
  std::shared_ptr<DeviceCacheData> Find(int64_t typeId);
  void Set(int64_t typeId, std::shared_ptr<DeviceCacheData> table);
  void Del(int64_t typeId);
  void AddSize(TableSize& size);
  // Every type's point table, in type order, copied under the lock.
  std::vector<std::pair<int64_t, std::shared_ptr<DeviceCacheData>>> Entries();

 private:
  std::shared_mutex lock;
  std::map<int64_t, std::shared_ptr<DeviceCacheData>> cache;
};

// The whole point tables, by common address.
class RTUCacheData {
 public:
  // The type table of the common address; creates an empty one if there is none.
  std::shared_ptr<TypeCacheData> Get(int64_t rtu);
  // The type table of the common address, or null; never adds one.
  std::shared_ptr<TypeCacheData> Find(int64_t rtu);
  // The point table of (common address, type), or null; never adds a level.
  std::shared_ptr<DeviceCacheData> Find(int64_t rtu, int64_t typeId);
  // Walks every level, each under its own lock in turn.
  TableSize Size();
  // Whether any common address has a command point filed under `typeId`.
  bool HasCommands(int64_t typeId);
  // The configured common addresses, ascending.
  std::vector<int64_t> Rtus();
  // Every common address's type tables, in address order, copied under the lock.
  std::vector<std::pair<int64_t, std::shared_ptr<TypeCacheData>>> Entries();

 private:
  std::shared_mutex lock;
  std::map<int64_t, std::shared_ptr<TypeCacheData>> cache;
};

std::shared_ptr<RTUCacheData> NewRTUCacheData();

// Fills `tables` from the configuration: per block in order, its tags then its commands, each
// under (rtu, type, addr); a later entry replaces an earlier one at the same place.
void FillTables(RTUCacheData& tables, const ReceiveConfig& cfg);

}  // namespace relay::entity
