/*
 * Puts the simulator's services into etcd and takes them out again. The constructor connects,
 * Register writes one JSON value per service, and Remove, which the destructor also calls, deletes
 * them. The two meet in keys_, which holds just the keys whose put succeeded and that have not yet
 * gone through Remove.
 */
#include "registration.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace relay::sim {

namespace {
constexpr std::chrono::seconds kEtcdCallTimeout{10};
// All deletes together: a stop must stay quick when etcd has gone first.
constexpr std::chrono::seconds kRemoveTimeout{3};
}  // namespace

std::string RegistryValue(const std::string& service, const std::string& instanceId, const std::string& address) {
  nlohmann::ordered_json v = {{"id", instanceId},
                              {"name", service},
                              {"version", "platform-sim"},
                              {"metadata", nlohmann::json::object()},
                              {"endpoints", {"grpc://" + address + "?isSecure=false"}}};
  return v.dump();
}

// The process id keeps two simulators running on one host from overwriting each other's keys.
Registration::Registration(const Options& opts) : instanceId_("platform-sim-" + std::to_string(::getpid())) {
  etcd::Config cfg;
  cfg.Endpoints = opts.etcd;
  cfg.DialTimeout = 10;
  cfg.Username = opts.etcdUser;
  cfg.Password = opts.etcdPassword;
  auto c = etcd::NewConn(cfg);
  if (!c) throw UsageError("--etcd: " + c.error().text());
  client_ = *c;
}

Registration::~Registration() {
  Remove();
  if (client_) client_->Close();
}

void Registration::Register(const std::vector<std::string>& services, const std::string& address) {
  for (const auto& s : services) {
    const std::string key = "/microservices/" + s + "/" + instanceId_;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEtcdCallTimeout);
    auto put = client_->Put(ctx, key, RegistryValue(s, instanceId_, address));
    cancel();
    if (!put) throw UsageError("--etcd: cannot register " + key + ": " + put.error().text());
    // Recorded only after the put succeeded; if a later service fails, the throw leaves the
    // earlier keys here for Remove.
    keys_.push_back(key);
  }
}

bool Registration::Remove() {
  bool all = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRemoveTimeout);
  for (const auto& key : keys_) {
    auto del = client_->Delete(ctx, key, false);
    if (!del) {
      std::fprintf(stderr, "platform-sim: cannot remove %s from etcd: %s\n", key.c_str(), del.error().text().c_str());
      all = false;
    }
  }
  cancel();
  // Cleared even after a failed delete, so a second Remove, such as the destructor's, has nothing
  // to repeat.
  keys_.clear();
  return all;
}

}  // namespace relay::sim
