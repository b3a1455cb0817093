// The link to the platform's data relay service.
//
// Keeps a gRPC channel to the data relay service with two bidirectional streams (start requests
// and HTTP-proxy requests), answers every request by calling the service object in a task of its
// own, and watches the service with a periodic health call. When the health call keeps failing,
// the service no longer knows this instance, or fewer than two streams are open, the channel is
// dropped and everything is built again after `WaitTime`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/diagnostics.h"
#include "base/error.h"
#include "data_relay/contract.h"
#include "data_relay/grpc_config.h"

#include "datarelay/data_relay.grpc.pb.h"

namespace relay::data_relay {

// Who this instance is, as the data relay service knows it.
struct Identity {
  std::string InstanceId;
  std::string ProjectId;
  std::string ServiceId;
  std::string ServiceName;
};

namespace grpc {
// A context whose outgoing metadata are exactly "instanceid", "projectid", "id" and "name", each
// value the lower-case hexadecimal form of the text's UTF-8 octets.
Context GetGrpcContext(const Context& ctx, const std::string& instanceId, const std::string& projectId,
                       const std::string& serviceId, const std::string& serviceName);
}  // namespace grpc

template <class Req>
struct OpenStream;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(grpc::Config cfg, Identity id);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the app and the service and starts the link task; returns at once.
  void Start(std::shared_ptr<App> app, std::shared_ptr<DataRelay> service);
  // Cancels the link and closes the channel; waits until the link task has ended.
  void Stop();

  // Streams currently open (0, 1 or 2).
  int32_t StreamCount() const { return streamCount.load(); }

 private:
  struct Call;  // one in-flight call that close() must be able to cancel
  enum class StreamKind { Start, HttpProxy };

  void start();
  Error run(const Context& runCtx);
  Error connDriver(const Context& runCtx);
  void startSteam(const Context& streamCtx, StreamKind kind);
  void healthCheck(const Context& runCtx, const Context& streamCtx);
  Result<datarelay::HealthCheckResponse> healthRequest(const Context& streamCtx);
  Error StartStream(const Context& ctx);
  Error HttpProxyStream(const Context& ctx);
  // Opens one request stream with the identity metadata once the channel is ready.
  template <class Req, class Open>
  auto openStream(const Context& ctx, const char* prefix, Open open)
      -> Result<std::pair<std::shared_ptr<OpenStream<Req>>, std::shared_ptr<Call>>>;
  // Counts the stream down, half-closes it and returns why it ended.
  template <class Req>
  Error endStream(const Context& ctx, const char* prefix, OpenStream<Req>& st, const std::shared_ptr<Call>& call);
  void close();
  // The link's state for the status page and the link metric: "up" while the health check
  // passes, "down" while it fails or the channel is being made again, "stopped" after Stop.
  void setState(const char* state);
  std::vector<diag::Table> statusTables();

  std::shared_ptr<Call> track(std::shared_ptr<::grpc::ClientContext> ctx);
  void untrack(const std::shared_ptr<Call>& call);
  std::shared_ptr<datarelay::DataRelayInstanceService::Stub> stub();

  const grpc::Config cfg_;
  const Identity id_;

  std::shared_mutex lock;
  std::shared_ptr<::grpc::Channel> conn;
  std::shared_ptr<datarelay::DataRelayInstanceService::Stub> cli;
  bool closed_ = false;
  std::shared_ptr<App> app;
  std::shared_ptr<DataRelay> service;
  std::function<void()> clean;
  std::atomic<int32_t> streamCount{0};
  std::mutex stateMu_;  // guards the two below
  std::string state_ = "starting";
  std::chrono::system_clock::time_point stateSince_ = std::chrono::system_clock::now();

  std::mutex callsMu_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::thread linkThread_;
};

}  // namespace relay::data_relay
