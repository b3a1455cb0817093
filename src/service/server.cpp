#include "service/server.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "entity/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/data_intake.h"
#include "service/client.h"

namespace relay::service {

namespace {
constexpr std::size_t kTopicParts = 4;
constexpr auto kCloseWait = std::chrono::seconds(5);
}  // namespace

DriverIEC104Server::DriverIEC104Server(ServerOptions opts)
    : opts_(opts),
      rtuCacheData(entity::NewRTUCacheData()),
      projectCacheData(models::NewProjectCacheData()),
      platformPool_(std::make_shared<asio::thread_pool>(std::max(1, opts.platformThreads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())) {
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
  return Current{api, rtuCacheData, projectCacheData};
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
  // All local addresses: IPv6 with IPv4 mapped where the host has IPv6, IPv4 alone otherwise.
  asio::ip::tcp::endpoint ep(asio::ip::tcp::v6(), static_cast<uint16_t>(port));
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
  if (!ec) l->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && opts_.sendBuffer > 0) {
    l->acceptor.set_option(asio::socket_base::send_buffer_size(opts_.sendBuffer), ec);  // inherited on accept
  }
  if (!ec) l->acceptor.bind(ep, ec);
  if (ec) return Fail(errs::New(Format("listen tcp :%d: bind: %s", port, ec.message())));
  l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(errs::New(Format("listen tcp :%d: listen: %s", port, ec.message())));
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
  {
    std::lock_guard g(lock_);
    rtuCacheData = tables;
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
  asio::co_spawn(l->strand, acceptLoop(this, l, ctx, &app), asio::detached);
  return {};
}

asio::awaitable<void> DriverIEC104Server::acceptLoop(DriverIEC104Server* self, std::shared_ptr<Listener> l,
                                                   Context ctx, data_relay::App* app) {
  while (true) {
    auto [ec, conn] = co_await l->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(l->strand.get_inner_executor())),
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted) metrics::SessionRefused(metrics::Refusal::AcceptFailed);
      Error err = errs::New(ec.message());
      logger::WithContext(logger::NewErrorContext(ctx, err)).WithField("error", err.text()).Warnf("接收客户端TCP连接. 连接失败");
      co_return;
    }
    self->accepted(ctx, *app, std::move(conn));
  }
}

void DriverIEC104Server::accepted(const Context& ctx, data_relay::App& app, asio::ip::tcp::socket conn) {
  logger::WithContext(ctx).Debugf("Accept 新的TCP连接");
  const std::string projectID = app.GetProjectId();
  Current cur = current();
  SessionSettings settings;
  settings.contextTimeout = opts_.contextTimeout;
  settings.commandTimeout = opts_.commandTimeout;
  settings.platformPool = platformPool_;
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
                          auto cache = self->current().projectCacheData;
                          models::recDataHandle(*cache, kTopicParts, parts, payload);
                        });
}

Error DriverIEC104Server::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  if (Error err = ReceiveData()) return errs::Errorf("再次启动实时数据订阅错误: %w", err);
  return {};
}

Error DriverIEC104Server::Lost(mq::MQ&) { return {}; }

}  // namespace relay::service
