// The platform API client: every platform service found through the registry in etcd, one
// connection per service opened on first use, a token on every call, and the two calls the
// IEC 104 service makes.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/api.h"
#include "apiclient/apicontext.h"
#include "apiclient/auth.h"
#include "apiclient/config.h"
#include "apiclient/registry.h"
#include "apiclient/services.h"
#include "base/context.h"
#include "base/error.h"
#include "errors/errors.h"
#include "etcd/client.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace relay::apiclient {

// The metadata map of a platform call made for `projectId` ("default" when empty).
std::map<std::string, std::string> ProjectMetadata(const std::string& projectId);

class Client : public API {
 public:
  // Members in the order of the clean-up.
  std::shared_ptr<auth::Client> AuthClient;
  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<ServiceClient> FlowClient;
  std::shared_ptr<ServiceClient> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<ServiceClient> DataServiceClient;
  std::shared_ptr<ServiceClient> FlowEngineClient;
  std::shared_ptr<ServiceClient> ReportClient;
  std::shared_ptr<ServiceClient> LiveClient;
  std::shared_ptr<ServiceClient> AlgorithmClient;
  std::shared_ptr<ServiceClient> DataRelayClient;

  // Builds the service clients over `registry`; none connects yet.
  Client(const Config& cfg, std::shared_ptr<Registry> registry);

  const Config& config() const { return cfg_; }

  // Latest values of the points in `*query` (any JSON-encodable value) into `*dest` (any
  // JSON-decodable destination). Checks: no query "插入数据为空"; no stub "获取客户端错误,%s";
  // not encodable "marshal 插入数据为空"; call failed "请求错误, %s"; result not decodable
  // "解析请求结果错误, %s"; status false "响应不成功, %s" (detail), Message = info. Blocks.
  template <class Q, class D>
  Error PostLatestAny(const Context& ctx, const std::string& projectId, const Q* query, D* dest) {
    std::promise<Error> p;
    auto f = p.get_future();
    startPostLatest(
        ctx, projectId, query, [dest](const std::string& r) { return json::Unmarshal(r, *dest); },
        [&p](Error err) { p.set_value(err); });
    return f.get();
  }

  // Hands `*command` (any JSON-encodable value) to the driver service; the result goes into
  // `*dest`. Checks: no stub "获取客户端错误,%s"; no command "更新数据为空"; not encodable
  // "marshal 更新数据为空"; call failed "请求错误, %s"; result not decodable "解析请求结果错误, %s";
  // status false "响应不成功, %s" with Code = the response's code and StatusCode 400. Blocks.
  template <class C, class D>
  Error ChangeCommandAny(const Context& ctx, const std::string& projectId, const std::string& id, const C* command,
                         D* dest) {
    std::promise<Error> p;
    auto f = p.get_future();
    startChangeCommand(
        ctx, projectId, id, command, [dest](const std::string& r) { return json::Unmarshal(r, *dest); },
        [&p](Error err) { p.set_value(err); });
    return f.get();
  }

  // The contract of the IEC 104 service.
  Error PostLatest(const Context& ctx, const std::string& projectId, const std::vector<LatestQuery>& query,
                   std::vector<entity::LatestData>& result) override;
  Error ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                      const entity::CmdHandlerConfig& command, json::Value& result) override;
  // Never block the caller: everything before the call goes out (opening the connection, a token
  // fetch) runs on the client's own small call pool, and the call completes on a gRPC thread,
  // where `done` runs.

  // Closes every service's connection in member order, logging failures. Called once.
  void Close();

 private:
  using Decode = std::function<Error(const std::string& result)>;
  using Unsuccessful = Error (*)(const ::api::Response& resp);
  using Finish = std::function<void(Error)>;

  // Every call's duration and failure go to the platform call metrics, the calls that fail before
  // they go out under "client".
  template <class Q>
  void startPostLatest(const Context& ctx, const std::string& projectId, const Q* query, Decode decode, Finish done) {
    const Call call{metrics::PlatformService::Core, metrics::Clock::now()};
    if (query == nullptr) return failEarly(call, done, errors::NewMsg("插入数据为空"));
    auto stub = CoreClient->GetDataQueryServiceClient();
    if (!stub) return failEarly(call, done, errors::NewMsg("获取客户端错误,%s", stub.error()));
    auto data = json::Marshal(*query);
    if (!data) return failEarly(call, done, errors::NewMsg("marshal 插入数据为空"));
    ::api::CreateRequest req;
    req.set_data(std::move(*data));
    auto method = *stub;
    run(
        apicontext::GetGrpcContext(ctx, ProjectMetadata(projectId)),
        [method, req = std::move(req)](const Context& c, ::api::Response* resp, conn::Conn::Done d) {
          (*method)(c, req, resp, std::move(d));
        },
        std::move(decode), &postLatestUnsuccessful, call, std::move(done));
  }

  template <class C>
  void startChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id, const C* command,
                          Decode decode, Finish done) {
    const Call call{metrics::PlatformService::Driver, metrics::Clock::now()};
    auto stub = DriverClient->GetDriverServiceClient();
    if (!stub) return failEarly(call, done, errors::NewMsg("获取客户端错误,%s", stub.error()));
    if (command == nullptr) return failEarly(call, done, errors::NewMsg("更新数据为空"));
    auto data = json::Marshal(*command);
    if (!data) return failEarly(call, done, errors::NewMsg("marshal 更新数据为空"));
    ::api::UpdateRequest req;
    req.set_id(id);
    req.set_data(std::move(*data));
    auto method = *stub;
    run(
        apicontext::GetGrpcContext(ctx, ProjectMetadata(projectId)),
        [method, req = std::move(req)](const Context& c, ::api::Response* resp, conn::Conn::Done d) {
          (*method)(c, req, resp, std::move(d));
        },
        std::move(decode), &changeCommandUnsuccessful, call, std::move(done));
  }

  // Which platform service a call goes to and when it began.
  struct Call {
    metrics::PlatformService service;
    metrics::Clock::time_point began;
  };
  using Invoke = std::function<void(const Context&, ::api::Response*, conn::Conn::Done)>;
  // Sends the call, then maps the outcome to the errors above.
  void run(const Context& ctx, Invoke invoke, Decode decode, Unsuccessful unsuccessful, Call call, Finish done);
  static void failEarly(const Call& call, const Finish& done, Error err);
  // Runs `task` on the call pool, starting the pool on first use.
  static Error postLatestUnsuccessful(const ::api::Response& resp);
  static Error changeCommandUnsuccessful(const ::api::Response& resp);

  Config cfg_;
  std::shared_ptr<Registry> registry_;
  std::once_flag closeOnce_;
};

// Builds the client: merges the client's own etcd configuration document (and the environment)
// into the process-wide configuration, completes `cfg` from its "app.api" section, applies the
// defaults, and creates the registry view on `etcdClient` (which the caller keeps open and owns),
// the token source and the service clients. Returns the client and its clean-up. Errors:
// "查询配置中心错误, %w", "加载配置中心错误, %w", "配置解析错误, %w", "合并配置错误, %w",
// "复制配置错误, %w", "复制结构配置错误, %w", and the algorithm client's dial error unchanged.
struct NewClientResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};
Result<NewClientResult> NewClient(const std::shared_ptr<etcd::Client>& etcdClient, const Config& cfg);

}  // namespace relay::apiclient
