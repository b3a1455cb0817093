/*
 * Brings the service up, runs it until a stop signal arrives and takes it down in order. NewApp
 * loads the configuration, sets up logging and metrics, then connects to etcd, the platform API
 * and the message queue, ending the process if a required step fails. Start launches the link,
 * sleeps in sigwait and then stops sessions, link, metrics and clients before exiting. Stop
 * signals must be blocked in every thread for this to work, so BlockStopSignals belongs before any
 * other thread starts.
 */
#include "data_relay/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "apiclient/client.h"
#include "data_relay/bootstrap_config.h"
#include "data_relay/diagnostics_server.h"
#include "data_relay/fatal.h"
#include "data_relay/file_limit.h"
#include "data_relay/library_logs.h"
#include "data_relay/link.h"
#include "etcd/client.h"
#include "logger/logger.h"
#include "metrics/endpoint.h"
#include "mq/mq.h"

namespace relay::data_relay {

namespace {

// Blocking, waiting and the final poll share this set; a signal missing from it would keep its
// default action and end the process without the orderly stop.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return Format("signal %d", sig);
  }
}

[[noreturn]] void exitNow(int status, const std::string& stopLine = {}) { ExitFlushed(status, stopLine); }

}  // namespace

// A failed start is logged and gives nullptr, so the service carries on without metrics; Start
// checks for that before stopping the endpoint.
std::unique_ptr<metrics::Endpoint> StartMetrics(const MetricsConfig& c) {
  metrics::SetSource(metrics::Source::LogRecordsDropped, [] { return static_cast<double>(logger::DroppedRecords()); });
  const std::string addr = metrics::Address(c.Host, static_cast<int>(c.Port));
  auto ep = std::make_unique<metrics::Endpoint>();
  if (Error e = ep->Start(c.Host, static_cast<int>(c.Port))) {
    logger::Errorf("metrics启动: 地址=%s. %v", addr, e);
    return nullptr;
  }
  logger::Infof("metrics启动: 地址=%s", metrics::Address(c.Host, ep->Port()));
  return ep;
}

// The mask belongs to the calling thread and is inherited by threads it creates later. Threads
// that already run keep their own mask and could still receive the signal.
void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Application::Application(const Config& conf, std::shared_ptr<etcd::Client> etcdClient,
                         std::shared_ptr<apiclient::API> api, std::function<void()> apiCleanup,
                         std::shared_ptr<mq::MQ> queue, std::function<void()> mqCleanup,
                         std::unique_ptr<metrics::Endpoint> metricsEndpoint)
    : conf_(conf),
      etcd_(std::move(etcdClient)),
      api_(std::move(api)),
      apiCleanup_(std::move(apiCleanup)),
      mq_(std::move(queue)),
      mqCleanup_(std::move(mqCleanup)),
      metrics_(std::move(metricsEndpoint)) {}

// Does not run the cleanup callbacks; that takes a call to CleanUp.
Application::~Application() = default;

void Application::CleanUp() {
  // Repeated calls do nothing, and a concurrent caller waits until the first has finished. etcd is
  // closed last because the API client was built on it.
  std::call_once(cleaned_, [&] {
    if (apiCleanup_) apiCleanup_();
    if (mqCleanup_) mqCleanup_();
    if (etcd_) {
      if (Error e = etcd_->Close()) logger::Errorf("关闭etcd: %v", e);
    }
  });
}

void Application::Start(std::shared_ptr<DataRelay> service) {
  auto link = std::make_shared<Client>(conf_.DataRelayGrpc,
                                       Identity{conf_.InstanceID, conf_.Project, conf_.Service.ID, conf_.Service.Name});
  // shared_from_this needs the application to be owned by a shared_ptr, as NewApp arranges.
  link->Start(shared_from_this(), service);

  // The signals are blocked in every thread (BlockStopSignals), so they queue until this wait.
  sigset_t set = stopSignals();
  BlockStopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }

  // From here on a second signal ends the process at once.
  auto secondSignal = [](int again) {
    logger::Errorf("再次收到信号, 立即退出: 信号=%v", signalName(again));
    exitNow(1);
  };
  // Stopping may take long, so the watch for a second signal has a thread of its own. It captures
  // by value and does not lean on the locals of Start.
  std::thread([set, secondSignal] {
    int again = 0;
    while (sigwait(&set, &again) != 0) {
    }
    secondSignal(again);
  }).detach();

  // Closing sessions is optional for a service; one that does not implement SessionCloser is
  // skipped. It happens while the link is still up.
  if (auto* closer = dynamic_cast<SessionCloser*>(service.get())) closer->CloseSessions();
  link->Stop();
  if (metrics_) metrics_->Stop();
  const std::string stopLine = Format("关闭服务: 信号=%v", signalName(sig));
  logger::Debugf("%s", stopLine);
  CleanUp();
  // A signal that arrived during the stop counts even if the watching thread has not run yet.
  timespec now{0, 0};
  // The zero timeout makes this a poll: it returns a pending signal's number, or -1 at once. A
  // second signal therefore ends with status 1, a single one with 0.
  if (int again = sigtimedwait(&set, nullptr, &now); again > 0) secondSignal(again);
  exitNow(0, stopLine);
}

std::shared_ptr<Application> NewApp(const std::vector<std::string>& args) {
  Config& conf = Conf();
  // Before the first channel: reading the etcd document already speaks gRPC.
  RouteLibraryLogs(4);
  // One bound for every wait of start-up: etcd's document, etcd's client, the platform's
  // registry and the broker.
  StartupWait wait;
  ConfigSources src;
  src.wait = &wait;
  if (Error e = LoadConfig(args, conf, src)) Fatal(e);
  logger::InitLogger(conf.Log);
  // Replaces the provisional level 4 set above, now that the configured level is known.
  RouteLibraryLogs(conf.Log.Level);
  LogStartupConfig(conf);
  RaiseAndLogOpenFileLimit();
  if (conf.Pprof.Enable) StartDiagnostics(conf.Pprof.Host, conf.Pprof.Port);
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  if (conf.Metrics.Enable) metricsEndpoint = StartMetrics(conf.Metrics);

  std::shared_ptr<etcd::Client> etcdClient;
  Error err = wait.Until("etcd", [&](std::chrono::nanoseconds left) -> Error {
    // The client keeps the configured time-out for what it does later.
    auto made = etcd::NewConn(BoundedDial(conf.Etcd, left));
    if (!made) return made.error();
    // The callback can return only an Error, so the result leaves through the captured variable,
    // which is set on success alone. The two steps below work the same way, and their later
    // dereferences rely on Fatal not returning.
    etcdClient = *made;
    return {};
  });
  if (err) Fatal(err);

  std::optional<apiclient::NewClientResult> api;
  err = wait.Until("etcd (平台服务注册)", [&](std::chrono::nanoseconds) -> Error {
    // Needs the etcd client from the step before, so these two waits cannot change places.
    auto made = apiclient::NewClient(etcdClient, conf.App.API);
    if (!made) return made.error();
    api = std::move(*made);
    return {};
  });
  if (err) Fatal(err);

  std::optional<mq::Opened> opened;
  err = wait.Until("消息队列", [&](std::chrono::nanoseconds) -> Error {
    auto made = mq::NewMQ(conf.MQ);
    if (!made) return made.error();
    opened = std::move(*made);
    return {};
  });
  if (err) Fatal(errs::Errorf("初始化消息队列错误: %w", err));
  auto [queue, mqCleanup] = std::move(*opened);

  return std::make_shared<Application>(conf, etcdClient, api->client, api->cleanup, queue, mqCleanup,
                                       std::move(metricsEndpoint));
}

}  // namespace relay::data_relay
