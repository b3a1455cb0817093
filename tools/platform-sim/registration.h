// The simulator's entries in the platform's service registry in etcd: one key
// "/microservices/<service>/<instance id>" per service it answers for, each naming the gRPC
// address as "grpc://host:port".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "etcd/client.h"
#include "sim_options.h"

namespace relay::sim {

class Registration {
 public:
  // Connects to etcd (with the user and password when given); throws UsageError on failure.
  explicit Registration(const Options& opts);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Writes one key per service, all pointing at `address`; throws UsageError on failure.
  void Register(const std::vector<std::string>& services, const std::string& address);
  // Deletes the keys written; returns false (after trying every key) when one could not be deleted.
  bool Remove();
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::shared_ptr<etcd::Client> client_;
  std::string instanceId_;
  std::vector<std::string> keys_;
};

// The registry value of `service` at `address` ("host:port").
std::string RegistryValue(const std::string& service, const std::string& instanceId, const std::string& address);

}  // namespace relay::sim
