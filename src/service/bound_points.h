// The point tables bound to the live value cache: for each (common address, type) its points in
// address order, each with the cache record and slot that its value lives in, so that an
// interrogation reads every value without looking a name up.
//
// A type's points are bound at its first interrogation, which makes the cache levels and slots
// they name (as looking their values up did); from then on sessions read the binding at once
// without a lock. It serves the tables and cache of one start: a restart makes a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entity/point_index.h"
#include "entity/point_tables.h"
#include "models/live_cache.h"

namespace relay::service {

class BoundPoints {
 public:
  BoundPoints(std::shared_ptr<entity::RTUCacheData> tables, std::shared_ptr<models::ProjectCacheData> cache,
              std::string projectID);

  struct Point {
    int64_t addr = 0;
    int64_t group = 0;
    double scale = 0;     // full scale of a normalised value
    uint32_t key = 0;     // the point's (table, record, field) among the type's keys
    uint32_t record = 0;  // index into Type::records
    uint32_t slot = 0;    // the field's slot in that record
  };
  struct Type {
    std::vector<Point> points;  // ascending address
    std::vector<std::shared_ptr<models::DeviceCacheData>> records;
    // Keys by their names, for values that come from the platform instead of the cache. The
    // names are the point table's, which `table` keeps.
    std::unordered_map<entity::TagKey, uint32_t, entity::TagKeyHash> keys;
    std::shared_ptr<entity::DeviceCacheData> table;
  };

  // The points of (common, type), bound on first use; null when there is no such point table.
  std::shared_ptr<const Type> Find(uint16_t common, int64_t type);
  // Whether this binding is of these tables, cache and project.
  bool Binds(const entity::RTUCacheData& tables, const models::ProjectCacheData& cache,
             const std::string& projectID) const {
    return &tables == tables_.get() && &cache == cache_.get() && projectID == projectID_;
  }

 private:
  std::shared_ptr<Type> bind(std::shared_ptr<entity::DeviceCacheData> table);

  std::shared_ptr<entity::RTUCacheData> tables_;
  std::shared_ptr<models::ProjectCacheData> cache_;
  std::string projectID_;
  std::mutex lock_;  // guards bound_
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<const Type>> bound_;
};

}  // namespace relay::service
