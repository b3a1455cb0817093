// The platform's gRPC services as the gateway sees them, all served by one server:
// the data relay service (health, start stream, HTTP-proxy stream), the core service's
// latest-data query and app token, the driver service's command call and the spm user token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "apiclient/core.grpc.pb.h"
#include "apiclient/driver.grpc.pb.h"
#include "apiclient/spm.grpc.pb.h"
#include "console.h"
#include "datarelay/data_relay.grpc.pb.h"
#include "sim_options.h"

namespace relay::sim {

// Registry names of the services this server answers for.
inline constexpr const char* kRegisteredServices[] = {"core", "driver", "spm"};

// Seconds a handed-out token stays valid.
inline constexpr int64_t kTokenLifetime = 3600;

// Shared state of the services. Options are read only; the switch is atomic.
class Platform {
 public:
  Platform(const Options& opts, Console& console);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Builds the server on --listen and starts it; throws UsageError when it cannot listen.
  void Start();
  // Ends every open stream and stops the server.
  void Stop();
  // "host:port" the server listens on (the port the system picked for port 0).
  std::string Address() const { return address_; }

  // The latest-data query answers UNAVAILABLE while off.
  void SetLatestOn(bool on) { latestOn_ = on; }
  bool LatestOn() const { return latestOn_; }

  // Called after each start Result with status true (the gateway has subscribed by then), on a
  // server thread. Set before Start.
  void OnStarted(std::function<void()> fn) { onStarted_ = std::move(fn); }

  // Handlers, public so the service classes stay thin.
  ::api::Response Token(grpc::ServerContext* ctx, const ::api::GetTokenRequest& req, const char* method);
  grpc::Status PostLatest(grpc::ServerContext* ctx, const ::api::CreateRequest& req, ::api::Response* resp);
  grpc::Status ChangeCommand(grpc::ServerContext* ctx, const ::api::UpdateRequest& req, ::api::Response* resp);
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::datarelay::DataRelayInstanceStartRequest, ::datarelay::Result>* rw);
  grpc::Status HttpProxyStream(grpc::ServerContext* ctx,
                               grpc::ServerReaderWriter<::datarelay::HttpProxyRequest, ::datarelay::Result>* rw);

 private:
  class DataRelaySvc;
  class DataQuerySvc;
  class AppSvc;
  class DriverSvc;
  class UserSvc;

  // The token check of every data call: "authorization" must carry the token handed out.
  grpc::Status authorized(grpc::ServerContext* ctx) const;

  const Options& opts_;
  Console& console_;
  std::atomic<bool> latestOn_{true};
  std::atomic<int> startCount_{0};
  std::function<void()> onStarted_;
  std::unique_ptr<DataRelaySvc> dataRelay_;
  std::unique_ptr<DataQuerySvc> dataQuery_;
  std::unique_ptr<AppSvc> app_;
  std::unique_ptr<DriverSvc> driver_;
  std::unique_ptr<UserSvc> user_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  // Delayed commands wait on this; Stop wakes them.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace relay::sim
