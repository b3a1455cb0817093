#include "service/server.h"

#include <algorithm>
#include <utility>

#include "entity/config.h"
#include "logger/logger.h"
#include "service/client.h"

namespace relay::service {

namespace {
constexpr auto kCloseWait = std::chrono::seconds(5);

std::shared_ptr<const Generation> makeGeneration(std::shared_ptr<apiclient::API> api, std::string projectID,
                                                 std::shared_ptr<entity::RTUCacheData> tables,
                                                 std::shared_ptr<models::ProjectCacheData> cache, LinkSettings link,
                                                 std::shared_ptr<const entity::PointIndex> index,
                                                 std::shared_ptr<const std::vector<Event>> initialisation = nullptr) {
  auto points = std::make_shared<BoundPoints>(tables, cache, projectID);
  auto deadbands = std::make_shared<Deadbands>(link.reporting.deadband);
  return std::make_shared<const Generation>(Generation{std::move(api), std::move(projectID), std::move(tables),
                                                       std::move(cache), std::move(points), std::move(index), link,
                                                       std::move(initialisation), std::move(deadbands)});
}

// COI: cause of initialisation (bits 0-6) and BS, local parameters changed (bit 7).
constexpr uint8_t kCOIPowerOn = 0;
constexpr uint8_t kCOIRemoteReset = 2;
constexpr uint8_t kCOIParametersChanged = 0x80;

// The end of initialisation of every common address of `tables` with `coi`.
std::shared_ptr<const std::vector<Event>> initialisationEvents(entity::RTUCacheData& tables, uint8_t coi) {
  auto events = std::make_shared<std::vector<Event>>();
  for (int64_t rtu : tables.Rtus()) {
    if (rtu < 0 || rtu >= kGlobalCommonAddress) continue;
    Event e;
    e.rtu = static_cast<uint16_t>(rtu);
    e.type = iec104::TypeId::M_EI_NA_1;
    e.item.Value = coi;
    events->push_back(e);
  }
  return events;
}

// The acceptor's share of the options; an allow list that does not parse is refused here.
AcceptorSettings acceptorSettings(const ServerOptions& o, const SessionRegistry& sessions) {
  auto allowed = ParseAllowList(o.allow);
  if (!allowed) throw std::invalid_argument(allowed.error().text());
  AcceptorSettings s;
  s.listenAddress = o.listenAddress;
  s.sendBuffer = o.sendBuffer;
  s.allowed = std::move(*allowed);
  s.maxConnections = o.maxConnections;
  s.openSessions = [&sessions] { return sessions.Count(); };
  s.acceptBackoff = o.acceptBackoff;
  s.tls = o.tls;
  s.handshakeTimeout = o.handshakeTimeout;
  s.maxHandshakes = o.maxHandshakes > 0 ? o.maxHandshakes : DefaultMaxHandshakes(o.maxConnections);
  return s;
}
}  // namespace

DriverIEC104Server::DriverIEC104Server(ServerOptions opts)
    : opts_(std::move(opts)),
      current_(
          makeGeneration(nullptr, "", entity::NewRTUCacheData(), models::NewProjectCacheData(), opts_.link, nullptr)),
      feed_(sessions_, [this] { return current(); }),
      acceptor_(std::make_unique<Acceptor>(io_, acceptorSettings(opts_, sessions_))),
      platformPool_(std::make_shared<asio::thread_pool>(std::max(1, opts_.platformThreads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())) {
  if (!opts_.commandAllow.empty()) {
    auto allow = ParseCommandAllow(opts_.commandAllow);
    if (allow) {
      commandAllow_ = std::make_shared<const CommandAllow>(std::move(*allow));
    } else {
      // Options made without StationOptionsFromConfig: a list that cannot be read lets no one
      // command rather than everyone.
      logger::Errorf("%v", allow.error());
      CommandAllow none;
      none.commonNames.emplace_back();  // matches no master: an empty name is never one
      commandAllow_ = std::make_shared<const CommandAllow>(std::move(none));
    }
  }
  for (int i = 0; i < std::max(1, opts_.ioThreads); ++i) ioThreads_.emplace_back([this] { io_.run(); });
}

DriverIEC104Server::~DriverIEC104Server() {
  work_.reset();
  io_.stop();
  for (auto& t : ioThreads_) t.join();
  // Calls still on the pool finish and post their completions to the stopped io_context, which
  // is destroyed after the pool.
  platformPool_->join();
  // The listener must go before the io_context it was opened on; a pending accept of the accept
  // loop holds it too and releases it when the io_context destroys that coroutine.
  acceptor_.reset();
}

std::shared_ptr<DriverIEC104Server> NewDriverIEC104Server(ServerOptions opts) {
  return std::make_shared<DriverIEC104Server>(std::move(opts));
}

Result<std::string> DriverIEC104Server::HttpProxy(const Context&, data_relay::App&, const std::string&,
                                                  const data_relay::Header&, const std::string&) {
  return Fail(errs::New("未实现"));
}

std::size_t DriverIEC104Server::SessionCount() { return sessions_.Count(); }

entity::TableSize DriverIEC104Server::PointTableSize() { return current()->rtuCacheData->Size(); }

models::CacheSize DriverIEC104Server::LiveCacheSize() { return current()->projectCacheData->Size(); }

Error DriverIEC104Server::Start(const Context& ctx, data_relay::App& app, const std::string& data) {
  std::lock_guard serial(startLock_);
  auto log = logger::WithContext(ctx);
  feed_.Attach(app);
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

  acceptor_->Close();
  if (Error err = acceptor_->Open(cfg->Port)) {
    log.Errorf("初始化监听TCP失败:%s", err);
    throw ListenError(err.text());
  }

  // Published whole: the cache is current from here on, so that the subscription's messages land
  // in it, and the tables are filled before anyone can see them.
  const auto api = app.GetAPIClient();
  const std::string project = app.GetProjectId();
  auto cache = models::NewProjectCacheData();
  auto tables = entity::NewRTUCacheData();
  entity::FillTables(*tables, *cfg);
  auto index = SendsChanges(link) ? std::make_shared<const entity::PointIndex>(*cfg) : nullptr;
  // The first start of the process is a power on, every later one a reset by the platform; BS
  // says that the document changed since the last start.
  uint8_t coi = starts_ == 0 ? kCOIPowerOn : kCOIRemoteReset;
  if (starts_ > 0 && data != lastDocument_) coi |= kCOIParametersChanged;
  auto initialisation = link.reporting.endOfInitialisation ? initialisationEvents(*tables, coi)
                                                           : std::make_shared<const std::vector<Event>>();
  publish(makeGeneration(api, project, std::move(tables), cache, link, std::move(index), initialisation));

  if (!callbackRegistered_) {
    callbackRegistered_ = true;
    if (auto queue = app.GetMQ()) queue->Callback(shared_from_this());
  }
  if (!subscribed_) {
    if (Error err = ReceiveData()) {
      // A start without its live data serves nothing: its tables are left empty.
      publish(makeGeneration(api, project, entity::NewRTUCacheData(), std::move(cache), link, nullptr));
      return err;
    }
    subscribed_ = true;
  }
  ++starts_;
  lastDocument_ = data;
  // The sessions of earlier starts send it on their next STARTDT; those the acceptor opens from
  // here on get it from the generation.
  if (!initialisation->empty()) {
    sessions_.Offer(initialisation);
    log.Infof("初始化结束: COI=%d, 公共地址数=%d", coi, initialisation->size());
  }
  return ReadRun(ctx, app);
}

Error DriverIEC104Server::ReadRun(const Context& ctx, data_relay::App&) {
  // The accept path keeps no reference to the application object, which need not outlive the io
  // threads that a queued accept may still run on: the generation carries the project.
  acceptor_->Run(
      ctx, [this, ctx](Stream conn, const asio::ip::tcp::endpoint& peer) { openSession(ctx, std::move(conn), peer); });
  return {};
}

void DriverIEC104Server::openSession(const Context& ctx, Stream conn, const asio::ip::tcp::endpoint& peer) {
  logger::WithContext(ctx).Debugf("Accept 新的TCP连接");
  const auto gen = current();
  SessionSettings settings;
  settings.contextTimeout = opts_.contextTimeout;
  settings.commandTimeout = opts_.commandTimeout;
  settings.selections = selections_;
  settings.commandMaxDelay = opts_.commandMaxDelay;
  settings.commandAllow = commandAllow_;
  settings.platformPool = platformPool_;
  settings.queryFailures = queryFailures_;
  settings.peer = peer;
  settings.link = gen->link;
  settings.points = gen->points;
  settings.onEnd = [this](Client* c) { sessions_.Remove(c); };
  auto client = NewClient(std::move(conn), gen->rtuCacheData, gen->projectCacheData, gen->projectID, gen->api,
                          std::move(settings));
  sessions_.Add(client);
  // Handed over before the session reads its first frame, so that it precedes every change.
  if (gen->initialisation && !gen->initialisation->empty()) client->offerEvents(gen->initialisation);
  client->Run();
}

void DriverIEC104Server::CloseSessions() { sessions_.CloseAll(kCloseWait); }

Error DriverIEC104Server::ReceiveData() { return feed_.Subscribe(weak_from_this()); }

Error DriverIEC104Server::Connect(mq::MQ&) { return feed_.Resubscribe(weak_from_this()); }

Error DriverIEC104Server::Lost(mq::MQ&) {
  feed_.Lost();
  return {};
}

}  // namespace relay::service
