// An in-process gRPC server playing the platform: the spm user service, the core data query and
// app services and the driver service, all on one loopback port. Every call is recorded with its
// metadata; the answers come from a settable function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "apiclient/core.grpc.pb.h"
#include "apiclient/driver.grpc.pb.h"
#include "apiclient/spm.grpc.pb.h"

namespace relay::apiclient::testing {

struct Call {
  std::string method;  // "/core.DataQueryService/PostLatest"
  std::string data;    // request data (JSON)
  std::string id;      // UpdateRequest id
  std::string ak, sk;  // token requests
  std::multimap<std::string, std::string> metadata;
  std::string Meta(const std::string& key) const {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  }
  bool HasMeta(const std::string& key) const { return metadata.count(key) > 0; }
};

class FakePlatform {
 public:
  using Responder = std::function<::api::Response(const Call&)>;

  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sets the answer to every later call of `method`; the default answers status true, result [].
  void Respond(const std::string& method, Responder r);
  // Makes calls of `method` wait until Release (or 20 s) before answering.
  void Hold(const std::string& method);
  void Release();

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& method) const;
  size_t Count(const std::string& method) const { return CallsOf(method).size(); }
  // Waits until `n` calls of `method` arrived, at most `bound`.
  bool WaitCount(const std::string& method, size_t n, std::chrono::milliseconds bound) const;

  ::api::Response Handle(grpc::ServerContext* ctx, Call call);

 private:
  class Spm;
  class DataQuery;
  class App;
  class Driver;

  std::unique_ptr<Spm> spm_;
  std::unique_ptr<DataQuery> dataQuery_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, bool> held_;
  bool released_ = false;
};

// A token result as the platform's GetToken returns it.
std::string TokenJson(const std::string& token, int64_t expiresAt);
::api::Response Ok(const std::string& result);

}  // namespace relay::apiclient::testing
