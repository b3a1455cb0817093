// The station services of one session and the dispatch of a request to them by type
// identification and cause: interrogation, counter interrogation, double commands, clock
// synchronisation, read, reset process and the test command with time tag. Every service answers
// through the Reply it is handed. A request of the kinds the global common address (0xFFFF) may
// name (interrogation, counter interrogation, clock synchronisation, reset process) is served
// as if it had come for each configured common address in turn, each answer with that address.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "base/error.h"
#include "entity/point_tables.h"
#include "iec104/apdu.h"
#include "service/bound_points.h"
#include "service/clock_sync.h"
#include "service/command.h"
#include "service/counter_interrogation.h"
#include "service/interrogation.h"
#include "service/point_values.h"
#include "service/read.h"
#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

// What the services read: the point tables of the session's start and their binding to the
// cache, the platform and the pool that carries its blocking calls.
struct StationParts {
  std::shared_ptr<entity::RTUCacheData> tables;
  std::shared_ptr<BoundPoints> points;
  std::shared_ptr<apiclient::API> api;
  std::string projectID;
  std::shared_ptr<asio::thread_pool> platformPool;
  // Failed latest-data queries, shared by the sessions so that they are logged once per burst.
  std::shared_ptr<QueryFailures> queryFailures;
  // The command rules and the session's identity.
  CommandSettings command;
};

// Holds no state of its own: a session's station is one reference to its parts, and each request
// is served by services made for it.
class Station {
 public:
  explicit Station(StationParts parts);

  struct Outcome {
    Error err;              // the session must end (after what is queued)
    bool answered = false;  // a service (or a refusal) answered the request
    // A decoded I-frame of a type no service serves, for the session to keep.
    std::optional<iec104::APDU> unanswered;
  };
  // Serves one request. A request of a known type with another cause is refused (cause 45), an
  // undecodable one of an unknown type too (44).
  asio::awaitable<Outcome> serve(Request req, Reply& reply);
  // The session has ended: its selections of command points end with it.
  void sessionEnded();

  // What the services read; the link's periodic senders read the same tables and binding.
  const StationParts& parts() const { return *parts_; }

 private:
  asio::awaitable<Outcome> serveOne(Request req, Reply& reply);
  PointValues values() const;

  // The log line of a confirmation that a master sent back to the station (types 45 to 50, 105).
  static void logReturned(const iec104::APDU& apdu);

  Commands commands() const;

  std::shared_ptr<const StationParts> parts_;
};

}  // namespace relay::service
