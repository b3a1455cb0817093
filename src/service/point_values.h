// The values of configured points as an interrogation answers them: from the live value cache
// or, for the points the cache lacks, from one latest-data query per type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "base/error.h"
#include "iec104/types.h"
#include "models/device_float_value_item.h"
#include "service/bound_points.h"
#include "service/reply.h"

namespace relay::service {

class PointValues {
 public:
  PointValues(std::shared_ptr<BoundPoints> points, std::shared_ptr<apiclient::API> api, std::string projectID,
              std::shared_ptr<asio::thread_pool> platformPool)
      : points_(std::move(points)),
        api_(std::move(api)),
        projectID_(std::move(projectID)),
        platformPool_(std::move(platformPool)) {}

  // The values of the points of `type` under `common`, of interrogation group `group` only when
  // it is not 0: the platform's answers first (in the order it gave them), then the cached
  // values in address order, then every asked point without a value as invalid. Each value is
  // the element `reply` words it as; one its type cannot carry is invalid. A failed query is
  // logged and returned.
  asio::awaitable<Result<std::vector<models::DeviceFloatValueItem>>> collect(iec104::TypeId type, uint16_t common,
                                                                             int64_t group, const Reply& reply);

 private:
  std::shared_ptr<BoundPoints> points_;
  std::shared_ptr<apiclient::API> api_;
  std::string projectID_;
  std::shared_ptr<asio::thread_pool> platformPool_;
};

}  // namespace relay::service
