/*
 * Runs an IEC 104 station: it turns a configuration document into a listening TCP service and
 * gives each accepted connection a session. Start builds a fresh generation (tables, cache, link
 * settings), publishes it under a lock, subscribes to the live data and then lets the acceptor
 * run. Each connection arrives in openSession, which takes one snapshot of the current generation,
 * so a restart replaces what new sessions see and leaves running ones on what they began with. The
 * constructor already starts the io threads, and the destructor has to stop and join them before
 * the members they use go away. Status, TLS reload and frame capture work beside this path on the
 * same shared parts.
 */
#include "service/server.h"

#include <algorithm>
#include <utility>

#include "entity/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/client.h"
#include "service/tls.h"

namespace relay::service {

namespace {
// The bound CloseSessions passes on, so that a stop signal is not held up for longer by sessions
// that fail to close.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Assembles a generation from parts that belong together. The deadbands are made anew here, so no
// deadband state passes from one start to the next; `initialisation` may be null, meaning there is
// nothing to announce.
std::shared_ptr<const Generation> makeGeneration(std::shared_ptr<apiclient::API> api, std::string projectID,
                                                 std::shared_ptr<entity::RTUCacheData> tables,
                                                 std::shared_ptr<models::ProjectCacheData> cache, LinkSettings link,
                                                 std::shared_ptr<const entity::PointIndex> index,
                                                 std::shared_ptr<const std::vector<Event>> initialisation = nullptr) {
  // Copies the pointers and the project id, so it has to come before the moves below: afterwards
  // `tables`, `cache` and `projectID` are moved from, and the points would be bound to nothing.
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
  // One list is built and then shared read-only by the generation and the sessions it is offered
  // to.
  auto events = std::make_shared<std::vector<Event>>();
  for (int64_t rtu : tables.Rtus()) {
    // The event holds the address in 16 bits, so a value outside the range would wrap onto another
    // station: 65537 would be announced as 1. The global address names all stations and is no
    // station of its own.
    if (rtu < 0 || rtu >= kGlobalCommonAddress) continue;
    Event e;
    e.rtu = static_cast<uint16_t>(rtu);
    e.type = iec104::TypeId::M_EI_NA_1;
    e.item.Value = coi;
    events->push_back(e);
  }
  return events;
}

// The io_contexts of the io threads beyond the first, each run by a thread of its own.
std::vector<std::unique_ptr<asio::io_context>> furtherContexts(int ioThreads) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  // Counts from 1 because `io_` is the first context: 4 io threads give 3 contexts here, and 1 or
  // less gives none. The argument 1 is Asio's concurrency hint that a single thread runs the
  // context.
  for (int i = 1; i < ioThreads; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

// The acceptor's share of the options; an allow list that does not parse is refused here.
AcceptorSettings acceptorSettings(const ServerOptions& o, const SessionRegistry& sessions, asio::io_context& first,
                                  const std::vector<std::unique_ptr<asio::io_context>>& more) {
  auto allowed = ParseAllowList(o.allow);
  // Thrown while the constructor is still initialising members, so no service object comes into
  // being and no io thread has been started yet.
  if (!allowed) throw std::invalid_argument(allowed.error().text());
  AcceptorSettings s;
  s.sessionContexts.push_back(&first);
  for (const auto& io : more) s.sessionContexts.push_back(io.get());
  s.listenAddress = o.listenAddress;
  s.sendBuffer = o.sendBuffer;
  s.allowed = std::move(*allowed);
  s.maxConnections = o.maxConnections;
  // Holds a reference to the registry, which must therefore outlive the acceptor; the server
  // declares `sessions_` before `acceptor_`, and members are destroyed in reverse order.
  s.openSessions = [&sessions] { return sessions.Count(); };
  s.acceptBackoff = o.acceptBackoff;
  s.tls = o.tls;
  s.handshakeTimeout = o.handshakeTimeout;
  // Zero or less means not configured; the limit is then derived from the connection limit.
  s.maxHandshakes = o.maxHandshakes > 0 ? o.maxHandshakes : DefaultMaxHandshakes(o.maxConnections);
  return s;
}
}  // namespace

// Publishes an empty generation first, so current() is not null even before the first Start and
// the size and status queries need no check. The initialisers depend on the member order in the
// header: the acceptor's settings take the addresses of `io_` and of the contexts in `moreIo_`,
// which must exist by then.
DriverIEC104Server::DriverIEC104Server(ServerOptions opts)
    : opts_(std::move(opts)),
      current_(
          makeGeneration(nullptr, "", entity::NewRTUCacheData(), models::NewProjectCacheData(), opts_.link, nullptr)),
      groups_(std::make_shared<RedundancyGroups>(opts_.redundancyGroups, opts_.link.eventBuffer, opts_.eventJournal)),
      feed_(
          sessions_, [this] { return current(); }, groups_),
      moreIo_(furtherContexts(opts_.ioThreads)),
      acceptor_(std::make_unique<Acceptor>(io_, acceptorSettings(opts_, sessions_, io_, moreIo_))),
      platformPool_(std::make_shared<asio::thread_pool>(std::max(1, opts_.platformThreads))) {
  // Without a configured list `commandAllow_` stays null, which is a different state from a list
  // that matches nobody.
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
  if (!groups_->empty()) {
    // The metrics callback can outlive this service. A weak pointer keeps it from holding the
    // groups alive, and once they are gone it reports no samples.
    std::weak_ptr<const RedundancyGroups> weak = groups_;
    metrics::SetRedundancySource([weak] {
      std::vector<metrics::RedundancyGroupSample> out;
      auto groups = weak.lock();
      if (!groups) return out;
      for (const auto& g : groups->status()) {
        metrics::RedundancyGroupSample m;
        m.group = g.name;
        m.queued = static_cast<double>(g.queued);
        m.resent = static_cast<double>(g.resent);
        m.switchovers = static_cast<double>(g.switchovers);
        m.active = g.active;
        for (const auto& c : g.connections) m.connections.emplace_back(c.address, c.started);
        out.push_back(std::move(m));
      }
      return out;
    });
  }
  // The guard must exist before its thread starts: run() on a context without work returns at
  // once, and the thread would end before the first connection.
  work_.push_back(asio::make_work_guard(io_));
  ioThreads_.emplace_back([this] { io_.run(); });
  for (auto& io : moreIo_) {
    work_.push_back(asio::make_work_guard(*io));
    // The raw pointer stays valid because `moreIo_` keeps the context until the destructor has
    // joined this thread.
    ioThreads_.emplace_back([io = io.get()] { io->run(); });
  }
  if (opts_.tls) {
    checkCertificate();
    scheduleCertificateCheck();
  }
}

std::optional<std::chrono::system_clock::time_point> DriverIEC104Server::CertificateNotAfter() const {
  // Asks the acceptor rather than the options, so after a reload the answer is about the context
  // now in use.
  auto tls = acceptor_->Tls();
  if (!tls) return std::nullopt;
  // Qualified because the member function of the same name hides the free one.
  return service::CertificateNotAfter(*tls);
}

void DriverIEC104Server::checkCertificate() const {
  const auto notAfter = CertificateNotAfter();
  if (!notAfter) return;
  const auto left = *notAfter - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) {
    logger::Errorf("TLS证书已过期: 证书=%s, 到期=%s", opts_.tlsFiles.cert, diag::UtcText(*notAfter));
  } else if (left <= kCertificateWarning) {
    // Whole days, rounded down: 47 hours left is logged as 1, and less than 24 hours as 0.
    logger::Warnf("TLS证书即将过期: 证书=%s, 到期=%s, 剩余天数=%d", opts_.tlsFiles.cert, diag::UtcText(*notAfter),
                  std::chrono::duration_cast<std::chrono::hours>(left).count() / 24);
  }
}

void DriverIEC104Server::scheduleCertificateCheck() {
  certificateCheck_.expires_after(std::chrono::hours(24));
  // Each run arms the next one, and a cancelled wait ends the chain. Capturing plain `this` relies
  // on the destructor joining the io thread before any member is destroyed.
  certificateCheck_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    checkCertificate();
    scheduleCertificateCheck();
  });
}

Error DriverIEC104Server::SetCapture(bool on) {
  Error err = capture_->Set(on);
  if (err) logger::Errorf("帧捕获无法%s: %v", on ? "开启" : "关闭", err);
  return err;
}

// The error can be dropped here because SetCapture has already logged it.
void DriverIEC104Server::ToggleCapture() { (void)SetCapture(!capture_->on()); }

bool DriverIEC104Server::CaptureOn() const { return capture_->on(); }

Error DriverIEC104Server::ReloadTls() {
  if (!opts_.tls) {
    logger::Infof("TLS未启用, 无证书可重新加载");
    return {};
  }
  // Held from reading the files until the new context is installed, so that of two overlapping
  // reloads the one that read older files cannot overwrite the newer result.
  std::lock_guard serial(tlsLock_);
  auto ctx = NewTlsContext(opts_.tlsFiles);
  if (!ctx) {
    logger::Errorf("TLS证书重新加载失败, 继续使用原证书: %v", ctx.error());
    return ctx.error();
  }
  acceptor_->SetTls(*ctx);
  const auto notAfter = service::CertificateNotAfter(**ctx);
  logger::Infof("TLS证书已重新加载: 证书=%s, 到期=%s", opts_.tlsFiles.cert,
                notAfter ? diag::UtcText(*notAfter) : std::string("-"));
  // Has to follow SetTls, since the check reads the certificate back from the acceptor.
  checkCertificate();
  return {};
}

DriverIEC104Server::~DriverIEC104Server() {
  work_.clear();
  // Releasing the guards alone would not end run(): a pending accept or the 24-hour certificate
  // timer counts as outstanding work. Stopping makes run() return without waiting for them.
  io_.stop();
  for (auto& io : moreIo_) io->stop();
  // Handlers on these threads use `this`, so all of them must have ended before the rest is torn
  // down.
  for (auto& t : ioThreads_) t.join();
  // Calls still on the pool finish and post their completions to the stopped io_context, which
  // is destroyed after the pool.
  platformPool_->join();
  // The listener must go before the io_context it was opened on; a pending accept of the accept
  // loop holds it too and releases it when the io_context destroys that coroutine.
  acceptor_.reset();
}

std::shared_ptr<DriverIEC104Server> NewDriverIEC104Server(ServerOptions opts) {
  // Shared ownership is required, not a convenience: Start calls shared_from_this(), which throws
  // std::bad_weak_ptr on an object no shared_ptr owns.
  return std::make_shared<DriverIEC104Server>(std::move(opts));
}

Result<std::string> DriverIEC104Server::HttpProxy(const Context&, data_relay::App&, const std::string&,
                                                  const data_relay::Header&, const std::string&) {
  return Fail(errs::New("未实现"));
}

std::size_t DriverIEC104Server::SessionCount() { return sessions_.Count(); }

// The temporary pointer from current() keeps the generation alive until Size() has returned, even
// if a Start replaces it meanwhile.
entity::TableSize DriverIEC104Server::PointTableSize() { return current()->rtuCacheData->Size(); }

models::CacheSize DriverIEC104Server::LiveCacheSize() { return current()->projectCacheData->Size(); }

namespace {

// An empty cell, not 0, where the figure does not apply, such as window use on a link without
// windows.
diag::Value optionalInt(bool present, int64_t v) { return present ? diag::Value{v} : diag::Value{}; }

double ageSeconds(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point then) {
  return std::chrono::duration<double>(now - then).count();
}

}  // namespace

std::vector<diag::Table> DriverIEC104Server::StatusTables() {
  const auto now = std::chrono::system_clock::now();
  std::vector<diag::Table> out;

  diag::Table sessions{
      "sessions",
      "Master sessions",
      {"address", "profile", "redundancyGroup", "state", "unacknowledgedSent", "k", "unacknowledgedReceived", "w",
       "eventsQueued", "eventsDropped", "framesIn", "framesOut", "connectedSince"},
      {}};
  for (const auto& s : sessions_.Statuses(std::chrono::seconds(2))) {
    const auto& l = s.link;
    sessions.rows.push_back(
        {s.address, std::string(ProfileName(s.profile)),
         s.redundancyGroup.empty() ? diag::Value{} : diag::Value{s.redundancyGroup},
         std::string(l.started ? "started" : "stopped"), optionalInt(l.windows, l.unacknowledgedSent),
         optionalInt(l.windows, l.k), optionalInt(l.windows, l.unacknowledgedReceived), optionalInt(l.windows, l.w),
         static_cast<int64_t>(l.eventsQueued), static_cast<int64_t>(l.eventsDropped), static_cast<int64_t>(s.framesIn),
         static_cast<int64_t>(s.framesOut), diag::UtcText(s.connectedSince)});
  }
  out.push_back(std::move(sessions));

  if (!groups_->empty()) {
    diag::Table groups{
        "redundancyGroups",
        "Redundancy groups",
        {"name", "activeConnection", "connections", "eventsQueued", "eventsResent", "switchovers", "eventsDropped"},
        {}};
    for (const auto& g : groups_->status()) {
      groups.rows.push_back({g.name, g.active.empty() ? diag::Value{} : diag::Value{g.active},
                             static_cast<int64_t>(g.connections.size()), static_cast<int64_t>(g.queued),
                             static_cast<int64_t>(g.resent), static_cast<int64_t>(g.switchovers),
                             static_cast<int64_t>(g.dropped)});
    }
    out.push_back(std::move(groups));
  }

  diag::Table commons{
      "commonAddresses",
      "Common addresses",
      {"commonAddress", "points", "commands", "withValue", "notTopical", "newestAgeSeconds", "oldestAgeSeconds"},
      {}};
  // One snapshot for the whole loop, so that tables, cache and project id match even while a Start
  // publishes new ones.
  const auto gen = current();
  const int64_t nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const auto& [rtu, types] : gen->rtuCacheData->Entries()) {
    int64_t points = 0, commands = 0, withValue = 0, notTopical = 0;
    int64_t newest = 0, oldest = 0;  // the values' own times, Unix milliseconds; 0: none
    auto project = gen->projectCacheData->Get(gen->projectID);
    for (const auto& [type, table] : types->Entries()) {
      commands += static_cast<int64_t>(table->GetCommands().size());
      for (const auto& [addr, tag] : table->GetTags()) {
        ++points;
        auto value = project->Get(tag.Table.ID)->Get(tag.TableData.ID)->GetTag(tag.Tagid.ID);
        if (!value) continue;
        ++withValue;
        if (value->NotTopical) ++notTopical;
        // A value without a time of its own still counts under withValue but takes no part in the
        // ages.
        if (value->Time <= 0) continue;
        newest = newest == 0 ? value->Time : std::max(newest, value->Time);
        // 0 stands for "none yet", so the first time must replace it; a plain minimum would stay
        // at 0. With times 5000 and then 2000, newest is 5000 and oldest 2000, and at 10000 the
        // ages are 5.0 and 8.0 seconds.
        oldest = oldest == 0 ? value->Time : std::min(oldest, value->Time);
      }
    }
    auto age = [nowMillis](int64_t t) {
      return t > 0 ? diag::Value{static_cast<double>(nowMillis - t) / 1000.0} : diag::Value{};
    };
    commons.rows.push_back({rtu, points, commands, withValue, notTopical, age(newest), age(oldest)});
  }
  out.push_back(std::move(commons));

  const QueueStatus q = feed_.status();
  diag::Table queue{
      "queue", "Live data queue", {"state", "since", "messages", "lastMessage", "lastMessageAgeSeconds"}, {}};
  queue.rows.push_back({q.state, diag::UtcText(q.since), static_cast<int64_t>(q.messages),
                        q.lastMessage ? diag::Value{diag::UtcText(*q.lastMessage)} : diag::Value{},
                        q.lastMessage ? diag::Value{ageSeconds(now, *q.lastMessage)} : diag::Value{}});
  out.push_back(std::move(queue));
  return out;
}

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
    // `link` is this start's own copy, so the override lasts only as long as this document: a
    // later one that names no profile gets the configured one again.
    link.profile = *profile;
    profileSource = "服务配置";
  }
  log.Infof("规约模式: %s (来自%s)", ProfileName(link.profile), profileSource);

  // Closed before opening because the new document may name the same port, which the old listener
  // would still occupy.
  acceptor_->Close();
  if (Error err = acceptor_->Open(cfg->Port)) {
    log.Errorf("初始化监听TCP失败:%s", err);
    // Nothing has been published at this point, so current() still returns the earlier generation.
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
  // Example: the first start sends 0, a restart with the same document 2, and a restart with a
  // changed one 2 | 0x80 = 0x82. Any difference in the text counts as a change, even mere spacing.
  if (starts_ > 0 && data != lastDocument_) coi |= kCOIParametersChanged;
  // An empty list rather than null when nothing is to be announced, so the check after the
  // subscription can dereference it.
  auto initialisation = link.standard() && link.reporting.endOfInitialisation
                            ? initialisationEvents(*tables, coi)
                            : std::make_shared<const std::vector<Event>>();
  // `cache`, `api` and `project` are passed as copies because the failure path below publishes
  // them again with empty tables.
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
    // Set only on success, so a start after a failed subscription tries again.
    subscribed_ = true;
  }
  // Reached only by a start that decoded, listened and subscribed. After a failed first start the
  // next one is therefore still announced as a power on, and documents are compared with the last
  // one that took effect.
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
  // Read once, so that everything the session is given comes from the same generation.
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
  settings.capture = capture_;
  // Groups apply to the standard profile only; elsewhere the session's group is left unset.
  if (gen->link.standard()) settings.group = groups_->find(peer.address());
  settings.onEnd = [this](Client* c) { sessions_.Remove(c); };
  auto client = NewClient(std::move(conn), gen->rtuCacheData, gen->projectCacheData, gen->projectID, gen->api,
                          std::move(settings));
  // Must precede Run(): a peer that is already gone can end the session at once, and the onEnd
  // removal has to find it in the registry.
  sessions_.Add(client);
  // Handed over before the session reads its first frame, so that it precedes every change.
  if (gen->initialisation && !gen->initialisation->empty()) client->offerEvents(gen->initialisation);
  client->Run();
}

void DriverIEC104Server::CloseSessions() { sessions_.CloseAll(kCloseWait); }

// The weak pointer lets the feed refer to the service without keeping it alive.
Error DriverIEC104Server::ReceiveData() { return feed_.Subscribe(weak_from_this()); }

Error DriverIEC104Server::Connect(mq::MQ&) { return feed_.Resubscribe(weak_from_this()); }

Error DriverIEC104Server::Lost(mq::MQ&) {
  feed_.Lost();
  return {};
}

}  // namespace relay::service
