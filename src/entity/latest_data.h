// One answer record of the platform's latest-data query.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace relay::entity {

struct LatestData {
  json::Value ID;  // the record id; only a text id names a configured point
  std::string TagID;
  std::string TableID;
  int64_t Time = 0;
  double Value = 0;
  bool Off = false;
  RELAY_JSON_NAMED(ID, "id", TagID, "tagId", TableID, "tableId", Time, "time", Value, "value", Off, "off")
};

}  // namespace relay::entity
