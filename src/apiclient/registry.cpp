/*
 * Keeps an up-to-date map of a service's nodes from etcd. resync reads all entries under the
 * prefix, replaces nodes_ and opens a watch from the next revision, whose events onEvents applies.
 * When a watch ends, onEvents starts a thread on which resyncLoop repeats resync until it succeeds
 * or the destructor sets stopped_. The watcher's mu_ guards the nodes, the watch handle and both
 * flags, and is released during etcd calls and while a handle is dropped.
 */
#include "apiclient/registry.h"

#include <chrono>

#include "logger/logger.h"

namespace relay::apiclient {

namespace {

// "grpc://10.0.0.5:9000?isSecure=false" -> {"grpc", "10.0.0.5:9000"}
bool splitEndpoint(const std::string& url, std::string& scheme, std::string& address) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  // Without any of these characters find_first_of gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return false;
  address = rest;
  return true;
}

}  // namespace

std::optional<Node> ParseInstance(const std::string& service, const std::string& value) {
  ServiceInstance in;
  if (json::Unmarshal(value, in)) return std::nullopt;
  // The prefix has no closing slash, so reading "/microservices/user" also returns keys under
  // "/microservices/user-admin".
  if (in.Name != service) return std::nullopt;
  for (const std::string& ep : in.Endpoints) {
    std::string scheme, address;
    if (!splitEndpoint(ep, scheme, address) || scheme != "grpc") continue;
    return Node{scheme, address, in.ID, in.Name, in.Version, in.Metadata};
  }
  return std::nullopt;
}

// prefix_ is built from the member service_, not the moved-from parameter, and so relies on
// service_ being declared first.
ServiceWatcher::ServiceWatcher(std::string service, std::shared_ptr<etcd::Client> store)
    : service_(std::move(service)), prefix_(std::string(kRegistryRoot) + "/" + service_), store_(std::move(store)) {}

ServiceWatcher::~ServiceWatcher() {
  std::unique_ptr<etcd::Watcher> watch;
  {
    std::lock_guard lock(mu_);
    // Set first: from here onEvents starts no new thread, so the join below sees the last one.
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (resyncThread_.joinable()) resyncThread_.join();
  {
    std::lock_guard lock(mu_);
    // Taken only after the join, because a resync still running may store a new handle.
    watch = std::move(watch_);
  }
  // Dropped outside the lock: the handle waits for a running callback, which takes the lock.
  watch.reset();
}

Error ServiceWatcher::Start() { return resync(); }

Error ServiceWatcher::resync() {
  // Bounded: a caller opening a connection waits for this read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRegistryReadTimeout);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  auto snap = store_->Range(ctx, prefix_, true);
  if (!snap) return snap.error();
  std::map<std::string, Node> nodes;
  for (const auto& kv : snap->Kvs) {
    if (auto n = ParseInstance(service_, kv.Value)) nodes.emplace(kv.Key, std::move(*n));
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    // Replaced whole, so instances that vanished while no watch was running disappear too.
    nodes_ = std::move(nodes);
  }
  // Events after the read only: nothing is missed between the read and the watch.
  auto handle = store_->Watch(ctx, prefix_, true, snap->Revision + 1,
                              [this](const std::vector<etcd::Event>& ev, const Error& ended) { onEvents(ev, ended); });
  // The nodes just read stay in use; resyncLoop starts over with a fresh read.
  if (!handle) return handle.error();
  std::unique_ptr<etcd::Watcher> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(watch_);
    watch_ = std::move(*handle);
  }
  old.reset();
  return {};
}

void ServiceWatcher::onEvents(const std::vector<etcd::Event>& events, const Error& ended) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const auto& ev : events) {
    if (ev.type == etcd::Event::Type::Delete) {
      nodes_.erase(ev.kv.Key);
      continue;
    }
    if (auto n = ParseInstance(service_, ev.kv.Value)) {
      nodes_[ev.kv.Key] = std::move(*n);
    } else {
      // An entry changed so that it no longer describes a usable node counts as removed.
      nodes_.erase(ev.kv.Key);
    }
  }
  if (!ended || resyncing_) return;
  logger::Warnf("registry watch of %s ended, reading again: %s", service_, ended);
  // The watch cannot be replaced from inside its own callback: a thread of its own does that.
  resyncing_ = true;
  // A previous resync thread has finished its work (resyncing_ was false): joining is immediate.
  if (resyncThread_.joinable()) resyncThread_.join();
  resyncThread_ = std::thread([this] { resyncLoop(); });
}

void ServiceWatcher::resyncLoop() {
  while (true) {
    Error err = resync();
    std::unique_lock lock(mu_);
    if (!err || stopped_) {
      // Cleared under mu_ just before returning. onEvents joins this thread while holding mu_, so
      // nothing after this point may take the lock again.
      resyncing_ = false;
      return;
    }
    logger::Warnf("registry read of %s failed: %s", service_, err);
    // Gives up the lock while waiting a second between tries; the destructor's notify ends the
    // wait early.
    if (stopCv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
      resyncing_ = false;
      return;
    }
  }
}

// Copies under the lock, so a call works on one steady list while events change nodes_.
std::vector<Node> ServiceWatcher::Nodes() const {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  out.reserve(nodes_.size());
  for (const auto& [k, n] : nodes_) out.push_back(n);
  return out;
}

Result<std::shared_ptr<ServiceWatcher>> Registry::Watch(const std::string& service) {
  // Held through Start, so two first callers cannot create two watchers for one service; other
  // callers wait meanwhile.
  std::lock_guard lock(mu_);
  if (auto it = watchers_.find(service); it != watchers_.end()) return it->second;
  auto w = std::make_shared<ServiceWatcher>(service, store_);
  if (Error err = w->Start()) return Fail(err);
  // Stored only once started: after a failure the next call tries again.
  watchers_.emplace(service, w);
  return w;
}

}  // namespace relay::apiclient
