// The view of the platform's service registry kept in etcd.
//
// An instance of service S registers under "/microservices/S/<instance id>" a JSON object
// {"id", "name", "version", "metadata", "endpoints"}. The registry reads every key that begins
// with "/microservices/S", keeps the entries whose "name" is exactly S, takes each one's first
// "grpc://host:port" endpoint, and follows later changes through an etcd watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/selector.h"
#include "base/error.h"
#include "etcd/client.h"
#include "json/json.h"

namespace relay::apiclient {

inline constexpr const char* kRegistryRoot = "/microservices";
// How long reading a service's instances (and starting its watch) may take.
inline constexpr std::chrono::seconds kRegistryReadTimeout{10};

// A registered instance, as stored in etcd.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;
  RELAY_JSON_NAMED(ID, "id", Name, "name", Version, "version", Metadata, "metadata", Endpoints, "endpoints")
};

// The node that `value` (a registry entry) describes for `service`: nothing when the entry does
// not decode, names another service, or has no "grpc" endpoint.
std::optional<Node> ParseInstance(const std::string& service, const std::string& value);

// The instances of one service, kept current by a watch. Safe from any thread.
class ServiceWatcher {
 public:
  ServiceWatcher(std::string service, std::shared_ptr<etcd::Client> store);
  ~ServiceWatcher();
  ServiceWatcher(const ServiceWatcher&) = delete;
  ServiceWatcher& operator=(const ServiceWatcher&) = delete;

  // Reads the instances and starts following them.
  Error Start();
  // The current nodes, in key order.
  std::vector<Node> Nodes() const;
  const std::string& service() const { return service_; }

 private:
  Error resync();
  void onEvents(const std::vector<etcd::Event>& events, const Error& ended);
  void resyncLoop();

  const std::string service_;
  const std::string prefix_;
  std::shared_ptr<etcd::Client> store_;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;  // by etcd key
  std::unique_ptr<etcd::Watcher> watch_;
  bool stopped_ = false;
  bool resyncing_ = false;
  std::condition_variable stopCv_;
  std::thread resyncThread_;  // reads again after a watch ended; joined on destruction
};

// The registry view: one watcher per service, created on first use and shared afterwards.
class Registry {
 public:
  // The caller keeps the etcd client open while the registry is in use.
  explicit Registry(std::shared_ptr<etcd::Client> store) : store_(std::move(store)) {}

  // The watcher of `service`; the first call reads the registry and starts the watch.
  Result<std::shared_ptr<ServiceWatcher>> Watch(const std::string& service);

 private:
  std::shared_ptr<etcd::Client> store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceWatcher>> watchers_;
};

}  // namespace relay::apiclient
