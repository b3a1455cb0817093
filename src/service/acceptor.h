// The listener of the IEC 104 port and its policies, applied before a connection becomes a
// session: the allow list, the connection limit and, with TLS, the handshake bounded by a
// deadline and a limit of its own. When the process runs out of descriptors it sheds one waiting connection on a spare
// descriptor and pauses, instead of spinning or going deaf. Refusals and accept failures are
// logged once per burst and counted in the metrics.
//
// One listener is current at a time; every start of the service closes it and opens the next.
// Its accept loop runs on the listener's strand until the listener is closed; each accepted (and,
// with TLS, handshaken) connection goes to the handler given to Run, with the master's address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/context.h"
#include "base/error.h"
#include "service/burst_log.h"
#include "service/allow_list.h"
#include "service/stream.h"

namespace relay::metrics {
enum class Refusal : uint8_t;
}  // namespace relay::metrics

namespace relay::service {

struct AcceptorSettings {
  // Local address to bind; empty binds every interface (IPv6 with IPv4 mapped where the host
  // has IPv6, IPv4 alone otherwise).
  std::string listenAddress;
  // Send buffer of accepted connections in octets; 0 keeps the system's.
  int sendBuffer = 0;
  std::vector<AllowedNetwork> allowed;
  // Sessions at once; one beyond is closed at accept (and, with TLS, after its handshake).
  std::size_t maxConnections = 0;
  // The sessions open now, for the limit.
  std::function<std::size_t()> openSessions;
  // Pause before accepting again after the process ran out of descriptors or buffers.
  std::chrono::steady_clock::duration acceptBackoff{};
  // The io_contexts accepted connections are spread over, in turn; none puts them on the
  // listener's own.
  std::vector<asio::io_context*> sessionContexts;
  // TLS when set: the handshake must complete within handshakeTimeout; at most maxHandshakes
  // are in progress at once, and one beyond is closed at accept.
  std::shared_ptr<asio::ssl::context> tls;
  std::chrono::steady_clock::duration handshakeTimeout{};
  std::size_t maxHandshakes = 1;
};

class Acceptor {
 public:
  // Receives an accepted connection (with TLS, once its handshake is done) on an io thread.
  using Handler = std::function<void(Stream conn, const asio::ip::tcp::endpoint& peer)>;

  Acceptor(asio::io_context& io, AcceptorSettings settings);
  // Call once the io threads have stopped: the listener goes before the io_context.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Closes the current listener on its strand and waits (a few seconds at most), so that no
  // accept of it completes afterwards; its loop logs "接收客户端TCP连接. 连接失败" and ends.
  void Close();
  // Listens on `port` at the configured address as the current listener. The error is the
  // listen error ("listen tcp :2404: bind: Address already in use"); there is then no current
  // listener.
  Error Open(int64_t port);
  // The port of the last listener opened (0 before the first).
  uint16_t Port() const { return port_.load(); }
  // Starts the accept loop of the current listener, if there is one; returns at once. Logs go
  // through `ctx`.
  void Run(const Context& ctx, Handler onAccepted);
  // With TLS: the context that handshakes from now on use; those in progress and the sessions
  // already established keep the one they began with. Ignored without TLS.
  void SetTls(std::shared_ptr<asio::ssl::context> tls);
  // The context new handshakes use (null without TLS).
  std::shared_ptr<asio::ssl::context> Tls() const;

 private:
  struct Listener {
    explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), backoff(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer backoff;  // the pause after running out of descriptors
  };

  Result<std::shared_ptr<Listener>> listen(int64_t port);
  // Runs on the io threads, which are joined before the acceptor goes: `self` stays valid for
  // as long as the loop runs.
  static asio::awaitable<void> acceptLoop(Acceptor* self, std::shared_ptr<Listener> l, Context ctx, Handler onAccepted);
  void accepted(const Context& ctx, const Handler& onAccepted, asio::ip::tcp::socket conn,
                const asio::ip::tcp::endpoint& peer);
  // The TLS handshake of an accepted connection, bounded by the deadline; a connection that
  // fails it is refused, one that completes it goes to the handler unless the sessions are at
  // their limit by then.
  static asio::awaitable<void> handshake(Acceptor* self, Context ctx, Handler onAccepted, asio::ip::tcp::socket conn,
                                         asio::ip::tcp::endpoint peer);
  // Why a connection from `peer` is refused; none when it may open a session (with TLS: start
  // its handshake).
  std::optional<metrics::Refusal> refusal(const asio::ip::tcp::endpoint& peer) const;
  // Closes a refused connection, counts it and logs the first of a burst.
  void refuse(const Context& ctx, asio::ip::tcp::socket& conn, const asio::ip::tcp::endpoint& peer,
              metrics::Refusal why);
  // Out of descriptors: closes the spare descriptor, takes one waiting connection off the queue
  // and closes it (so the master sees a close instead of hanging), and takes the spare again.
  void shedOne(Listener& l);

  asio::io_context& io_;
  const AcceptorSettings settings_;
  std::mutex lock_;  // guards current_
  std::shared_ptr<Listener> current_;
  std::atomic<uint16_t> port_{0};
  std::atomic<std::size_t> handshakes_{0};   // connections in their TLS handshake
  std::atomic<std::size_t> nextContext_{0};  // the context of the next accepted connection
  mutable std::mutex tlsLock_;               // guards tls_
  std::shared_ptr<asio::ssl::context> tls_;  // what new handshakes use; set when settings_.tls is
  // Held in reserve so that a connection can still be accepted and closed when none is left.
  // Touched only on the strand of the listener that runs.
  int spareFd_ = -1;
  BurstLog acceptFailures_;  // on the running listener's strand
  std::mutex refusalLock_;   // guards the two below, written from the listener's and the handshakes' strands
  BurstLog refusedConnections_, tlsRefusals_;
};

}  // namespace relay::service
