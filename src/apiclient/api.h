// The two platform calls the IEC 104 service makes, as the contract it holds.
//
// The gRPC client implements this; the service never sees more of it. Both calls block the
// calling thread until the platform answers (or the client's own time-out passes): the station
// runs them on a pool of its own and awaits them (service/platform_call.h). All may be made from many threads at once
// and report every failure as an error value whose text can be logged.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "entity/command.h"
#include "entity/latest_data.h"
#include "json/json.h"

namespace relay::apiclient {

// One wanted point of a latest-data query: "id" (record id), "tableId", "tagId".
using LatestQuery = std::map<std::string, std::string>;

class API {
 public:
  virtual ~API() = default;
  // The latest values of `query` (never empty) in project `projectId`; on success `result` holds
  // zero or more records, in any order, each naming its table, record and tag.
  virtual Error PostLatest(const Context& ctx, const std::string& projectId, const std::vector<LatestQuery>& query,
                           std::vector<entity::LatestData>& result) = 0;
  // Hands `command` to the driver service of project `projectId`; `id` is the record id of the
  // request (empty for every command this system sends). `result` receives the untyped answer.
  virtual Error ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                              const entity::CmdHandlerConfig& command, json::Value& result) = 0;
};

}  // namespace relay::apiclient
