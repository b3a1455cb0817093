// iec104-relay: an IEC 60870-5-104 controlled station that publishes the platform's live data.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/format.h"
#include "data_relay/app.h"
#include "data_relay/config.h"
#include "data_relay/fatal.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/server.h"
#include "service/station_options.h"

namespace {

using namespace relay;

// The service as the frame runs it: the data relay operations, plus closing the sessions on the
// stop signal.
class RunningService : public data_relay::DataRelay, public data_relay::SessionCloser {
 public:
  explicit RunningService(std::shared_ptr<service::DriverIEC104Server> s) : s_(std::move(s)) {}
  Result<std::string> HttpProxy(const Context& ctx, data_relay::App& app, const std::string& type,
                                const data_relay::Header& header, const std::string& body) override {
    return s_->HttpProxy(ctx, app, type, header, body);
  }
  Error Start(const Context& ctx, data_relay::App& app, const std::string& data) override {
    return s_->Start(ctx, app, data);
  }
  void CloseSessions() override { s_->CloseSessions(); }

 private:
  std::shared_ptr<service::DriverIEC104Server> s_;
};

// What the diagnostics page "/debug/pprof/vars" shows of the service.
void registerDiagnostics(const std::shared_ptr<service::DriverIEC104Server>& server) {
  std::weak_ptr<service::DriverIEC104Server> w = server;
  auto show = [w](auto f) {
    return [w, f]() -> std::string {
      auto s = w.lock();
      return s ? f(*s) : std::string("-");
    };
  };
  diag::Register("service.listenPort", show([](auto& s) { return std::to_string(s.ListenPort()); }));
  diag::Register("service.sessions", show([](auto& s) { return std::to_string(s.SessionCount()); }));
  diag::Register("service.pointTables", show([](auto& s) {
                   auto n = s.PointTableSize();
                   return Format("rtus=%d tags=%d commands=%d", n.rtus, n.tags, n.commands);
                 }));
  diag::Register("service.liveCache", show([](auto& s) {
                   auto n = s.LiveCacheSize();
                   return Format("tables=%d records=%d values=%d", n.tables, n.records, n.values);
                 }));
  // The frame capture, switched from the diagnostics endpoint.
  diag::RegisterAction("capture", [w](const std::string& arg) -> diag::ActionResult {
    auto s = w.lock();
    if (!s) return {false, "the service is gone"};
    if (arg == "on" || arg == "off" || arg == "toggle") {
      const bool on = arg == "toggle" ? !s->CaptureOn() : arg == "on";
      if (Error err = s->SetCapture(on)) return {false, err.text()};
    }
    return {true, s->CaptureOn() ? "capture on" : "capture off"};
  });
  // The status page: sessions, common addresses and the queue (the data relay link adds its own).
  diag::RegisterStatus("service", [w]() -> std::vector<diag::Table> {
    auto s = w.lock();
    return s ? s->StatusTables() : std::vector<diag::Table>{};
  });
}

// What the metrics read of the service when scraped.
void registerMetrics(const std::shared_ptr<service::DriverIEC104Server>& server) {
  std::weak_ptr<service::DriverIEC104Server> w = server;
  metrics::SetSource(metrics::Source::LiveCachePoints, [w] {
    auto s = w.lock();
    return s ? static_cast<double>(s->LiveCacheSize().values) : 0.0;
  });
  if (server->CertificateNotAfter()) {
    metrics::SetSource(metrics::Source::TlsCertificateExpiry, [w] {
      auto s = w.lock();
      auto notAfter = s ? s->CertificateNotAfter() : std::nullopt;
      if (!notAfter) return 0.0;
      return std::chrono::duration<double>(*notAfter - std::chrono::system_clock::now()).count();
    });
  }
}

// The signals an operator sends a running instance, apart from the stop signals: SIGHUP reads
// the TLS certificates again, SIGUSR2 switches the frame capture on or off. Blocked in every
// thread before any starts, and taken by one thread of their own.
sigset_t operatorSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);
  return set;
}

void watchOperatorSignals(const std::shared_ptr<service::DriverIEC104Server>& server) {
  std::thread([server] {
    const sigset_t set = operatorSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        logger::Infof("收到信号, 重新加载TLS证书: 信号=SIGHUP");
        (void)server->ReloadTls();
      } else if (sig == SIGUSR2) {
        server->ToggleCapture();
      }
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and only the frame's wait takes
  // the stop signals.
  data_relay::BlockStopSignals();
  const sigset_t operatorSet = operatorSignals();
  pthread_sigmask(SIG_BLOCK, &operatorSet, nullptr);
  logger::Infof("启动服务: 版本=%s", std::string(RELAY_VERSION));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto app = data_relay::NewApp(args);
  auto opts = service::StationOptionsFromConfig(data_relay::Conf().IEC104);
  if (!opts) data_relay::Fatal(opts.error());
  const auto& log = data_relay::Conf().Log;
  if (auto capture = service::CaptureSettingsOf(log.Capture, log.CaptureSize, log.CaptureFiles); !capture) {
    data_relay::Fatal(capture.error());
  } else {
    opts->capture = *capture;
  }
  auto server = service::NewDriverIEC104Server(*opts);
  registerDiagnostics(server);
  registerMetrics(server);
  watchOperatorSignals(server);
  app->Start(std::make_shared<RunningService>(server));
}
