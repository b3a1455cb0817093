// Builds service configuration documents (the JSON a start request carries) for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace relay::service::testsupport {

class ServiceDocument {
 public:
  ServiceDocument() {
    root_ = json::Value::object();
    root_["setting"] = json::Value::array();
  }
  // A monitored point `addr` of `type` on common address `rtu`: field `field` of the record.
  // A positive `group` puts it in that interrogation group.
  ServiceDocument& tag(int rtu, int type, int addr, const std::string& table, const std::string& record,
                       const std::string& field, int group = 0) {
    lastRtu_ = rtu;
    block(rtu)["tags"].push_back({{"type", type},
                                  {"addr", addr},
                                  {"table", {{"id", table}}},
                                  {"tableData", {{"id", record}}},
                                  {"tagid", {{"id", field}}}});
    if (group > 0) block(rtu)["tags"].back()["group"] = group;
    return *this;
  }
  // The instance's profile ("compatible", "standard").
  ServiceDocument& profile(const std::string& name) {
    root_["profile"] = name;
    return *this;
  }
  // The full scale of the point added last (a normalised value in the standard profile).
  ServiceDocument& scale(double fullScale) {
    block(lastRtu_)["tags"].back()["scale"] = fullScale;
    return *this;
  }
  // Sets `key` of the point added last ("deadband", "cycle", ...).
  ServiceDocument& with(const std::string& key, const json::Value& value) {
    block(lastRtu_)["tags"].back()[key] = value;
    return *this;
  }
  // A command point `addr` on common address `rtu`: command `name` (id "c-<name>") of the record.
  ServiceDocument& command(int rtu, int addr, const std::string& table, const std::string& record,
                           const std::string& name, int type = 46) {
    block(rtu)["commands"].push_back({{"type", type},
                                      {"addr", addr},
                                      {"table", {{"id", table}}},
                                      {"tableData", {{"id", record}}},
                                      {"commandName", {{"id", "c-" + name}, {"name", name}}}});
    return *this;
  }
  // Sets `key` of the command point added last ("select", "scale").
  ServiceDocument& commandOption(int rtu, const std::string& key, const json::Value& value) {
    block(rtu)["commands"].back()[key] = value;
    return *this;
  }
  // The document listening on `port` (0: any free port).
  std::string text(int port = 0) const {
    json::Value r = root_;
    r["port"] = port;
    return r.dump();
  }

 private:
  json::Value& block(int rtu) {
    for (auto& b : root_["setting"]) {
      if (b["rtu"] == rtu) return b;
    }
    root_["setting"].push_back({{"rtu", rtu}, {"tags", json::Value::array()}, {"commands", json::Value::array()}});
    return root_["setting"].back();
  }
  json::Value root_;
  int lastRtu_ = 0;
};

// The common addresses of the service document `doc` that hold a point or a command, ascending
// (the global address left out): those a station of the standard profile sends an end of
// initialisation for.
inline std::vector<uint16_t> CommonAddresses(const std::string& doc) {
  std::vector<uint16_t> out;
  const json::Value root = json::Value::parse(doc);
  if (!root.contains("setting")) return out;
  for (const auto& block : root["setting"]) {
    const bool used = (block.contains("tags") && !block["tags"].empty()) ||
                      (block.contains("commands") && !block["commands"].empty());
    const auto rtu = block["rtu"].get<int64_t>();
    if (used && rtu >= 0 && rtu < 0xFFFF) out.push_back(static_cast<uint16_t>(rtu));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace relay::service::testsupport
