/*
 * Talks to etcd over one gRPC channel per endpoint, with one of them active at a time. NewConn
 * dials, logs in if credentials are set, and then may start a thread that refreshes the endpoints
 * from the member list. Unary calls go through invoke, which adds the token and the deadline and
 * decides on a retry; Watch opens its own stream and hands it to a WatcherImpl with a reader
 * thread. The mutex guards the connection list, the active index, the token and the closed flag,
 * and it is released before any network call. Callers work on a shared_ptr copy of a connection,
 * so replacing or clearing the list does not pull it from under them.
 */
#include "etcd/client.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "base/format.h"
#include "etcd/rpc.grpc.pb.h"

namespace relay::etcd {

namespace pb = etcdserverpb;

// One endpoint's channel with the stubs that share it. It is held by shared_ptr, so a running call
// or watch keeps it alive after the client has dropped it.
struct Client::Conn {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Auth::Stub> auth;
  std::unique_ptr<pb::Cluster::Stub> cluster;
};

namespace {

// Keeps the gRPC code next to the text, so callers can get it back with errs::As<StatusError>.
Error statusError(const grpc::Status& s) {
  return Error(std::make_shared<StatusError>(s.error_code(), s.error_message()));
}

// Either sign is enough. The message is searched for a substring, so a prefix such as "etcdserver:
// " does not matter.
bool invalidToken(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         s.error_message().find("invalid auth token") != std::string::npos;
}

std::string target(const std::string& endpoint) {
  std::string_view e = endpoint;
  if (e.starts_with("http://")) e.remove_prefix(7);
  while (e.ends_with("/")) e.remove_suffix(1);
  return std::string(e);
}

KeyValue fromPb(const pb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version()};
}

Error canceledError(const pb::WatchResponse& resp) {
  // A compact revision above zero means the requested start is gone from the history, and that
  // number is more useful than the general reason, so it is tested first.
  if (resp.compact_revision() > 0) {
    return errs::New(
        Format("watch canceled: required revision has been compacted (compact revision %d)", resp.compact_revision()));
  }
  return errs::New(Format("watch canceled: %s", resp.cancel_reason()));
}

std::string joinEndpoints(const std::vector<std::string>& eps) {
  std::string out;
  for (const auto& e : eps) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

}  // namespace

std::shared_ptr<Client::Conn> Client::makeConn(const std::string& endpoint) {
  auto c = std::make_shared<Conn>();
  c->endpoint = endpoint;
  grpc::ChannelArguments args;
  // Retry a refused connection quickly so that a member that comes up late is found within the
  // dial time-out instead of after gRPC's default back-off of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // -1 lifts gRPC's limit on received messages, which a range over many keys could exceed.
  args.SetMaxReceiveMessageSize(-1);
  c->channel = grpc::CreateCustomChannel(target(endpoint), grpc::InsecureChannelCredentials(), args);
  c->kv = pb::KV::NewStub(c->channel);
  c->watch = pb::Watch::NewStub(c->channel);
  c->auth = pb::Auth::NewStub(c->channel);
  c->cluster = pb::Cluster::NewStub(c->channel);
  return c;
}

// Raises the last byte that can still grow and drops what follows: "/range/" gives "/range0", and
// "a" followed by 0xff gives "b".
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Plain char may be signed, in which case 0xff would read as -1 and pass the test below; the
    // unsigned view prevents that.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff (or the prefix is empty): the range runs to the end of the store.
  return std::string(1, '\0');
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

Client::~Client() { Close(); }

std::shared_ptr<Client::Conn> Client::active() const {
  std::lock_guard lock(mu_);
  if (closed_ || conns_.empty()) return nullptr;
  // active_ must stay a valid index whenever conns_ is not empty; each place that changes either
  // one under the lock keeps it so.
  return conns_[active_];
}

std::vector<std::string> Client::Endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

// Runs before NewConn hands the client out, so it touches the shared fields without the lock. The
// first ready channel in configured order becomes the active one. A DialTimeout of 0 or less means
// waiting without limit.
Error Client::dial() {
  endpoints_ = cfg_.Endpoints;
  for (const auto& e : cfg_.Endpoints) conns_.push_back(makeConn(e));
  const bool bounded = cfg_.DialTimeout > 0;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(std::max<int64_t>(cfg_.DialTimeout, 0));
  // Passing true makes an idle channel start connecting, so all endpoints are tried side by side
  // rather than one after another.
  for (auto& c : conns_) c->channel->GetState(true);
  while (true) {
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      auto state = conns_[i]->channel->GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        active_ = i;
        return {};
      }
    }
    auto now = std::chrono::system_clock::now();
    if (bounded && now >= deadline) break;
    // Wait for any state change of the first channel for a short slice, then look at all.
    auto slice = now + std::chrono::milliseconds(50);
    // Cuts the last slice short so that waiting does not run past the dial deadline.
    if (bounded && slice > deadline) slice = deadline;
    for (auto& c : conns_) {
      auto state = c->channel->GetState(true);
      // Leaves only the inner loop; the scan at the top of the outer loop then picks the ready
      // channel.
      if (state == GRPC_CHANNEL_READY) break;
      c->channel->WaitForStateChange(state, slice);
      if (std::chrono::system_clock::now() >= slice) break;
    }
  }
  return errs::Unreachable(
      Format("context deadline exceeded: no etcd endpoint connected within %ds (endpoints tried: %s)", cfg_.DialTimeout,
             joinEndpoints(cfg_.Endpoints)));
}

void Client::prepare(grpc::ClientContext& cc, const Context& ctx) const {
  if (auto d = ctx.Deadline()) {
    // The context uses its own clock while gRPC is given system time, so the remaining time is
    // carried over rather than the time point. A deadline already past gives a negative remainder
    // and the call expires at once.
    auto left = *d - Context::Clock::now();
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  std::lock_guard lock(mu_);
  if (!token_.empty()) cc.AddMetadata("token", token_);
}

// Fetches a new token for later calls. It calls the stub directly instead of going through invoke,
// which itself calls this function on a rejected token, and it sends no old token. The lock is
// taken only to store the result.
Error Client::authenticate(const Context& ctx) {
  auto conn = active();
  if (!conn) return errs::New("etcd client is closed");
  pb::AuthenticateRequest req;
  req.set_name(cfg_.Username);
  req.set_password(cfg_.Password);
  pb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now()));
  }
  auto reg = ctx.OnCancel([&cc] { cc.TryCancel(); });
  grpc::Status s = conn->auth->Authenticate(&cc, req, &resp);
  if (!s.ok()) return statusError(s);
  std::lock_guard lock(mu_);
  token_ = resp.token();
  return {};
}

// Each round uses a new ClientContext, because gRPC does not allow one to be reused. A login is
// repeated at most once per call, and each other connection is tried at most once: with three
// connections, failovers may reach 2. The request and response objects belong to the caller and
// are shared by the rounds.
template <class Fn>
grpc::Status Client::invoke(const Context& ctx, Fn&& call) {
  const bool auth = !cfg_.Username.empty() && !cfg_.Password.empty();
  bool reauthed = false;
  std::size_t failovers = 0;
  while (true) {
    auto conn = active();
    if (!conn) return grpc::Status(grpc::StatusCode::CANCELLED, "etcd client is closed");
    grpc::ClientContext cc;
    prepare(cc, ctx);
    grpc::Status s;
    {
      // The scope ends the cancel registration before cc goes away, since the callback holds a
      // reference to it.
      auto reg = ctx.OnCancel([&cc] { cc.TryCancel(); });
      s = call(*conn, cc);
    }
    if (s.ok()) return s;
    if (auth && !reauthed && invalidToken(s)) {
      reauthed = true;
      // If the new login fails, the caller gets the status of the original call, not that of the
      // login.
      if (Error e = authenticate(ctx)) return s;
      continue;
    }
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE && !ctx.Done()) {
      std::lock_guard lock(mu_);
      if (failovers + 1 < conns_.size()) {
        ++failovers;
        // The move is kept for later calls as well, so they start at the new endpoint instead of
        // trying the failed one first.
        active_ = (active_ + 1) % conns_.size();
        continue;
      }
    }
    return s;
  }
}

Result<RangeResult> Client::Range(const Context& ctx, std::string_view key, bool prefix) {
  pb::RangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  req.set_sort_order(pb::RangeRequest::ASCEND);
  req.set_sort_target(pb::RangeRequest::KEY);
  pb::RangeResponse resp;
  grpc::Status s = invoke(ctx, [&](Conn& c, grpc::ClientContext& cc) { return c.kv->Range(&cc, req, &resp); });
  if (!s.ok()) return Fail(statusError(s));
  RangeResult out;
  out.Revision = resp.header().revision();
  out.Kvs.reserve(static_cast<std::size_t>(resp.kvs_size()));
  for (const auto& kv : resp.kvs()) out.Kvs.push_back(fromPb(kv));
  return out;
}

Result<int64_t> Client::Put(const Context& ctx, std::string_view key, std::string_view value) {
  pb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  pb::PutResponse resp;
  grpc::Status s = invoke(ctx, [&](Conn& c, grpc::ClientContext& cc) { return c.kv->Put(&cc, req, &resp); });
  if (!s.ok()) return Fail(statusError(s));
  return resp.header().revision();
}

Result<int64_t> Client::Delete(const Context& ctx, std::string_view key, bool prefix) {
  pb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  if (prefix) req.set_range_end(PrefixRangeEnd(key));
  pb::DeleteRangeResponse resp;
  grpc::Status s = invoke(ctx, [&](Conn& c, grpc::ClientContext& cc) { return c.kv->DeleteRange(&cc, req, &resp); });
  if (!s.ok()) return Fail(statusError(s));
  return resp.deleted();
}

Result<std::vector<std::string>> Client::MemberList(const Context& ctx) {
  pb::MemberListRequest req;
  pb::MemberListResponse resp;
  grpc::Status s =
      invoke(ctx, [&](Conn& c, grpc::ClientContext& cc) { return c.cluster->MemberList(&cc, req, &resp); });
  if (!s.ok()) return Fail(statusError(s));
  std::vector<std::string> urls;
  for (const auto& m : resp.members()) {
    for (const auto& u : m.clienturls()) urls.push_back(u);
  }
  return urls;
}

// Refreshes the connections every AutoSyncInterval until Close. A failed or empty member list
// leaves the present ones in place until the next round.
void Client::autoSync() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    stopSync_.wait_for(lock, cfg_.AutoSyncInterval, [this] { return closed_; });
    if (closed_) return;
    // MemberList takes the same mutex through invoke, so holding it here would deadlock. Close may
    // run in this gap, which is why closed_ is tested again after relocking.
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto urls = MemberList(ctx);
    cancel();
    lock.lock();
    if (!urls || urls->empty() || closed_) continue;
    // Keep the connections of members that remain; open ones for new members.
    std::vector<std::shared_ptr<Conn>> next;
    // Remembered before the list is replaced, because active_ is an index and the member may land
    // at another position.
    std::string current = conns_.empty() ? std::string() : conns_[active_]->endpoint;
    for (const auto& u : *urls) {
      auto it =
          std::find_if(conns_.begin(), conns_.end(), [&](const auto& c) { return target(c->endpoint) == target(u); });
      next.push_back(it != conns_.end() ? *it : makeConn(u));
    }
    conns_ = std::move(next);
    endpoints_ = *urls;
    // Falls back to the first member if the one in use has left the cluster.
    active_ = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (target(conns_[i]->endpoint) == target(current)) active_ = i;
    }
  }
}

// Sets the flag first, so new calls fail and the sync thread sees it on waking. The thread is
// moved out under the lock but joined without it, because autoSync needs the mutex to finish. A
// member list request already running can hold up the join until its five-second limit.
Error Client::Close() {
  std::thread sync;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    sync = std::move(syncThread_);
  }
  stopSync_.notify_all();
  if (sync.joinable()) sync.join();
  std::lock_guard lock(mu_);
  conns_.clear();
  return {};
}

// Owns an already confirmed stream and the thread that reads it. The context is declared before
// the stream, so it is destroyed after the stream that uses it.
class Client::WatcherImpl : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<Conn> conn, std::unique_ptr<grpc::ClientContext> cc,
              std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream,
              WatchHandler handler)
      : conn_(std::move(conn)), cc_(std::move(cc)), stream_(std::move(stream)), handler_(std::move(handler)) {
    // Started in the body, when the members that run() uses have all been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~WatcherImpl() override { Close(); }

  // Marks the watch closed before cancelling, so run() takes the failing read for a wanted end and
  // stays silent. It joins the reader thread, so the handler must not call it from within.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cc_->TryCancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Reads until the stream ends, turning each response into one handler call. The handler runs on
  // this thread, so a slow one delays the reading of later responses.
  void run() {
    pb::WatchResponse resp;
    while (stream_->Read(&resp)) {
      if (resp.canceled()) {
        if (!closing()) handler_({}, canceledError(resp));
        // etcd keeps the stream open after cancelling a watch; end it from this side.
        cc_->TryCancel();
        stream_->Finish();
        return;
      }
      // A response without events is no news for the handler, which takes an empty list together
      // with an error as the end.
      if (resp.events_size() == 0) continue;
      std::vector<Event> events;
      events.reserve(static_cast<std::size_t>(resp.events_size()));
      for (const auto& e : resp.events()) {
        Event ev;
        ev.type = e.type() == pb::Event::DELETE ? Event::Type::Delete : Event::Type::Put;
        ev.kv = fromPb(e.kv());
        events.push_back(std::move(ev));
      }
      handler_(events, {});
    }
    // Read gives no reason for stopping; Finish supplies the status. A stream that ended with OK
    // is still reported as an error, unless the watch was closed from this side.
    grpc::Status s = stream_->Finish();
    if (!closing()) {
      handler_({}, s.ok() ? errs::New("watch stream ended") : statusError(s));
    }
  }

  std::shared_ptr<Conn> conn_;
  std::unique_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  WatchHandler handler_;
  std::mutex mu_;
  bool closed_ = false;
  std::thread thread_;
};

Result<std::unique_ptr<Watcher>> Client::Watch(const Context& ctx, std::string_view key, bool prefix,
                                               int64_t startRevision, WatchHandler handler) {
  const bool auth = !cfg_.Username.empty() && !cfg_.Password.empty();
  pb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(std::string(key));
  if (prefix) create->set_range_end(PrefixRangeEnd(key));
  create->set_start_revision(startRevision);
  // The second attempt is reached only after a rejected token and a successful new login.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = active();
    if (!conn) return Fail(errs::New("etcd client is closed"));
    // The stream outlives this call, so only the token goes on it, not the call's deadline;
    // the confirmation is awaited within the deadline through the cancellation below.
    auto cc = std::make_unique<grpc::ClientContext>();
    {
      std::lock_guard lock(mu_);
      if (!token_.empty()) cc->AddMetadata("token", token_);
    }
    auto stream = conn->watch->Watch(cc.get());
    grpc::ClientContext* raw = cc.get();
    auto reg = ctx.OnCancel([raw] { raw->TryCancel(); });
    pb::WatchResponse resp;
    if (!stream->Write(req) || !stream->Read(&resp)) {
      grpc::Status s = stream->Finish();
      if (s.ok()) s = grpc::Status(grpc::StatusCode::UNAVAILABLE, "watch stream closed before confirmation");
      return Fail(statusError(s));
    }
    // From here the caller's context no longer governs the stream, and the raw pointer in the
    // callback is dropped before cc changes owner.
    reg.reset();
    if (resp.canceled() || !resp.created()) {
      const std::string& reason = resp.cancel_reason();
      stream->WritesDone();
      cc->TryCancel();
      stream->Finish();
      if (auth && attempt == 0 && reason.find("invalid auth token") != std::string::npos) {
        if (Error e = authenticate(ctx)) return Fail(e);
        continue;
      }
      if (!resp.canceled()) return Fail(errs::New("watch canceled: not created"));
      return Fail(canceledError(resp));
    }
    return std::unique_ptr<Watcher>(
        std::make_unique<WatcherImpl>(conn, std::move(cc), std::move(stream), std::move(handler)));
  }
  return Fail(errs::New("watch canceled: invalid auth token"));
}

Result<std::shared_ptr<Client>> NewConn(const Config& cfg) {
  auto wrap = [](const Error& e) { return Fail(errs::Errorf("创建etcd客户端错误: %w", e)); };
  if (cfg.Endpoints.empty()) return wrap(errs::New("etcdclient: no available endpoints"));
  // The constructor is private, so make_shared could not call it, while this friend function can.
  std::shared_ptr<Client> c(new Client(cfg));
  if (Error e = c->dial()) return wrap(e);
  if (!cfg.Username.empty() && !cfg.Password.empty()) {
    Context ctx;
    std::function<void()> cancel = [] {};
    // The login gets a full DialTimeout of its own, on top of the time spent dialling. With no
    // time-out set, the default context and the empty cancel stay in use.
    if (cfg.DialTimeout > 0) std::tie(ctx, cancel) = WithTimeout(ctx, std::chrono::seconds(cfg.DialTimeout));
    Error e = c->authenticate(ctx);
    cancel();
    if (e) {
      c->Close();
      return wrap(e);
    }
  }
  if (cfg.AutoSyncInterval.count() > 0) {
    // autoSync locks the mutex first, so it cannot proceed before syncThread_ has been assigned.
    // It gets a raw pointer because a shared one would keep the client alive; the destructor joins
    // the thread instead.
    std::lock_guard lock(c->mu_);
    c->syncThread_ = std::thread([raw = c.get()] { raw->autoSync(); });
  }
  return c;
}

}  // namespace relay::etcd
