// Clock synchronisation (C_CS_NA_1): confirmed with the time octets as received; the station's
// clock is not set.
#pragma once

#include <asio/awaitable.hpp>

#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

class ClockSync {
 public:
  // Confirms an activation whose time is a valid CP56Time2a; any other is confirmed negatively
  // with a time field of its proper seven octets (the first ones received, zero-filled).
  asio::awaitable<void> serve(Request req, Reply& reply);
};

}  // namespace relay::service
