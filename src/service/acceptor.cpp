/*
 * Listens on a TCP port and hands each admitted connection, plain or after a TLS handshake, to a
 * callback as a Stream. Open binds the listener, Run starts the accept loop on the listener's
 * strand, and Close ends that loop by closing the listener there. An accepted connection passes
 * the address and count limits first; with TLS it then shakes hands in a coroutine of its own, so
 * a slow client does not hold up accepting. Separate locks guard the current listener, the
 * replaceable TLS context and the decisions on logging refusals.
 */
#include "service/acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/tls.h"

namespace relay::service {

namespace {
// Limits how long Close blocks when no thread is free to run the strand.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Errors that mean the process or the system is out of a resource: accepting again at once
// would fail the same way and spin.
bool outOfResources(const asio::error_code& ec) {
  const int v = ec.value();
  // The category is compared too, because the same number can mean something else in another
  // category.
  return ec.category() == asio::system_category() && (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Holds a descriptor in reserve, which shedOne gives up when the process has none left.
int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
}  // namespace

Acceptor::Acceptor(asio::io_context& io, AcceptorSettings settings)
    : io_(io), settings_(std::move(settings)), tls_(settings_.tls), spareFd_(openSpare()) {}

Acceptor::~Acceptor() {
  {
    std::lock_guard g(lock_);
    current_.reset();
  }
  if (spareFd_ >= 0) ::close(spareFd_);
}

// Port 0 is accepted: the system then picks a free port, which Open reads back.
Result<std::shared_ptr<Acceptor::Listener>> Acceptor::listen(int64_t port) {
  if (port < 0 || port > 65535) return Fail(errs::New(Format("listen tcp: address %d: invalid port", port)));
  auto l = std::make_shared<Listener>(io_);
  asio::error_code ec;
  asio::ip::tcp::endpoint ep;
  std::string where = Format(":%d", port);
  if (!settings_.listenAddress.empty()) {
    auto addr = asio::ip::make_address(settings_.listenAddress, ec);
    if (ec) return Fail(errs::New(Format("listen tcp %s:%d: invalid address", settings_.listenAddress, port)));
    ep = asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
    where = EndpointText(ep);
    l->acceptor.open(ep.protocol(), ec);
  } else {
    // With no address set, one IPv6 socket serves IPv4 as well, once v6_only is off; that option
    // must be set before bind. If either step fails, an IPv4 socket takes its place.
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<uint16_t>(port));
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      asio::error_code ignored;
      l->acceptor.close(ignored);
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<uint16_t>(port));
      ec.clear();
      l->acceptor.open(ep.protocol(), ec);
    }
  }
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) l->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && settings_.sendBuffer > 0) {
    l->acceptor.set_option(asio::socket_base::send_buffer_size(settings_.sendBuffer), ec);  // inherited on accept
  }
  if (!ec) l->acceptor.bind(ep, ec);
  if (ec) return Fail(errs::New(Format("listen tcp %s: bind: %s", where, ec.message())));
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(errs::New(Format("listen tcp %s: listen: %s", where, ec.message())));
  return l;
}

void Acceptor::Close() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard g(lock_);
    // Moving the listener out makes a second Close return at once, and the lock is not held during
    // the wait.
    l = std::move(current_);
  }
  if (!l) return;
  // The acceptor belongs to its strand: close it there and wait.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  // The handler shares ownership of the listener and the promise, as it may run after the wait
  // below has given up.
  asio::post(l->strand, [l, closed] {
    asio::error_code ignored;
    l->acceptor.close(ignored);
    closed->set_value();
  });
  done.wait_for(kCloseWait);
}

Error Acceptor::Open(int64_t port) {
  auto opened = listen(port);
  if (!opened) return opened.error();
  // Asks the socket rather than using the argument, which may be 0.
  port_ = (*opened)->acceptor.local_endpoint().port();
  std::lock_guard g(lock_);
  current_ = std::move(*opened);
  return {};
}

void Acceptor::Run(const Context& ctx, Handler onAccepted) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard g(lock_);
    l = current_;
  }
  if (!l) return;
  // The loop keeps the listener alive itself but holds this object by plain pointer, so the
  // Acceptor must outlive the loop and its handshakes.
  asio::co_spawn(l->strand, acceptLoop(this, l, ctx, std::move(onAccepted)), asio::detached);
}

asio::awaitable<void> Acceptor::acceptLoop(Acceptor* self, std::shared_ptr<Listener> l, Context ctx,
                                           Handler onAccepted) {
  // No accept error ends the loop: only closing the listener does, so that a listener that runs
  // out of descriptors serves again once a flood is gone.
  while (l->acceptor.is_open()) {
    asio::ip::tcp::endpoint peer;
    asio::io_context* io = &self->io_;
    if (const auto& contexts = self->settings_.sessionContexts; !contexts.empty()) {
      // Spreads connections in turn: with 3 contexts, counter values 3, 4, 5 give contexts 0, 1,
      // 2.
      io = contexts[self->nextContext_++ % contexts.size()];
    }
    // Each connection gets a strand of its own on the chosen context, so its handlers do not run
    // concurrently. as_tuple returns the error as a value instead of throwing.
    auto [ec, conn] = co_await l->acceptor.async_accept(asio::any_io_executor(asio::make_strand(*io)), peer,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      self->accepted(ctx, onAccepted, std::move(conn), peer);
      continue;
    }
    const bool closed = ec == asio::error::operation_aborted || !l->acceptor.is_open();
    if (!closed) metrics::SessionRefused(metrics::Refusal::AcceptFailed);
    // A close is logged whatever the failure limiter says, and does not use up its turn.
    if (closed || self->acceptFailures_.first()) {
      Error err = errs::New(ec.message());
      logger::WithContext(logger::NewErrorContext(ctx, err))
          .WithField("error", err.text())
          .Warnf("接收客户端TCP连接. 连接失败");
    }
    if (closed) co_return;
    // Other errors concern a single attempt, so the loop accepts again without a pause.
    if (outOfResources(ec)) {
      self->shedOne(*l);
      l->backoff.expires_after(self->settings_.acceptBackoff);
      co_await l->backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

void Acceptor::shedOne(Listener& l) {
  // An earlier reopening failed, so there is nothing to give up; this round only tries to regain
  // the reserve.
  if (spareFd_ < 0) {
    spareFd_ = openSpare();
    return;
  }
  ::close(spareFd_);
  // Takes one waiting client with the descriptor just freed and closes it, so that it is dropped
  // rather than left in the backlog. The accept can still fail if something else took the
  // descriptor first.
  const int fd = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spareFd_ = openSpare();
}

std::optional<metrics::Refusal> Acceptor::refusal(const asio::ip::tcp::endpoint& peer) const {
  if (!Allowed(settings_.allowed, peer.address())) return metrics::Refusal::NotAllowed;
  if (settings_.openSessions() >= settings_.maxConnections) return metrics::Refusal::TooMany;
  // Counts handshakes in progress, which are not open sessions yet.
  if (settings_.tls && handshakes_.load() >= settings_.maxHandshakes) return metrics::Refusal::TooManyHandshakes;
  return std::nullopt;
}

void Acceptor::refuse(const Context& ctx, asio::ip::tcp::socket& conn, const asio::ip::tcp::endpoint& peer,
                      metrics::Refusal why) {
  asio::error_code ignored;
  conn.close(ignored);
  metrics::SessionRefused(why);
  bool log = false;
  {
    // Needed because refusals come from the accept loop and from handshakes on other strands.
    std::lock_guard g(refusalLock_);
    log = refusedConnections_.first();
  }
  if (!log) return;
  const char* text = why == metrics::Refusal::NotAllowed          ? "地址不在允许列表"
                     : why == metrics::Refusal::TooManyHandshakes ? "TLS握手数已达上限"
                                                                  : "连接数已达上限";
  logger::WithContext(ctx).Warnf("拒绝客户端TCP连接: 地址=%s. %s", EndpointText(peer), text);
}

void Acceptor::accepted(const Context& ctx, const Handler& onAccepted, asio::ip::tcp::socket conn,
                        const asio::ip::tcp::endpoint& peer) {
  if (auto why = refusal(peer)) {
    refuse(ctx, conn, peer, *why);
    return;
  }
  if (settings_.tls) {
    // Counted before the coroutine starts, so the limit check for the next connection already
    // includes this one.
    ++handshakes_;
    auto ex = conn.get_executor();
    asio::co_spawn(ex, handshake(this, ctx, onAccepted, std::move(conn), peer), asio::detached);
    return;
  }
  onAccepted(Stream(std::move(conn)), peer);
}

asio::awaitable<void> Acceptor::handshake(Acceptor* self, Context ctx, Handler onAccepted, asio::ip::tcp::socket conn,
                                          asio::ip::tcp::endpoint peer) {
  // Shared with the deadline's handler, which may already be queued when the handshake ends.
  struct State {
    // Members are initialised in declaration order: deadline reads the executor before s is moved
    // away, and context must be set before tls uses it.
    State(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> c)
        : deadline(s.get_executor()), context(std::move(c)), tls(std::make_unique<TlsStream>(std::move(s), *context)) {}
    asio::steady_timer deadline;
    std::shared_ptr<asio::ssl::context> context;  // the one this connection began with, kept for its life
    std::unique_ptr<TlsStream> tls;
    bool done = false, timedOut = false;
  };
  auto st = std::make_shared<State>(std::move(conn), self->Tls());
  st->deadline.expires_after(self->settings_.handshakeTimeout);
  st->deadline.async_wait([st](const asio::error_code& ec) {
    // ec is set when the timer was cancelled; done covers a timer that had already expired with
    // its handler queued. The timer and the coroutine share the connection's strand, so these
    // flags need no lock.
    if (ec || st->done) return;
    st->timedOut = true;
    asio::error_code ignored;
    // Cancelling the socket makes the pending handshake complete with an error, which resumes the
    // coroutine.
    st->tls->lowest_layer().cancel(ignored);
  });
  auto [ec] = co_await st->tls->async_handshake(asio::ssl::stream_base::server,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  // Must be set before tls is moved out below, or a late deadline handler would use a null
  // pointer.
  st->done = true;
  st->deadline.cancel();
  // Matches the increment in accepted, ahead of the branches so that refusals release their place
  // too.
  --self->handshakes_;
  if (ec || st->timedOut) {
    const std::string reason =
        st->timedOut ? "握手超时" : TlsFailureReason(ec, SSL_get_verify_result(st->tls->native_handle()));
    asio::error_code ignored;
    st->tls->lowest_layer().close(ignored);
    metrics::SessionRefused(metrics::Refusal::Tls);
    bool log = false;
    {
      std::lock_guard g(self->refusalLock_);
      log = self->tlsRefusals_.first();
    }
    if (log) logger::WithContext(ctx).Warnf("拒绝客户端TLS连接: 地址=%s. %s", EndpointText(peer), reason);
    co_return;
  }
  if (self->settings_.openSessions() >= self->settings_.maxConnections) {
    // The sessions filled up while the handshake ran.
    self->refuse(ctx, st->tls->next_layer(), peer, metrics::Refusal::TooMany);
    co_return;
  }
  logger::WithContext(ctx).Debugf("TLS握手完成: 地址=%s, 协议=%s, 密码套件=%s", EndpointText(peer),
                                  SSL_get_version(st->tls->native_handle()),
                                  SSL_get_cipher_name(st->tls->native_handle()));
  // The context travels with the stream, so it outlives a later SetTls.
  onAccepted(Stream(std::move(st->tls), std::move(st->context)), peer);
}

void Acceptor::SetTls(std::shared_ptr<asio::ssl::context> tls) {
  // Whether TLS is used is fixed by the settings; this can only replace the context, not turn TLS
  // on or off.
  if (!settings_.tls || !tls) return;
  std::lock_guard g(tlsLock_);
  tls_ = std::move(tls);
}

std::shared_ptr<asio::ssl::context> Acceptor::Tls() const {
  // The returned pointer shares ownership, so handshakes under way keep the old context after a
  // replacement.
  std::lock_guard g(tlsLock_);
  return tls_;
}

}  // namespace relay::service
