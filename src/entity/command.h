// The command request handed to the platform's driver service when a master executes a
// configured double command.
//
// Its JSON form writes every member, in declaration order: unfilled texts as "", numbers as 0,
// and unfilled lists, maps and untyped values as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "json/json.h"

namespace relay::entity {

// A platform command definition; carried empty by this system.
struct CmdHandlerCommand {
  std::string Name;
  std::string TableID;
  std::string TableDataID;
  std::string Type;
  int64_t Retry = 0;
  std::optional<std::map<std::string, json::Value>> Params;
  std::string ParamsScript;
  RELAY_FIELDS(Name, TableID, TableDataID, Type, Retry, Params, ParamsScript)
  RELAY_JSON_NAMED(Name, "name", TableID, "tableId", TableDataID, "tableDataId", Type, "type", Retry, "retry", Params,
                   "params", ParamsScript, "paramsScript")
};

// A tag value; carried empty by this system.
struct CmdHandlerTag {
  std::string ID;
  json::Value Value;  // null when unset
  RELAY_JSON_NAMED(ID, "id", Value, "value")
};

struct CmdHandlerConfig {
  std::string Table;      // table id of the command point
  std::string TableData;  // record id of the command point
  std::string CommandType;
  std::string Name;                                          // command name the platform runs
  std::optional<std::map<std::string, json::Value>> Params;  // {"controlType": n}
  std::string TableId;
  std::optional<std::vector<std::string>> TableDataIds;
  std::string Query;
  std::string Type;
  int64_t DelayTime = 0;
  CmdHandlerCommand Command;
  CmdHandlerTag Tag;
  json::Value Signatures;  // null when unset
  std::optional<std::vector<std::string>> Authorizers;
  RELAY_JSON_NAMED(Table, "table", TableData, "tableData", CommandType, "commandType", Name, "name", Params, "params",
                   TableId, "tableId", TableDataIds, "tableDataIds", Query, "query", Type, "type", DelayTime,
                   "delayTime", Command, "command", Tag, "Tag", Signatures, "signatures", Authorizers, "authorizers")
};

}  // namespace relay::entity
