// Settings of the platform API client (the "app.api" section of the frame's configuration).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/format.h"
#include "json/json.h"

namespace relay::apiclient {

// Per-service settings.
struct Service {
  // Node filter for this service; replaces the global filter when not empty.
  std::map<std::string, std::string> Metadata;
  RELAY_FIELDS(Metadata)
  RELAY_JSON_NAMED(Metadata, "metadata")
};

// Zero values mean "not set": construction and connections fill in the defaults.
struct Config {
  std::string EtcdConfig;                       // etcd key of the client's configuration document
  std::map<std::string, std::string> Metadata;  // node filter for every service
  std::map<std::string, Service> Services;      // per-service settings by registry name
  std::string Type;                             // kind of access key: "tenant" or "project"
  std::string ProjectId;                        // project a "project" key asks tokens for
  std::string AK;                               // access key id
  std::string SK;                               // secret access key; never logged in the clear
  uint64_t Timeout = 0;                         // seconds every remote call may take
  int64_t Limit = 0;                            // MiB, largest message sent or received
  bool Debug = false;                           // log how connections discover their nodes
  RELAY_FIELDS(EtcdConfig, Metadata, Services, Type, ProjectId, AK, SK, Timeout, Limit, Debug)
  RELAY_JSON_NAMED(EtcdConfig, "etcdConfig", Metadata, "metadata", Services, "services", Type, "type", ProjectId,
                   "projectId", AK, "ak", SK, "sk", Timeout, "timeout", Limit, "limit", Debug, "debug")
};

inline constexpr const char* kDefaultEtcdConfig = "/norvex/config/pro.json";
inline constexpr uint64_t kDefaultTimeout = 120;
inline constexpr int64_t kDefaultLimit = 100;

// A copy fit for a log line: the secret key replaced by asterisks (an empty one stays empty).
inline Config Masked(Config c) {
  if (!c.SK.empty()) c.SK = "******";
  return c;
}

}  // namespace relay::apiclient
