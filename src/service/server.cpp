#include "service/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "entity/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/data_intake.h"
#include "service/client.h"
#include "service/tls.h"

namespace relay::service {

namespace {
constexpr std::size_t kTopicParts = 4;
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr auto kBurstQuiet = std::chrono::seconds(1);

// An IPv4 peer arrives as ::ffff:a.b.c.d on the dual-stack listener.
asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = unmapped(ep.address());
  if (addr.is_v6()) return Format("[%s]:%d", addr.to_string(), ep.port());
  return Format("%s:%d", addr.to_string(), ep.port());
}

// Errors that mean the process or the system is out of a resource: accepting again at once
// would fail the same way and spin.
bool outOfResources(const asio::error_code& ec) {
  const int v = ec.value();
  return ec.category() == asio::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}
}  // namespace

bool DriverIEC104Server::BurstLog::first() {
  const auto now = std::chrono::steady_clock::now();
  const bool starts = last == std::chrono::steady_clock::time_point{} || now - last >= kBurstQuiet;
  last = now;
  if (starts) {
    suppressed = 0;
  } else {
    ++suppressed;
  }
  return starts;
}

Result<std::vector<AllowedNetwork>> ParseAllowList(const std::vector<std::string>& entries) {
  std::vector<AllowedNetwork> out;
  for (const auto& entry : entries) {
    const auto slash = entry.find('/');
    asio::error_code ec;
    AllowedNetwork n;
    n.network = unmapped(asio::ip::make_address(entry.substr(0, slash), ec));
    const unsigned width = n.network.is_v4() ? 32 : 128;
    n.prefix = width;
    if (!ec && slash != std::string::npos) {
      const char* b = entry.data() + slash + 1;
      const char* e = entry.data() + entry.size();
      auto [end, err] = std::from_chars(b, e, n.prefix);
      if (b == e || err != std::errc() || end != e || n.prefix > width) ec = asio::error::invalid_argument;
    }
    if (ec) return Fail(errs::New(Format("iec104.allow: \"%s\" is neither an address nor a CIDR range", entry)));
    out.push_back(n);
  }
  return out;
}

namespace {
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}
}  // namespace

bool Allowed(const std::vector<AllowedNetwork>& allowed, const asio::ip::address& peer) {
  if (allowed.empty()) return true;
  const auto addr = unmapped(peer);
  for (const auto& n : allowed) {
    if (n.network.is_v4() && addr.is_v4()) {
      if (samePrefix(n.network.to_v4().to_bytes(), addr.to_v4().to_bytes(), n.prefix)) return true;
    } else if (n.network.is_v6() && addr.is_v6()) {
      if (samePrefix(n.network.to_v6().to_bytes(), addr.to_v6().to_bytes(), n.prefix)) return true;
    }
  }
  return false;
}

DriverIEC104Server::DriverIEC104Server(ServerOptions opts)
    : opts_(opts),
      spareFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      rtuCacheData(entity::NewRTUCacheData()),
      projectCacheData(models::NewProjectCacheData()),
      platformPool_(std::make_shared<asio::thread_pool>(std::max(1, opts.platformThreads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())) {
  auto parsed = ParseAllowList(opts_.allow);
  if (!parsed) throw std::invalid_argument(parsed.error().text());
  allowed_ = std::move(*parsed);
  for (int i = 0; i < std::max(1, opts_.ioThreads); ++i) ioThreads_.emplace_back([this] { io_.run(); });
}

DriverIEC104Server::~DriverIEC104Server() {
  work_.reset();
  io_.stop();
  for (auto& t : ioThreads_) t.join();
  // Calls still on the pool finish and post their completions to the stopped io_context, which
  // is destroyed after the pool.
  platformPool_->join();
  // The acceptor must go before the io_context it was opened on; a pending accept of the
  // acceptor coroutine holds it too and releases it when the io_context destroys that coroutine.
  std::lock_guard g(lock_);
  listener.reset();
  if (spareFd_ >= 0) ::close(spareFd_);
}

std::shared_ptr<DriverIEC104Server> NewDriverIEC104Server(ServerOptions opts) {
  return std::make_shared<DriverIEC104Server>(opts);
}

Result<std::string> DriverIEC104Server::HttpProxy(const Context&, data_relay::App&, const std::string&,
                                                  const data_relay::Header&, const std::string&) {
  return Fail(errs::New("未实现"));
}

DriverIEC104Server::Current DriverIEC104Server::current() {
  std::lock_guard g(lock_);
  return Current{api, rtuCacheData, projectCacheData, pointIndex_};
}

std::size_t DriverIEC104Server::SessionCount() {
  std::lock_guard g(lock_);
  return sessions_.size();
}

entity::TableSize DriverIEC104Server::PointTableSize() { return current().rtuCacheData->Size(); }

models::CacheSize DriverIEC104Server::LiveCacheSize() { return current().projectCacheData->Size(); }

Result<std::shared_ptr<DriverIEC104Server::Listener>> DriverIEC104Server::listen(int64_t port) {
  if (port < 0 || port > 65535) return Fail(errs::New(Format("listen tcp: address %d: invalid port", port)));
  auto l = std::make_shared<Listener>(io_);
  asio::error_code ec;
  asio::ip::tcp::endpoint ep;
  std::string where = Format(":%d", port);
  if (!opts_.listenAddress.empty()) {
    auto addr = asio::ip::make_address(opts_.listenAddress, ec);
    if (ec) return Fail(errs::New(Format("listen tcp %s:%d: invalid address", opts_.listenAddress, port)));
    ep = asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
    where = endpointText(ep);
    l->acceptor.open(ep.protocol(), ec);
  } else {
    // All local addresses: IPv6 with IPv4 mapped where the host has IPv6, IPv4 alone otherwise.
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<uint16_t>(port));
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) {
      l->acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      asio::error_code ignored;
      l->acceptor.close(ignored);
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<uint16_t>(port));
      ec.clear();
      l->acceptor.open(ep.protocol(), ec);
    }
  }
  if (!ec) l->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && opts_.sendBuffer > 0) {
    l->acceptor.set_option(asio::socket_base::send_buffer_size(opts_.sendBuffer), ec);  // inherited on accept
  }
  if (!ec) l->acceptor.bind(ep, ec);
  if (ec) return Fail(errs::New(Format("listen tcp %s: bind: %s", where, ec.message())));
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(errs::New(Format("listen tcp %s: listen: %s", where, ec.message())));
  return l;
}

void DriverIEC104Server::closeListener(const std::shared_ptr<Listener>& l) {
  if (!l) return;
  // The acceptor belongs to its strand; close it there and wait, so that no accept of the old
  // configuration completes after this returns.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(l->strand, [l, closed] {
    asio::error_code ignored;
    l->acceptor.close(ignored);
    closed->set_value();
  });
  done.wait_for(kCloseWait);
}

Error DriverIEC104Server::Start(const Context& ctx, data_relay::App& app, const std::string& data) {
  std::lock_guard serial(startLock_);
  auto log = logger::WithContext(ctx);
  {
    std::lock_guard g(lock_);
    this->app = &app;
    api = app.GetAPIClient();
  }
  log.Debugf("解析配置: 配置=%s", data);

  auto cfg = entity::DecodeReceiveConfig(data);
  if (!cfg) {
    log.WithField("error", cfg.error().text()).Errorf("解析配置: 配置不正确");
    return cfg.error();
  }

  // The document is per instance and the configuration key per process: the document's profile
  // wins where it names one.
  LinkSettings link = opts_.link;
  const char* profileSource = "iec104.profile";
  if (!cfg->Profile.empty()) {
    auto profile = ParseProfile("profile", cfg->Profile);
    if (!profile) {
      log.WithField("error", profile.error().text()).Errorf("解析配置: 配置不正确");
      return profile.error();
    }
    link.profile = *profile;
    profileSource = "服务配置";
  }
  log.Infof("规约模式: %s (来自%s)", ProfileName(link.profile), profileSource);

  std::shared_ptr<Listener> old;
  {
    std::lock_guard g(lock_);
    old = listener;
  }
  closeListener(old);

  auto opened = listen(cfg->Port);
  if (!opened) {
    log.Errorf("初始化监听TCP失败:%s", opened.error());
    throw ListenError(opened.error().text());
  }
  listenPort_ = (*opened)->acceptor.local_endpoint().port();

  // The new tables are filled before anyone can see them; the cache is current from here on,
  // so that the subscription's messages land in it.
  auto tables = entity::NewRTUCacheData();
  {
    std::lock_guard g(lock_);
    listener = *opened;
    link_ = link;
    rtuCacheData = entity::NewRTUCacheData();
    projectCacheData = models::NewProjectCacheData();
  }

  bool registerCallback = false;
  {
    std::lock_guard g(lock_);
    registerCallback = !callbackRegistered_;
    callbackRegistered_ = true;
  }
  if (registerCallback) {
    if (auto queue = app.GetMQ()) queue->Callback(shared_from_this());
  }

  bool subscribe = false;
  {
    std::lock_guard g(lock_);
    subscribe = !subscribed_;
  }
  if (subscribe) {
    if (Error err = ReceiveData()) return err;
    std::lock_guard g(lock_);
    subscribed_ = true;
  }

  entity::FillTables(*tables, *cfg);
  auto index = link.standard() ? std::make_shared<const entity::PointIndex>(*cfg) : nullptr;
  {
    std::lock_guard g(lock_);
    rtuCacheData = tables;
    pointIndex_ = std::move(index);
  }
  return ReadRun(ctx, app);
}

Error DriverIEC104Server::ReadRun(const Context& ctx, data_relay::App& app) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard g(lock_);
    l = listener;
  }
  if (!l) return {};
  // The project is read now: the accept path keeps no reference to the application object,
  // which need not outlive the io threads that a queued accept may still run on.
  asio::co_spawn(l->strand, acceptLoop(this, l, ctx, app.GetProjectId()), asio::detached);
  return {};
}

asio::awaitable<void> DriverIEC104Server::acceptLoop(DriverIEC104Server* self, std::shared_ptr<Listener> l,
                                                   Context ctx, std::string projectID) {
  // No accept error ends the loop: only closing the listener does. A listener that stopped on
  // the first "Too many open files" stayed deaf after the flood was gone.
  while (l->acceptor.is_open()) {
    asio::ip::tcp::endpoint peer;
    auto [ec, conn] = co_await l->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(l->strand.get_inner_executor())), peer,
        asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      self->accepted(ctx, projectID, std::move(conn), peer);
      continue;
    }
    const bool closed = ec == asio::error::operation_aborted || !l->acceptor.is_open();
    if (!closed) metrics::SessionRefused(metrics::Refusal::AcceptFailed);
    if (closed || self->acceptFailures_.first()) {
      Error err = errs::New(ec.message());
      logger::WithContext(logger::NewErrorContext(ctx, err)).WithField("error", err.text()).Warnf("接收客户端TCP连接. 连接失败");
    }
    if (closed) co_return;
    if (outOfResources(ec)) {
      self->shedOne(*l);
      l->backoff.expires_after(self->opts_.acceptBackoff);
      co_await l->backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

void DriverIEC104Server::shedOne(Listener& l) {
  if (spareFd_ < 0) {
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return;
  }
  ::close(spareFd_);
  const int fd = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::optional<metrics::Refusal> DriverIEC104Server::refusal(const asio::ip::tcp::endpoint& peer) {
  if (!Allowed(allowed_, peer.address())) return metrics::Refusal::NotAllowed;
  std::lock_guard g(lock_);
  if (sessions_.size() + handshakes_ >= opts_.maxConnections) return metrics::Refusal::TooMany;
  return std::nullopt;
}

void DriverIEC104Server::accepted(const Context& ctx, const std::string& projectID, asio::ip::tcp::socket conn,
                                  const asio::ip::tcp::endpoint& peer) {
  if (auto why = refusal(peer)) {
    asio::error_code ignored;
    conn.close(ignored);
    metrics::SessionRefused(*why);
    if (refusedConnections_.first()) {
      const char* text = *why == metrics::Refusal::NotAllowed ? "地址不在允许列表" : "连接数已达上限";
      logger::WithContext(ctx).Warnf("拒绝客户端TCP连接: 地址=%s. %s", endpointText(peer), text);
    }
    return;
  }
  if (opts_.tls) {
    {
      std::lock_guard g(lock_);
      ++handshakes_;
    }
    auto ex = conn.get_executor();
    asio::co_spawn(ex, handshake(this, ctx, projectID, std::move(conn), peer), asio::detached);
    return;
  }
  openSession(ctx, projectID, Stream(std::move(conn)), peer);
}

asio::awaitable<void> DriverIEC104Server::handshake(DriverIEC104Server* self, Context ctx, std::string projectID,
                                                    asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  // Shared with the deadline's handler, which may already be queued when the handshake ends.
  struct State {
    State(asio::ip::tcp::socket s, asio::ssl::context& c)
        : deadline(s.get_executor()), tls(std::make_unique<TlsStream>(std::move(s), c)) {}
    asio::steady_timer deadline;
    std::unique_ptr<TlsStream> tls;
    bool done = false, timedOut = false;
  };
  auto st = std::make_shared<State>(std::move(conn), *self->opts_.tls);
  st->deadline.expires_after(self->opts_.contextTimeout);
  st->deadline.async_wait([st](const asio::error_code& ec) {
    if (ec || st->done) return;
    st->timedOut = true;
    asio::error_code ignored;
    st->tls->lowest_layer().cancel(ignored);
  });
  auto [ec] = co_await st->tls->async_handshake(asio::ssl::stream_base::server,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  st->done = true;
  st->deadline.cancel();
  {
    std::lock_guard g(self->lock_);
    --self->handshakes_;
  }
  if (ec || st->timedOut) {
    const std::string reason =
        st->timedOut ? "握手超时" : TlsFailureReason(ec, SSL_get_verify_result(st->tls->native_handle()));
    asio::error_code ignored;
    st->tls->lowest_layer().close(ignored);
    metrics::SessionRefused(metrics::Refusal::Tls);
    bool log = false;
    {
      std::lock_guard g(self->lock_);
      log = self->tlsRefusals_.first();
    }
    if (log) logger::WithContext(ctx).Warnf("拒绝客户端TLS连接: 地址=%s. %s", endpointText(peer), reason);
    co_return;
  }
  logger::WithContext(ctx).Debugf("TLS握手完成: 地址=%s, 协议=%s, 密码套件=%s", endpointText(peer),
                                  SSL_get_version(st->tls->native_handle()),
                                  SSL_get_cipher_name(st->tls->native_handle()));
  self->openSession(ctx, projectID, Stream(std::move(st->tls)), peer);
}

void DriverIEC104Server::openSession(const Context& ctx, const std::string& projectID, Stream conn,
                                     const asio::ip::tcp::endpoint& peer) {
  logger::WithContext(ctx).Debugf("Accept 新的TCP连接");
  Current cur = current();
  SessionSettings settings;
  settings.contextTimeout = opts_.contextTimeout;
  settings.commandTimeout = opts_.commandTimeout;
  settings.platformPool = platformPool_;
  settings.peer = peer;
  {
    std::lock_guard g(lock_);
    settings.link = link_;
    // One binding for every session of a start; a start with new tables or cache replaces it.
    if (!boundPoints_ || !boundPoints_->Binds(*cur.rtuCacheData, *cur.projectCacheData, projectID)) {
      boundPoints_ = std::make_shared<BoundPoints>(cur.rtuCacheData, cur.projectCacheData, projectID);
    }
    settings.points = boundPoints_;
  }
  settings.onEnd = [this](Client* c) {
    metrics::SessionClosed();
    std::lock_guard g(lock_);
    sessions_.erase(c);
  };
  auto client = NewClient(std::move(conn), cur.rtuCacheData, cur.projectCacheData, projectID, cur.api,
                          std::move(settings));
  {
    std::lock_guard g(lock_);
    sessions_[client.get()] = client;
  }
  metrics::SessionAccepted();
  client->Run();
}

void DriverIEC104Server::CloseSessions() {
  std::vector<std::shared_ptr<Client>> open;
  {
    std::lock_guard g(lock_);
    for (auto& [raw, weak] : sessions_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  std::vector<std::future<void>> closed;
  for (auto& c : open) {
    auto p = std::make_shared<std::promise<void>>();
    closed.push_back(p->get_future());
    asio::post(c->executor(), [c, p] {
      c->close();
      p->set_value();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  for (auto& f : closed) f.wait_until(deadline);
}

Error DriverIEC104Server::ReceiveData() {
  data_relay::App* a;
  {
    std::lock_guard g(lock_);
    a = app;
  }
  if (!a) return errs::New("服务未启动");
  const std::string project = a->GetProjectId();
  auto queue = a->GetMQ();
  if (!queue) return errs::New("消息队列未配置");
  std::weak_ptr<DriverIEC104Server> weak = weak_from_this();
  Context ctx = Context::Background();
  if (!opts_.exchange.empty()) ctx = ctx.WithValue("exchange", opts_.exchange);
  if (!opts_.queue.empty()) ctx = ctx.WithValue("queue", opts_.queue);
  return queue->Consume(ctx, {"data", project, "#"}, static_cast<int>(kTopicParts),
                        [weak](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
                          auto self = weak.lock();
                          if (!self) return;
                          const Current cur = self->current();
                          if (!cur.pointIndex) {
                            models::recDataHandle(*cur.projectCacheData, kTopicParts, parts, payload);
                            return;
                          }
                          models::recDataHandle(*cur.projectCacheData, kTopicParts, parts, payload,
                                                [&](std::vector<models::GeneralTagInfo>& changed, int64_t arrival) {
                                                  self->fanOut(*cur.pointIndex, changed, arrival);
                                                });
                        });
}

void DriverIEC104Server::fanOut(const entity::PointIndex& index, const std::vector<models::GeneralTagInfo>& changed,
                                int64_t arrivalMillis) {
  {
    std::lock_guard g(lock_);
    if (sessions_.empty()) return;
  }
  auto events = std::make_shared<std::vector<Event>>();
  for (const auto& c : changed) {
    for (const auto& point : index.Find(c.TableID, c.ID, c.TagID)) {
      if (!MonitoredType(point.type)) continue;
      bool fits = false;
      // A message without a time of its own is dated by its arrival.
      events->push_back(MakeEvent(point, c.Value, c.NotTopical, c.Time > 0 ? c.Time : arrivalMillis, fits));
      if (!fits) {
        logger::Warnf("值无法按类型%d编码, 以无效品质发送: 表=%s,记录=%s,标签=%s,值=%v", point.type, c.TableID, c.ID,
                      c.TagID, c.Value);
      }
    }
  }
  if (events->empty()) return;
  std::shared_ptr<const std::vector<Event>> shared = std::move(events);
  std::lock_guard g(lock_);
  for (auto& [raw, weak] : sessions_) {
    if (auto c = weak.lock()) c->offerEvents(shared);
  }
}

Error DriverIEC104Server::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  if (Error err = ReceiveData()) return errs::Errorf("再次启动实时数据订阅错误: %w", err);
  return {};
}

Error DriverIEC104Server::Lost(mq::MQ&) {
  data_relay::App* a;
  std::shared_ptr<models::ProjectCacheData> cache;
  std::shared_ptr<const entity::PointIndex> index;
  {
    std::lock_guard g(lock_);
    a = app;
    cache = projectCacheData;
    index = pointIndex_;
  }
  if (!a || !cache) return {};
  // What the cache holds stops being current the moment the feed stops; fresh data clears it.
  auto changed = cache->MarkNotTopical(a->GetProjectId());
  logger::Warnf("实时数据连接断开, 缓存值标记为非当前值: %d", changed.size());
  // The change is of quality, now: the values' own times say when they were measured.
  for (auto& c : changed) c.Time = 0;
  if (index && !changed.empty()) {
    fanOut(*index, changed, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count());
  }
  return {};
}

}  // namespace relay::service
