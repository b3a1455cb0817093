// Commands of a master (types 45 to 51 and their time-tagged forms 58 to 64): select, execute and
// cancel of a configured command point; an execute goes to the platform's command call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "entity/point_tables.h"
#include "service/reply.h"
#include "service/request.h"
#include "service/selections.h"

namespace relay::service {

// The command rules of the service and what the session is.
struct CommandSettings {
  // The longest an execute waits for the platform.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  // Selections of every session of the service; never null.
  std::shared_ptr<Selections> selections = std::make_shared<Selections>();
  // Standard profile: select-before-operate on every point that has a select, qualifiers 1-3,
  // the activation termination. The compatible profile keeps selections only on points whose
  // document requires them and answers every other point as it always has.
  bool standard = false;
  // A time-tagged command whose tag is further from the station's clock (either way) is refused.
  std::chrono::system_clock::duration maxDelay = std::chrono::seconds(10);
  // The session: its owner number in `selections`, the identity its commands are recorded with
  // ("cn:<name>" or the IP address) and whether iec104.commandAllow lets it command.
  uint64_t owner = 0;
  std::string identity;
  bool mayCommand = true;
};

class Commands {
 public:
  Commands(std::shared_ptr<entity::RTUCacheData> tables, std::shared_ptr<apiclient::API> api, std::string projectID,
           std::shared_ptr<asio::thread_pool> platformPool, CommandSettings settings)
      : tables_(std::move(tables)),
        api_(std::move(api)),
        projectID_(std::move(projectID)),
        platformPool_(std::move(platformPool)),
        settings_(std::move(settings)) {}

  // Whether `type` is a command type identification (45..51, 58..64).
  static bool IsCommandType(uint8_t type);
  // Whether the station serves commands of `type`: a command type with at least one command point
  // of its plain type (46 always). Any other type is answered with cause 44.
  bool serves(uint8_t type) const;

  // Select, execute (cause 6) or cancel (cause 8) of the first object of `req`. Refused with
  // cause 46 or 47 for an unknown common address or point (a point of another command type is
  // unknown at that address); confirmed negatively for a malformed command, a state or
  // qualifier the profile does not serve, a master that may not command, a time tag out of
  // bounds, a select-before-operate rule broken, or a platform that refused or did not answer
  // within the timeout. An execute is confirmed positively once the platform accepted it and,
  // in the standard profile, terminated then. A test command (T) is checked and answered as
  // any other and never reaches the platform. The answers echo the command's first object.
  asio::awaitable<void> serve(Request req, Reply& reply);

 private:
  std::shared_ptr<entity::RTUCacheData> tables_;
  std::shared_ptr<apiclient::API> api_;
  std::string projectID_;
  std::shared_ptr<asio::thread_pool> platformPool_;
  CommandSettings settings_;
};

}  // namespace relay::service
