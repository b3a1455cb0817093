/*
 * Sends each call to one node chosen at that moment. CreateConn settles the node filter and
 * defaults and takes a shared watcher; after that, prepare runs per call. It checks the context
 * and closed_, sets the deadline, filters the watcher's nodes and picks one, gathers metadata and
 * fetches the node's channel. In Conn, mu_ covers closed_ and channels_ and is not held while the
 * credential runs, so a slow token fetch does not block other calls. Once a call completes, its
 * state goes to the Releaser's thread.
 */
#include "apiclient/conn.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace relay::apiclient::conn {

namespace {

// Seconds, used by CreateConn when Timeout is still 0. It is not the kDefaultTimeout (120) of
// config.h.
constexpr uint64_t kConnDefaultTimeout = 60;
constexpr int64_t kMiB = 1048576;

const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A code outside the list reads the same as UNKNOWN.
    default: return "Unknown";
  }
}

// Owns what completions hand over and drops it on its own thread. Never destroyed: it may hold
// channels until the process ends.
class Releaser {
 public:
  Releaser() : thread_([this] { run(); }) { thread_.detach(); }
  void Push(std::shared_ptr<void> p) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      // The predicate covers spurious wake-ups and a Push that came before this wait.
      cv_.wait(lock, [this] { return !items_.empty(); });
      std::vector<std::shared_ptr<void>> batch;
      // The batch is destroyed with the lock released: dropping a channel may take long, and a
      // destructor that itself called Push would otherwise deadlock.
      batch.swap(items_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<void>> items_;
  // Stays the last member: members are constructed in declaration order, and run() uses the mutex,
  // condition and list as soon as the thread starts.
  std::thread thread_;
};

}  // namespace

void ReleaseElsewhere(std::shared_ptr<void> p) {
  // Initialised once even when first calls race; the thread starts with the first release.
  static Releaser* releaser = new Releaser();
  releaser->Push(std::move(p));
}

std::string StatusText(const grpc::Status& s) {
  return std::string("rpc error: code = ") + codeName(s.error_code()) + " desc = " + s.error_message();
}

// Everything set here is const afterwards, so calls read it without taking mu_.
Conn::Conn(std::string service, std::shared_ptr<ServiceWatcher> watcher, DialOptions opts, Config cfg,
           std::map<std::string, std::string> filter)
    : service_(std::move(service)),
      watcher_(std::move(watcher)),
      opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      filter_(std::move(filter)) {}

// The limit in octets, at most INT_MAX because gRPC takes an int. Dividing before comparing avoids
// overflow: INT_MAX / kMiB is 2047, so 2047 gives 2146435072, while 2048 would give 2147483648 and
// is capped to 2147483647. A negative Limit, which CreateConn leaves alone, gets the default here.
int64_t Conn::messageLimit() const {
  if (cfg_.Limit <= 0) return kDefaultLimit * kMiB;
  return cfg_.Limit > INT_MAX / kMiB ? INT_MAX : cfg_.Limit * kMiB;
}

Error Conn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Drops only the map's references; a call under way holds its channel through its own Prepared.
  channels_.clear();
  return {};
}

std::shared_ptr<grpc::Channel> Conn::channelFor(const std::string& address, const std::vector<Node>& live) {
  std::lock_guard lock(mu_);
  // Checked again here because Close may have run while prepare waited for the token; otherwise a
  // closed connection would open a new channel.
  if (closed_) return nullptr;
  // Channels of nodes that left the registry are dropped; their calls under way finish.
  for (auto it = channels_.begin(); it != channels_.end();) {
    bool present = std::any_of(live.begin(), live.end(), [&](const Node& n) { return n.Address == it->first; });
    it = present ? std::next(it) : channels_.erase(it);
  }
  // An address not seen before gets a null entry, filled through the reference below.
  auto& ch = channels_[address];
  if (!ch) {
    grpc::ChannelArguments args;
    // Fits an int because messageLimit caps its result at INT_MAX.
    const int limit = static_cast<int>(messageLimit());
    args.SetMaxReceiveMessageSize(limit);
    args.SetMaxSendMessageSize(limit);
    ch = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  return ch;
}

grpc::Status Conn::prepare(const Context& ctx, const std::string& method, const std::shared_ptr<Prepared>& out) {
  // A failure while preparing becomes the call's error instead of ending the process.
  try {
    if (ctx.Done()) {
      const bool deadline = ctx.Err() == ErrDeadlineExceeded;
      return grpc::Status(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                          ctx.Err().text());
    }
    {
      // Fails early, before a token is fetched for nothing; channelFor makes the check that
      // counts.
      std::lock_guard lock(mu_);
      if (closed_) return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
    }
    // Carries the method name to the node filter and the credential.
    const Context callCtx = apicontext::WithRequestInfo(ctx, apicontext::RequestInfo{method});

    auto cc = std::make_unique<grpc::ClientContext>();
    // Fixed before the token fetch, so time spent on the token counts against the call's Timeout.
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(cfg_.Timeout);
    if (auto d = ctx.Deadline()) {
      // The context's deadline is on Context::Clock and gRPC is given system_clock time, so the
      // time left is carried over. With a Timeout of 60 and 5 seconds left, the call gets 5
      // seconds.
      auto left = *d - Context::Clock::now();
      deadline = std::min(deadline, std::chrono::system_clock::now() +
                                        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    cc->set_deadline(deadline);
    const std::vector<Node> all = watcher_->Nodes();
    const std::vector<Node> passing = FilterNodes(callCtx, filter_, all);
    // Picks among the passing nodes only, while channelFor later gets the full list, so a node
    // that merely fails the filter keeps its channel.
    auto node = wrr_.Pick(passing);
    if (cfg_.Debug) {
      logger::Infof("discovery %s: %d nodes, %d pass the filter, picked %s", service_, all.size(), passing.size(),
                    node ? node->Address : std::string("none"));
    }
    if (!node) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no available node for service " + service_);
    }
    // The node is picked before the token is asked for, as the transport would.
    std::map<std::string, std::string> md;
    if (const Metadata* outgoing = OutgoingMetadata(ctx)) {
      for (const auto& [k, v] : *outgoing) md[k] = v;
    }
    if (opts_.credential) {
      auto extra = opts_.credential->GetRequestMetadata(callCtx);
      if (!extra) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "transport: per-RPC creds failed due to error: " + extra.error().text());
      }
      // Written after the caller's metadata, so the credential wins on an equal key. Merging in a
      // map first matters because AddMetadata appends and would send both values.
      for (auto& [k, v] : *extra) md[k] = std::move(v);
    }
    for (const auto& [k, v] : md) cc->AddMetadata(k, v);

    out->channel = channelFor(node->Address, all);
    if (!out->channel) return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
    // Set before the cancel callback is registered, since the callback uses the context without a
    // null check.
    out->context = std::move(cc);
    // A cancelled context cancels the call; a context deadline is already the call's deadline
    // and ends it as DEADLINE_EXCEEDED on its own.
    std::weak_ptr<Prepared> weak = out;
    // Prepared owns this registration, so the callback refers to it weakly; a shared_ptr would let
    // the call's state keep itself alive.
    out->cancel = ctx.OnCancel([weak, ctx] {
      if (ctx.Err() == ErrDeadlineExceeded) return;
      if (auto p = weak.lock()) p->context->TryCancel();
    });
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("panic recovered: ") + e.what());
  }
}

Result<std::shared_ptr<Conn>> CreateConn(const std::string& serviceName, const std::shared_ptr<Registry>& registry,
                                         const DialOptions& opts, const Config& cfg) {
  std::map<std::string, std::string> filter = cfg.Metadata;
  // The service's filter replaces the global one whole: with global {env: pro} and service {zone:
  // a}, the result is {zone: a}.
  if (auto it = cfg.Services.find(serviceName); it != cfg.Services.end() && !it->second.Metadata.empty()) {
    filter = it->second.Metadata;
  }
  Config c = cfg;
  if (c.Timeout == 0) c.Timeout = kConnDefaultTimeout;
  if (c.Limit == 0) c.Limit = kDefaultLimit;
  // Logged before the registry is used, so the settings are on record even when opening fails.
  logger::Infof("grpc create conn,serviceName: %s config: %+v", serviceName, Masked(c));
  if (!registry) return Fail(errs::New("no service registry"));
  // The first watch of a service waits for an etcd read; later connections share the same watcher.
  auto watcher = registry->Watch(serviceName);
  if (!watcher) return Fail(watcher.error());
  return std::make_shared<Conn>(serviceName, *watcher, opts, std::move(c), std::move(filter));
}

}  // namespace relay::apiclient::conn
