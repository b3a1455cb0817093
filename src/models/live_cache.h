// The live value cache: the latest value of every field of every platform record, filled from
// the queue's live data messages and read by sessions answering interrogations.
//
// Four levels (project -> table -> record -> field), each with its own reader-writer lock held
// for one map operation only. A lookup creates a missing level; nothing is ever removed or
// expired by the service, and a level created by two threads at once ends up shared. Values are
// copied in and out under the lock of their DeviceCacheData.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "json/json.h"

namespace relay::models {

// One cached value.
struct GeneralTagInfo {
  std::string ID;       // record id
  std::string TagID;    // field name
  std::string TableID;  // table id
  int64_t Time = 0;     // the message's time, unconverted
  double Value = 0;
  bool Off = false;
  // The queue's connection was lost after this value arrived: it may no longer be current.
  // Kept out of the serialised form, which other parts of the platform read.
  bool NotTopical = false;
  RELAY_FIELDS(ID, TagID, TableID, Time, Value, Off)
  RELAY_JSON_NAMED(ID, "id", TagID, "tagId", TableID, "tableId", Time, "time", Value, "value", Off, "off")
  friend bool operator==(const GeneralTagInfo&, const GeneralTagInfo&) = default;
};

// A live data message as published on data/<project>/<table>/<record>.
struct DataMessage {
  std::string TableID;
  json::Value DataID;                         // any JSON value
  std::map<std::string, json::Value> Fields;  // field name -> changed value
  std::string Source;
  int64_t Time = 0;
  RELAY_JSON_NAMED(TableID, "tableId", DataID, "tableDataId", Fields, "fields", Source, "source", Time, "time")
};

// Keys of the cache's levels, looked up without building a key string. Record ids are many per
// table and share long prefixes, so hashing beats the ordered map's character comparisons.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

// How much the live value cache holds, for the diagnostics pages.
struct CacheSize {
  std::size_t tables = 0;
  std::size_t records = 0;
  std::size_t values = 0;
};

// The fields of one record. Each field has a slot, its place in the record for as long as the
// record lives: a reader that reads the same fields again and again (an interrogation) takes
// their slots once and then reads them without looking a name up. A slot is made, without a
// value, when a reader asks for a field that has none yet; a deleted field keeps its slot.
class DeviceCacheData {
 public:
  // Fields that have a value.
  std::size_t Len() const;

  // A copy of the field's value, if it has one.
  std::optional<GeneralTagInfo> GetTag(const std::string& tagId) const;
  // The field's value and whether it is topical, without copying the record around it.
  struct Reading {
    double Value = 0;
    bool NotTopical = false;
  };
  std::optional<Reading> GetReading(std::string_view tagId) const;
  void SetTag(const std::string& tagId, GeneralTagInfo info);
  // Stores like SetTag; true when the field had no value before or its value or NotTopical
  // differs from the stored one (a repeated value is not a change).
  bool UpdateTag(const std::string& tagId, const GeneralTagInfo& info);
  void DelTag(const std::string& tagId);
  // Marks every value not topical; appends the values that were topical, as now stored.
  void MarkNotTopical(std::vector<GeneralTagInfo>& changed);

  // The field's slot, made if the field has none.
  uint32_t Slot(std::string_view tagId);
  // Reads slots under one shared lock of the record, held for the reader's life: keep it short.
  class Reader {
   public:
    explicit Reader(const DeviceCacheData& d) : d_(d), l_(d.lock) {}
    std::optional<Reading> operator()(uint32_t slot) const { return reading(d_.fields_[slot]); }

   private:
    const DeviceCacheData& d_;
    std::shared_lock<std::shared_mutex> l_;
  };

 private:
  struct Field {
    GeneralTagInfo info;
    bool present = false;
  };
  static std::optional<Reading> reading(const Field& f) {
    if (!f.present) return std::nullopt;
    return Reading{f.info.Value, f.info.NotTopical};
  }
  // The field's slot, made if missing; under the exclusive lock.
  uint32_t slotLocked(std::string_view tagId);

  mutable std::shared_mutex lock;
  KeyMap<uint32_t> slots_;     // field name -> index into fields_
  std::vector<Field> fields_;  // by slot, in the order the fields first came
  std::size_t present_ = 0;    // fields with a value
};

// The records of one table.
class TableDataCacheData {
 public:
  std::shared_ptr<DeviceCacheData> Get(const std::string& dataId);
  void Set(const std::string& dataId, std::shared_ptr<DeviceCacheData> d);
  void Del(const std::string& dataId);
  void AddSize(CacheSize& size);
  void MarkNotTopical(std::vector<GeneralTagInfo>& changed);

 private:
  std::shared_mutex lock;
  KeyMap<std::shared_ptr<DeviceCacheData>> cache;
};

// The tables of one project.
class TableCacheData {
 public:
  std::shared_ptr<TableDataCacheData> Get(const std::string& tableId);
  void Set(const std::string& tableId, std::shared_ptr<TableDataCacheData> d);
  void Del(const std::string& tableId);
  void AddSize(CacheSize& size);
  void MarkNotTopical(std::vector<GeneralTagInfo>& changed);

 private:
  std::shared_mutex lock;
  KeyMap<std::shared_ptr<TableDataCacheData>> cache;
};

// The cache root, by project id.
class ProjectCacheData {
 public:
  std::shared_ptr<TableCacheData> Get(const std::string& projectId);
  // Walks every level, each under its own lock in turn; concurrent changes may or may not count.
  CacheSize Size();
  // Marks every value of the project not topical, each level under its own lock in turn, and
  // returns the values that changed (those that were topical), as now stored. A value stored
  // while the walk runs may or may not be marked.
  std::vector<GeneralTagInfo> MarkNotTopical(const std::string& projectId);

 private:
  std::shared_mutex lock;
  KeyMap<std::shared_ptr<TableCacheData>> cache;
};

std::shared_ptr<ProjectCacheData> NewProjectCacheData();

}  // namespace relay::models
