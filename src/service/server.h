// The IEC 104 server service: what the application frame starts with a configuration document.
//
// `Start` decodes the document, opens the TCP listener, replaces point tables and live value
// cache, subscribes the project's live data on the queue and starts accepting masters; every
// accepted connection becomes a session (`Client`). All network work runs on the service's own
// io_context; platform calls are handed to a small pool of their own so that a slow platform
// never holds up an io thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/ssl/context.hpp>

#include "apiclient/api.h"
#include "base/context.h"
#include "base/error.h"
#include "data_relay/contract.h"
#include "entity/point_index.h"
#include "entity/point_tables.h"
#include "models/live_cache.h"
#include "mq/mq.h"
#include "service/bound_points.h"
#include "service/link_layer.h"
#include "service/spontaneous.h"
#include "service/stream.h"

namespace relay::metrics {
enum class Refusal : uint8_t;
}  // namespace relay::metrics

namespace relay::service {

class Client;

// Raised by Start when the TCP listener cannot be opened; what() is the listen error's text.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  // A session ends when no frame header arrives (or a frame cannot be written) for this long
  // after the last received header. Only tests shorten it.
  std::chrono::steady_clock::duration contextTimeout = std::chrono::seconds(30);
  // Threads running the io_context, and threads carrying blocking platform calls.
  int ioThreads = 2;
  int platformThreads = 4;
  // Socket send buffer of accepted connections in octets; 0 keeps the system's. Tests shrink it
  // to make a master that stops reading fill the send path quickly.
  int sendBuffer = 0;
  // The longest a double command waits for the platform before it is refused.
  std::chrono::steady_clock::duration commandTimeout = std::chrono::seconds(10);
  // Exchange and queue of the live-data subscription, for a RabbitMQ transport (which reads
  // them from the call context as "exchange" and "queue"); empty ones are not passed.
  std::string exchange;
  std::string queue;
  // Sessions open at once; a connection beyond them is closed as soon as it is accepted.
  std::size_t maxConnections = 10000;
  // Masters that may connect: addresses or CIDR ranges ("10.0.0.0/8", "::1", "fd00::/8"); empty
  // lets every address in. IPv4 entries also match IPv4-mapped IPv6 peers.
  std::vector<std::string> allow;
  // Local address the listener binds to; empty binds every interface.
  std::string listenAddress;
  // Pause before accepting again after the process ran out of descriptors or buffers.
  std::chrono::steady_clock::duration acceptBackoff = std::chrono::milliseconds(100);
  // The link of every session. A service document's "profile" overrides `link.profile` for the
  // sessions accepted after its start.
  LinkSettings link;
  // Masters speak TLS when set (NewTlsContext): each accepted connection completes the
  // handshake, within contextTimeout, before it becomes a session. The allow list and the
  // session limit apply before the handshake; connections in their handshake count as sessions
  // against maxConnections.
  std::shared_ptr<asio::ssl::context> tls;
};

// One entry of an allow list: a network and its prefix length.
struct AllowedNetwork {
  asio::ip::address network;
  unsigned prefix = 0;
};
// Parses an allow list; an entry that is neither an address nor a CIDR range is an error that
// names it.
Result<std::vector<AllowedNetwork>> ParseAllowList(const std::vector<std::string>& entries);
// Whether `peer` is in one of `allowed` (an empty list allows everyone).
bool Allowed(const std::vector<AllowedNetwork>& allowed, const asio::ip::address& peer);

class DriverIEC104Server : public data_relay::DataRelay,
                           public mq::Callback,
                           public std::enable_shared_from_this<DriverIEC104Server> {
 public:
  explicit DriverIEC104Server(ServerOptions opts = {});
  // Stops the io threads and the platform pool; open sessions are dropped without a log.
  ~DriverIEC104Server() override;

  // Always no data and the error "未实现".
  Result<std::string> HttpProxy(const Context& ctx, data_relay::App& app, const std::string& type,
                                const data_relay::Header& header, const std::string& body) override;
  // (Re)starts the service with `data`. Concurrent calls run one after another. A document that
  // does not decode returns the decoder's error and changes nothing; a listen failure throws
  // ListenError and leaves the service without a listener; a failing subscription returns the
  // queue's error with the new listener open, empty tables and no acceptor.
  Error Start(const Context& ctx, data_relay::App& app, const std::string& data) override;
  // Starts the acceptor on the current listener; returns at once.
  Error ReadRun(const Context& ctx, data_relay::App& app);
  // Subscribes data/<project>/# on the application's queue; messages go into the cache that is
  // current when each one is handled. Start subscribes once for the service's life (later starts
  // keep that subscription, which feeds whatever cache is current); Connect subscribes again
  // after the transport has lost it.
  Error ReceiveData();
  // Queue callbacks: after a reconnection the live data is subscribed again; after a lost
  // connection every cached value is marked not topical (and, in the standard profile, sent so).
  Error Connect(mq::MQ& mq) override;
  Error Lost(mq::MQ& mq) override;

  // Closes every open session: each logs "断开服务器连接，程序关闭" and closes its connection.
  // Returns once all have closed (or after a few seconds). For the process's stop signal.
  void CloseSessions();

  // The port the current listener is bound to (0 before the first successful listen).
  uint16_t ListenPort() const { return listenPort_.load(); }
  // Sessions open now.
  std::size_t SessionCount();
  // What the current point tables and live value cache hold.
  entity::TableSize PointTableSize();
  models::CacheSize LiveCacheSize();

 private:
  struct Listener {
    explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), backoff(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer backoff;  // the pause after running out of descriptors
  };
  // Logs the first of a run of like events and counts the rest, so that a flood writes one line
  // per burst instead of one per connection. A burst ends after a quiet second.
  struct BurstLog {
    std::chrono::steady_clock::time_point last{};
    uint64_t suppressed = 0;
    // True when this event starts a new burst (and should be logged).
    bool first();
  };
  // What a session or a queue message takes from the service, read as one.
  struct Current {
    std::shared_ptr<apiclient::API> api;
    std::shared_ptr<entity::RTUCacheData> rtuCacheData;
    std::shared_ptr<models::ProjectCacheData> projectCacheData;
    // Set in the standard profile only: the points behind each live value.
    std::shared_ptr<const entity::PointIndex> pointIndex;
  };

  Current current();
  Result<std::shared_ptr<Listener>> listen(int64_t port);
  void closeListener(const std::shared_ptr<Listener>& l);
  // Runs on the io threads, which the destructor joins before anything else goes: the raw
  // service pointer stays valid for as long as the loop runs, and holding no strong reference
  // keeps the destructor off the io threads.
  static asio::awaitable<void> acceptLoop(DriverIEC104Server* self, std::shared_ptr<Listener> l, Context ctx,
                                          std::string projectID);
  void accepted(const Context& ctx, const std::string& projectID, asio::ip::tcp::socket conn,
                const asio::ip::tcp::endpoint& peer);
  // The TLS handshake of an accepted connection, bounded by the session deadline; a connection
  // that fails it is refused, one that completes it becomes a session. Runs on the io threads
  // like the accept loop, hence the raw service pointer.
  static asio::awaitable<void> handshake(DriverIEC104Server* self, Context ctx, std::string projectID,
                                         asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);
  void openSession(const Context& ctx, const std::string& projectID, Stream conn,
                   const asio::ip::tcp::endpoint& peer);
  // Why a connection from `peer` is refused; none when it may open a session.
  std::optional<metrics::Refusal> refusal(const asio::ip::tcp::endpoint& peer);
  // Out of descriptors: closes the spare descriptor, takes one waiting connection off the queue
  // and closes it (so the master sees a close instead of hanging), and takes the spare again.
  void shedOne(Listener& l);
  // Maps changed cache values to the configured points behind them and offers the events to
  // every open session. Any thread; holds no cache lock, and only posts to the sessions.
  void fanOut(const entity::PointIndex& index, const std::vector<models::GeneralTagInfo>& changed,
              int64_t arrivalMillis);

  ServerOptions opts_;
  std::vector<AllowedNetwork> allowed_;
  // Held in reserve so that a connection can still be accepted and closed when none is left.
  int spareFd_ = -1;
  BurstLog acceptFailures_, refusedConnections_;  // touched only on the listener's strand
  std::mutex startLock_;  // serialises Start

  std::mutex lock_;  // guards the members below
  data_relay::App* app = nullptr;  // the application object lives as long as the process
  std::shared_ptr<apiclient::API> api;
  std::shared_ptr<entity::RTUCacheData> rtuCacheData;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<models::ProjectCacheData> projectCacheData;
  // The points behind each live value, for the current tables; null in the compatible profile,
  // which sends no change by itself.
  std::shared_ptr<const entity::PointIndex> pointIndex_;
  // The current tables bound to the current cache, shared by the sessions.
  std::shared_ptr<BoundPoints> boundPoints_;
  bool callbackRegistered_ = false;
  bool subscribed_ = false;  // a start's subscription succeeded
  std::map<Client*, std::weak_ptr<Client>> sessions_;
  LinkSettings link_;  // opts_.link with the current document's profile
  std::size_t handshakes_ = 0;  // connections in their TLS handshake
  BurstLog tlsRefusals_;
  std::atomic<uint16_t> listenPort_{0};

  // Declared last: destroyed first, after the destructor has joined their threads.
  asio::io_context io_;
  std::shared_ptr<asio::thread_pool> platformPool_;
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

// A service with empty point tables, an empty live value cache and no listener.
std::shared_ptr<DriverIEC104Server> NewDriverIEC104Server(ServerOptions opts = {});

}  // namespace relay::service
