// The values of configured points as an interrogation answers them: from the live value cache
// or, for the points the cache lacks, from one latest-data query per type.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "base/error.h"
#include "iec104/types.h"
#include "models/device_float_value_item.h"
#include "service/burst_log.h"
#include "service/bound_points.h"
#include "service/reply.h"

namespace relay::service {

// Failed latest-data queries of the sessions that share it, so that a platform outage writes one
// line per burst and failure message instead of one per interrogation. A burst ends after a
// quiet second.
class QueryFailures {
 public:
  enum class Kind : uint8_t { SinglePoint, Normalised };  // the two failure messages
  struct Event {
    bool opensBurst = false;
    uint64_t suppressed = 0;  // when opening a burst: the failures the previous one left unlogged
  };
  Event record(Kind kind);

 private:
  std::mutex lock_;
  BurstLog bursts_[2];
};

class PointValues {
 public:
  // `failures` may be shared by several sessions; each gets its own when it is null.
  PointValues(std::shared_ptr<BoundPoints> points, std::shared_ptr<apiclient::API> api, std::string projectID,
              std::shared_ptr<asio::thread_pool> platformPool, std::shared_ptr<QueryFailures> failures = nullptr)
      : points_(std::move(points)),
        api_(std::move(api)),
        projectID_(std::move(projectID)),
        platformPool_(std::move(platformPool)),
        failures_(failures ? std::move(failures) : std::make_shared<QueryFailures>()) {}

  // The values of the points of `type` under `common`, of interrogation group `group` only when
  // it is not 0: the platform's answers first (in the order it gave them), then the cached
  // values in address order, then every asked point without a value as invalid. Each value is
  // the element `reply` words it as; one its type cannot carry is invalid. When the query fails,
  // the points it asked for have no value (and go out invalid like the others); the failure is
  // logged once per burst (QueryFailures), the first line of a burst with the number of
  // failures the previous one left unlogged ("suppressed"). With `only` not negative, the point
  // of that number alone (a read).
  asio::awaitable<std::vector<models::DeviceFloatValueItem>> collect(iec104::TypeId type, uint16_t common,
                                                                     int64_t group, const Reply& reply,
                                                                     int64_t only = -1);

 private:
  void logFailure(iec104::TypeId type, const Error& err);

  std::shared_ptr<BoundPoints> points_;
  std::shared_ptr<apiclient::API> api_;
  std::string projectID_;
  std::shared_ptr<asio::thread_pool> platformPool_;
  std::shared_ptr<QueryFailures> failures_;
};

}  // namespace relay::service
