// The read command (C_RD_NA_1): the current value of one monitored object, sent with cause 5
// (request) in its type without time tag.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "entity/point_tables.h"
#include "service/point_values.h"
#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

class Read {
 public:
  Read(std::shared_ptr<entity::RTUCacheData> tables, PointValues& values)
      : tables_(std::move(tables)), values_(values) {}

  // Answers a request (cause 5; any other is refused with cause 45). An unknown common address
  // is refused with cause 46, an address that names no monitored point (or none at all) with
  // cause 47. A point number configured under several types answers in each of them.
  asio::awaitable<void> serve(const Request& req, Reply& reply);

 private:
  std::shared_ptr<entity::RTUCacheData> tables_;
  PointValues& values_;
};

// The reset process command (C_RP_NA_1) and the test command with time tag (C_TS_TA_1), served
// from the ASDU as received.
class SystemCommands {
 public:
  explicit SystemCommands(std::shared_ptr<entity::RTUCacheData> tables) : tables_(std::move(tables)) {}

  // QRP 1 (general reset) is confirmed and leaves the session's waiting events alone; QRP 2
  // drops the time-tagged events waiting for this master under the common address, then
  // confirms; any other qualifier is confirmed negatively.
  asio::awaitable<void> reset(const Request& req, Reply& reply);
  // Mirrored with cause 7, test sequence counter and time as received; a command too short to
  // carry both is confirmed negatively.
  asio::awaitable<void> test(const Request& req, Reply& reply);

 private:
  // Refuses a request that is no activation (45) or names an unknown common address (46).
  asio::awaitable<bool> refused(const Request& req, Reply& reply, const char* what);

  std::shared_ptr<entity::RTUCacheData> tables_;
};

}  // namespace relay::service
