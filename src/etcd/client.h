// An etcd v3 client over etcd's gRPC API: range reads, puts and deletes, watches, and the
// member list, with user-and-password authentication.
//
// NewConn blocks until one endpoint is connected or the dial time-out has passed. Every call
// carries the authentication token (metadata "token"); when etcd reports the token invalid
// (simple tokens expire when idle), the client authenticates again and retries the call once.
// When the active endpoint is unavailable, a call tries the other known endpoints in turn.
//
// All operations are safe from any thread. Calls are bounded by the deadline of the call
// context they are given and are cancelled with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "etcd/config.h"

namespace relay::etcd {

// A failed etcd call: the gRPC status code and etcd's message as the text.
class StatusError : public ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string text() const override { return message_; }
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
};

struct RangeResult {
  int64_t Revision = 0;       // the store's revision when the range was read
  std::vector<KeyValue> Kvs;  // ascending key order
};

struct Event {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a delete only the key and its revision
};

// Receives the events of one watch response, in revision order, on the watch's own thread.
// A watch that ends (cancelled by etcd, the stream failed) calls it once more with no events
// and the error; a watch closed through Watcher::Close ends without that call.
using WatchHandler = std::function<void(const std::vector<Event>& events, const Error& err)>;

// A running watch. Close (or destruction) stops it and waits for its thread.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Close() = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads `key`, or with `prefix` every key that begins with it (the empty key with `prefix`
  // reads the whole store), in ascending key order.
  Result<RangeResult> Range(const Context& ctx, std::string_view key, bool prefix);
  // Writes one key; returns the store's new revision.
  Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value);
  // Deletes `key` (or every key with the prefix); returns how many were deleted.
  Result<int64_t> Delete(const Context& ctx, std::string_view key, bool prefix);
  // Client URLs of the cluster's members.
  Result<std::vector<std::string>> MemberList(const Context& ctx);

  // Watches `key` (or the prefix) from `startRevision` (0: from now on). Returns once etcd has
  // confirmed the watch, or with the reason it refused it.
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, std::string_view key, bool prefix, int64_t startRevision,
                                         WatchHandler handler);

  // The endpoints the client knows (refreshed by the auto-sync).
  std::vector<std::string> Endpoints() const;

  // Stops the auto-sync and drops the connections; calls made afterwards fail. Watches already
  // running keep their connection until their Watcher is closed. Idempotent.
  Error Close();

 private:
  friend Result<std::shared_ptr<Client>> NewConn(const Config& cfg);
  struct Conn;
  class WatcherImpl;

  explicit Client(Config cfg);
  static std::shared_ptr<Conn> makeConn(const std::string& endpoint);
  Error dial();
  Error authenticate(const Context& ctx);
  void prepare(grpc::ClientContext& cc, const Context& ctx) const;
  // Runs `call` on the active connection, authenticating again or failing over as needed.
  template <class Fn>
  grpc::Status invoke(const Context& ctx, Fn&& call);
  std::shared_ptr<Conn> active() const;
  void autoSync();

  Config cfg_;
  mutable std::mutex mu_;
  std::vector<std::string> endpoints_;  // as configured, then as the member list gives them
  std::vector<std::shared_ptr<Conn>> conns_;
  std::size_t active_ = 0;
  std::string token_;
  bool closed_ = false;
  std::condition_variable stopSync_;
  std::thread syncThread_;
};

// Opens a client with the settings. Fails with "创建etcd客户端错误: %w" around etcd's error:
// no endpoints, no connection within the dial time-out (naming the endpoints tried), or
// authentication refused. The caller owns the client and closes it.
Result<std::shared_ptr<Client>> NewConn(const Config& cfg);

// The first key after every key that begins with `prefix` (etcd's range end for a prefix).
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace relay::etcd
