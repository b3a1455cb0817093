// The narrow seam between the station services and the link that numbers and sends their
// answers. A service answers a request through it and never sees sequence numbers, windows or the
// session; which octets an answer takes is the link's (its profile's) wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "iec104/types.h"
#include "models/device_float_value_item.h"
#include "service/request.h"

namespace relay::service {

class Reply {
 public:
  virtual ~Reply() = default;

  // The activation (or, for a deactivation, the deactivation) confirmation of `req`, positive or
  // negative.
  virtual asio::awaitable<void> confirm(const Request& req, bool negative) = 0;
  // The activation termination of `req`.
  virtual asio::awaitable<void> terminate(const Request& req) = 0;
  // `req.echo` sent back negative with `cause` (an unknown type, cause, common address or object
  // address).
  virtual asio::awaitable<void> refuse(const Request& req, iec104::Cot cause) = 0;
  // Data of `type` answering `req` with `cause`, in as many frames as it takes. `values` carry
  // each point's element (see element) or its invalid and not-topical marks.
  virtual asio::awaitable<void> send(const Request& req, iec104::TypeId type, iec104::Cot cause,
                                     std::span<const models::DeviceFloatValueItem> values) = 0;
  // The element that a platform value of a point of `type` with full scale `scale` is sent as;
  // `fits` is false (and the result 0) when the type cannot carry it.
  virtual double element(iec104::TypeId type, double value, double scale, bool& fits) const = 0;
  // Drops the time-tagged events of `common` that wait to be sent to this master (a reset
  // process); returns how many. A link that keeps no events drops none.
  virtual std::size_t dropTimeTagged(uint16_t /*common*/) { return 0; }
};

}  // namespace relay::service
