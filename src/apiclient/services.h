// Clients of the platform's services: one per registry name, each opening its connection on
// first use and holding one method stub per remote service.
//
// Stubs are shared by all callers and may be used in parallel. A failed dial leaves the service
// unconnected, so the next call tries again.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "apiclient/config.h"
#include "apiclient/conn.h"
#include "apiclient/registry.h"
#include "apiclient/api.pb.h"
#include "base/context.h"
#include "base/error.h"

namespace relay::apiclient {

// Registry names of the platform's services.
inline constexpr const char* kSpmService = "spm";
inline constexpr const char* kCoreService = "core";
inline constexpr const char* kFlowService = "flow";
inline constexpr const char* kWarningService = "warning";
inline constexpr const char* kDriverService = "driver";
inline constexpr const char* kDataServiceService = "data-service";
inline constexpr const char* kFlowEngineService = "flow-engine";
inline constexpr const char* kReportService = "report";
inline constexpr const char* kLiveService = "live";
inline constexpr const char* kAlgorithmService = "algorithm";
inline constexpr const char* kDataRelayService = "data-relay";

// Method paths this system calls.
inline constexpr const char* kPostLatestMethod = "/core.DataQueryService/PostLatest";
inline constexpr const char* kChangeCommandMethod = "/driver.DriverService/ChangeCommand";
inline constexpr const char* kSpmGetTokenMethod = "/spm.UserService/GetToken";
inline constexpr const char* kCoreGetTokenMethod = "/core.AppService/GetToken";

// A unary method of a platform service, bound to the service's connection.
template <class Req>
class UnaryMethod {
 public:
  UnaryMethod(std::shared_ptr<conn::Conn> c, std::string method) : conn_(std::move(c)), method_(std::move(method)) {}
  // Asynchronous: `done` runs once; `resp` must stay valid until then.
  void operator()(const Context& ctx, Req req, ::api::Response* resp, conn::Conn::Done done) const {
    conn_->Call(ctx, method_, std::move(req), resp, std::move(done));
  }
  // Blocking. Not for io threads.
  grpc::Status operator()(const Context& ctx, Req req, ::api::Response* resp) const {
    return conn_->CallSync(ctx, method_, std::move(req), resp);
  }
  const std::string& method() const { return method_; }

 private:
  std::shared_ptr<conn::Conn> conn_;
  std::string method_;
};

// One platform service: its connection, created once on first use.
class ServiceClient {
 public:
  ServiceClient(std::string name, std::shared_ptr<Registry> registry, Config cfg, conn::DialOptions opts);
  virtual ~ServiceClient() = default;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Opens the connection unless one exists. On failure a ResponseError "grpc dial error: ..."
  // and the service stays unconnected.
  Error createConn();
  // The connection, or null before the first successful createConn.
  std::shared_ptr<conn::Conn> connection() const;
  // Closes the gRPC connection, if any.
  Error Close();
  const std::string& name() const { return name_; }

 protected:
  // Builds the stubs on a new connection; called under the write lock.
  virtual void makeStubs(const std::shared_ptr<conn::Conn>&) {}
  // Opens the connection when there is none yet.
  Error ensureConn();

  mutable std::shared_mutex mu_;

 private:
  const std::string name_;
  const std::shared_ptr<Registry> registry_;
  const Config cfg_;
  const conn::DialOptions opts_;
  std::shared_ptr<conn::Conn> conn_;
};

// A ResponseError with only its message: "客户端是空".
Error emptyClientError();

namespace core {
using DataQueryServiceClient = UnaryMethod<::api::CreateRequest>;  // PostLatest
using AppServiceClient = UnaryMethod<::api::GetTokenRequest>;      // GetToken

class Client : public ServiceClient {
 public:
  Client(std::shared_ptr<Registry> registry, Config cfg, conn::DialOptions opts)
      : ServiceClient(kCoreService, std::move(registry), std::move(cfg), std::move(opts)) {}
  Result<std::shared_ptr<DataQueryServiceClient>> GetDataQueryServiceClient();
  Result<std::shared_ptr<AppServiceClient>> GetAppServiceClient();

 private:
  void makeStubs(const std::shared_ptr<conn::Conn>& c) override;
  std::shared_ptr<DataQueryServiceClient> dataQuery_;
  std::shared_ptr<AppServiceClient> app_;
};
}  // namespace core

namespace driver {
using DriverServiceClient = UnaryMethod<::api::UpdateRequest>;  // ChangeCommand

class Client : public ServiceClient {
 public:
  Client(std::shared_ptr<Registry> registry, Config cfg, conn::DialOptions opts)
      : ServiceClient(kDriverService, std::move(registry), std::move(cfg), std::move(opts)) {}
  Result<std::shared_ptr<DriverServiceClient>> GetDriverServiceClient();

 private:
  void makeStubs(const std::shared_ptr<conn::Conn>& c) override;
  std::shared_ptr<DriverServiceClient> driver_;
};
}  // namespace driver

namespace spm {
using UserServiceClient = UnaryMethod<::api::GetTokenRequest>;  // GetToken

class Client : public ServiceClient {
 public:
  Client(std::shared_ptr<Registry> registry, Config cfg, conn::DialOptions opts)
      : ServiceClient(kSpmService, std::move(registry), std::move(cfg), std::move(opts)) {}
  Result<std::shared_ptr<UserServiceClient>> GetUserServiceClient();

 private:
  void makeStubs(const std::shared_ptr<conn::Conn>& c) override;
  std::shared_ptr<UserServiceClient> user_;
};
}  // namespace spm

}  // namespace relay::apiclient
