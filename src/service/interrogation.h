// The general interrogation (C_IC_NA_1): the station's (or one group's) monitored values of a
// common address between a confirmation and a termination.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "entity/point_tables.h"
#include "service/point_values.h"
#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

class Interrogation {
 public:
  Interrogation(std::shared_ptr<entity::RTUCacheData> tables, PointValues& values)
      : tables_(std::move(tables)), values_(values) {}

  // Answers an activation. An unknown common address is refused (cause 46), a qualifier other
  // than 20-36 confirmed negatively. Points whose latest-data query fails go out invalid; the
  // session goes on.
  asio::awaitable<Error> serve(const Request& req, Reply& reply);

 private:
  std::shared_ptr<entity::RTUCacheData> tables_;
  PointValues& values_;
};

}  // namespace relay::service
