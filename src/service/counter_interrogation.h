// The counter interrogation (C_CI_NA_1): the integrated totals of a common address (all, or one
// counter group) between a confirmation and a termination.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "entity/point_tables.h"
#include "service/point_values.h"
#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

class CounterInterrogation {
 public:
  CounterInterrogation(std::shared_ptr<entity::RTUCacheData> tables, PointValues& values)
      : tables_(std::move(tables)), values_(values) {}

  // Answers an activation. An unknown common address is refused (cause 46); a qualifier that asks
  // for a freeze or reset, or a request part other than 1-5, is confirmed negatively (the station
  // has no counters of its own). The totals go out sorted by point number; those whose
  // latest-data query fails go out invalid, and the session goes on.
  asio::awaitable<Error> serve(const Request& req, Reply& reply);

 private:
  std::shared_ptr<entity::RTUCacheData> tables_;
  PointValues& values_;
};

}  // namespace relay::service
