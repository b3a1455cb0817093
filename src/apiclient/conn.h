// A gRPC connection to one platform service, found through the service registry.
//
// The connection does not dial a fixed address: before every call it asks the registry for the
// service's current nodes, keeps those that pass the node filter, picks one by weighted round
// robin and sends the call over a channel to that node (one channel per node address, opened on
// first use and dropped once the node leaves the registry). Every call gets the settings'
// deadline, message size limits and the metadata of the per-call credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/grpcpp.h>

#include "apiclient/apicontext.h"
#include "apiclient/config.h"
#include "apiclient/registry.h"
#include "apiclient/selector.h"
#include "base/context.h"
#include "base/error.h"

namespace relay::apiclient::conn {

// Metadata put on each call by a credential (the token). The context carries the call's
// RequestInfo and outgoing metadata. May block (a token fetch).
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx) = 0;
  virtual bool RequireTransportSecurity() const = 0;
};

// What a connection is dialled with.
struct DialOptions {
  std::shared_ptr<PerRPCCredentials> credential;  // may be null: calls carry no token
};

// Drops `p` on a thread of its own. A completion must not drop the last reference to a channel:
// the channel's destruction would then run on gRPC's callback thread, which cannot shut down its
// own completion queue (the process aborts inside gRPC).
void ReleaseElsewhere(std::shared_ptr<void> p);

// "rpc error: code = Unavailable desc = ..." for a failed status.
std::string StatusText(const grpc::Status& s);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Done = std::function<void(const grpc::Status&)>;

  Conn(std::string service, std::shared_ptr<ServiceWatcher> watcher, DialOptions opts, Config cfg,
       std::map<std::string, std::string> filter);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts a unary call of `method` ("/pkg.Service/Method"). `done` runs exactly once, on the
  // calling thread when the call cannot start or on a gRPC thread otherwise; `resp` must stay
  // valid until then (the request is copied). The call ends at the context's deadline or the settings' Timeout,
  // whichever comes first, and is cancelled with the context. Preparing the call may block while the credential fetches
  // a token.
  template <class Req, class Resp>
  void Call(const Context& ctx, const std::string& method, Req req, Resp* resp, Done done);

  // The same, waiting for the answer. Not for io threads.
  template <class Req, class Resp>
  grpc::Status CallSync(const Context& ctx, const std::string& method, const Req& req, Resp* resp) {
    std::promise<grpc::Status> p;
    auto f = p.get_future();
    Call(ctx, method, req, resp, [&p](const grpc::Status& s) { p.set_value(s); });
    return f.get();
  }

  // Stops new calls (they fail with "grpc: the client connection is closing") and drops the
  // channels; calls under way finish. Idempotent.
  Error Close();

  const std::string& service() const { return service_; }
  // Effective settings: call deadline and the largest message in octets.
  std::chrono::seconds timeout() const { return std::chrono::seconds(cfg_.Timeout); }
  int64_t messageLimit() const;
  const std::map<std::string, std::string>& filter() const { return filter_; }

 private:
  struct Prepared {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::ClientContext> context;
    CancelRegistration cancel;
    // Release by the caller, acquire in the completion: orders the caller's writes before the
    // completion's reads where race detectors can see it (gRPC's own hand-off is opaque to them).
    std::atomic<bool> handedOver{false};
  };
  // Everything before the call goes out: metadata, deadline, the node. A failed status when the
  // call cannot go out.
  grpc::Status prepare(const Context& ctx, const std::string& method, const std::shared_ptr<Prepared>& out);
  std::shared_ptr<grpc::Channel> channelFor(const std::string& address, const std::vector<Node>& live);

  const std::string service_;
  const std::shared_ptr<ServiceWatcher> watcher_;
  const DialOptions opts_;
  const Config cfg_;
  const std::map<std::string, std::string> filter_;
  WeightedRoundRobin wrr_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // by node address
};

// Opens the connection of `serviceName`: node filter (the service's own metadata filter when
// not empty, else the global one), defaults (Timeout 60, Limit 100 when 0), info log of the
// settings with the secret key masked, and the registry watch. Does not wait for an instance.
Result<std::shared_ptr<Conn>> CreateConn(const std::string& serviceName, const std::shared_ptr<Registry>& registry,
                                         const DialOptions& opts, const Config& cfg);

template <class Req, class Resp>
void Conn::Call(const Context& ctx, const std::string& method, Req req, Resp* resp, Done done) {
  struct State : Prepared {
    Req req;
  };
  auto state = std::make_shared<State>();
  state->req = std::move(req);
  grpc::Status st = prepare(ctx, method, state);
  if (!st.ok()) {
    done(st);
    return;
  }
  grpc::TemplatedGenericStub<Req, Resp> stub(state->channel);
  grpc::ClientContext* cc = state->context.get();
  state->handedOver.store(true, std::memory_order_release);
  stub.UnaryCall(cc, method, grpc::StubOptions(), &state->req, resp,
                 [state, done = std::move(done)](grpc::Status s) mutable {
                   (void)state->handedOver.load(std::memory_order_acquire);
                   state->cancel.reset();
                   ReleaseElsewhere(std::move(state));
                   done(s);
                 });
}

}  // namespace relay::apiclient::conn
