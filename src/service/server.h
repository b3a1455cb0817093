// The IEC 104 server service: what the application frame starts with a configuration document.
//
// `Start` decodes the document, opens the TCP listener, replaces point tables and live value
// cache, subscribes the project's live data on the queue and starts accepting masters; every
// accepted connection becomes a session (`Client`). All network work runs on the service's own
// io_context; platform calls are handed to a small pool of their own so that a slow platform
// never holds up an io thread.
//
// The service is a thin adapter over its parts: the acceptor (listener and its policies), the
// session registry (open sessions, their count and the fan-out of changes), the live feed (the
// queue subscription and its connection events) and the generation that each start publishes
// whole (tables, cache, their binding, the point index, the link settings and the project).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "base/context.h"
#include "base/diagnostics.h"
#include "base/error.h"
#include "data_relay/contract.h"
#include "entity/point_tables.h"
#include "models/live_cache.h"
#include "mq/mq.h"
#include "service/acceptor.h"
#include "service/allow_list.h"
#include "service/command_access.h"
#include "service/capture.h"
#include "service/generation.h"
#include "service/live_feed.h"
#include "service/point_values.h"
#include "service/redundancy.h"
#include "service/selections.h"
#include "service/session_registry.h"
#include "service/station_options.h"
#include "service/stream.h"

namespace relay::service {

// Raised by Start when the TCP listener cannot be opened; what() is the listen error's text.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  uint16_t ListenPort() const { return acceptor_->Port(); }
  // Sessions open now.
  std::size_t SessionCount();
  // What the current point tables and live value cache hold.
  entity::TableSize PointTableSize();
  models::CacheSize LiveCacheSize();

  // What the status page shows of the service:
  // - "sessions": per open session its address, profile, redundancy group (none yet), state
  //   ("started"/"stopped": data transfer), window use (standard profile), events queued and
  //   dropped, frames in and out, and since when it is connected;
  // - "commonAddresses": per common address of the current tables its monitored points and
  //   commands, how many points have a value (and how many of those are not topical), and the
  //   age in seconds of the newest and the oldest value by the values' own times;
  // - "queue": the live data subscription's state, since when, messages handled and the last;
  // - "redundancyGroups" (only when groups are configured): per group the active connection,
  //   the connections, events queued, sent again and dropped, and switchovers.
  std::vector<diag::Table> StatusTables();

  // With TLS: reads the certificate, key and authorities of iec104.tls again (the process's
  // SIGHUP). Handshakes from then on use them; handshakes in progress and established sessions
  // keep what they began with. Files that do not make a usable context (unreadable, not PEM, a
  // key of another certificate, a key others may read) are refused: the error is logged
  // ("TLS证书重新加载失败, 继续使用原证书: %v") and returned, and the current ones stay. A new
  // certificate is logged with its end of validity and checked as below. Without TLS nothing
  // happens.
  Error ReloadTls();
  // The frame capture (log.capture): switched on or off at run time (SIGUSR2, the diagnostics
  // endpoint). An error (also logged) when no capture folder is configured or it cannot be made.
  Error SetCapture(bool on);
  void ToggleCapture();
  bool CaptureOn() const;
  // When the station's current certificate expires; none without TLS.
  std::optional<std::chrono::system_clock::time_point> CertificateNotAfter() const;

  // Within this time of its end of validity the station's certificate is warned about (at start,
  // on every reload and once a day): "TLS证书即将过期: 证书=%s, 到期=%s, 剩余天数=%d"; once it has
  // expired, "TLS证书已过期: 证书=%s, 到期=%s" at error level.
  static constexpr auto kCertificateWarning = std::chrono::hours(24 * 30);

 private:
  // Logs the warning above when the current certificate is due.
  void checkCertificate() const;
  void scheduleCertificateCheck();

  std::shared_ptr<const Generation> current() const {
    std::lock_guard g(currentLock_);
    return current_;
  }
  void publish(std::shared_ptr<const Generation> gen) {
    std::lock_guard g(currentLock_);
    current_ = std::move(gen);
  }
  // Makes a session of an accepted connection with the current generation and runs it.
  void openSession(const Context& ctx, Stream conn, const asio::ip::tcp::endpoint& peer);

  const ServerOptions opts_;
  SessionRegistry sessions_;
  // A mutex rather than std::atomic<std::shared_ptr>: held for a pointer copy only, and seen by
  // the thread sanitizer, which libstdc++'s lock bit inside the atomic pointer is not.
  mutable std::mutex currentLock_;
  std::shared_ptr<const Generation> current_;
  // The redundancy groups: made with the service, fed by the live feed whether or not a
  // connection of theirs is open.
  std::shared_ptr<RedundancyGroups> groups_;
  LiveFeed feed_;
  std::mutex startLock_;  // serialises Start; guards the two flags below
  bool callbackRegistered_ = false;
  bool subscribed_ = false;  // a start's subscription succeeded
  // Starts that took effect, and the document of the last one: what the end of initialisation
  // of the next start says.
  uint64_t starts_ = 0;
  std::string lastDocument_;
  // Failed latest-data queries of every session, logged once per burst.
  std::shared_ptr<QueryFailures> queryFailures_ = std::make_shared<QueryFailures>();
  // Select-before-operate across the sessions of every start, and who may command.
  std::shared_ptr<Selections> selections_ = std::make_shared<Selections>(opts_.selectTimeout);
  std::shared_ptr<const CommandAllow> commandAllow_;

  // Declared last: destroyed first, after the destructor has joined their threads.
  // One io_context per further io thread. A session lives on one context, run by one thread, so
  // that a change handed to it wakes that thread alone (threads sharing one context hand the
  // wake-up on to each other); sessions are spread over all contexts in turn. They go after the
  // listener's context: a pending accept there holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> moreIo_;
  asio::io_context io_;
  std::unique_ptr<Acceptor> acceptor_;  // goes before the io_context its listener is opened on
  std::shared_ptr<asio::thread_pool> platformPool_;
  std::vector<std::thread> ioThreads_;
  // Keep every io_context running while idle; released first on destruction.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex tlsLock_;  // one reload at a time
  // Shared with the sessions, which record into it; its writer stops when the last holder goes.
  std::shared_ptr<FrameCapture> capture_ = std::make_shared<FrameCapture>(opts_.capture);
  asio::steady_timer certificateCheck_{io_};  // the daily look at the certificate's validity
};

// A service with empty point tables, an empty live value cache and no listener.
std::shared_ptr<DriverIEC104Server> NewDriverIEC104Server(ServerOptions opts = {});

}  // namespace relay::service
