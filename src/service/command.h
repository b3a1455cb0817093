// Double commands (C_DC_NA_1): select, execute and cancel of a configured command point; an
// execute goes to the platform's command call.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "entity/point_tables.h"
#include "service/reply.h"
#include "service/request.h"

namespace relay::service {

class Commands {
 public:
  Commands(std::shared_ptr<entity::RTUCacheData> tables, std::shared_ptr<apiclient::API> api, std::string projectID,
           std::shared_ptr<asio::thread_pool> platformPool, std::chrono::steady_clock::duration timeout)
      : tables_(std::move(tables)),
        api_(std::move(api)),
        projectID_(std::move(projectID)),
        platformPool_(std::move(platformPool)),
        timeout_(timeout) {}

  // Select, execute (cause 6) or cancel (cause 8) of the first object of `req`. Confirmed
  // positively when taken (an execute once the platform accepted it); refused with cause 46 or
  // 47 for an unknown common address or point, confirmed negatively for a malformed command, a
  // state or qualifier this station cannot give, or a platform that refused or did not answer
  // within the timeout. The answers echo the command's first object.
  asio::awaitable<void> serve(Request req, Reply& reply);

 private:
  std::shared_ptr<entity::RTUCacheData> tables_;
  std::shared_ptr<apiclient::API> api_;
  std::string projectID_;
  std::shared_ptr<asio::thread_pool> platformPool_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace relay::service
