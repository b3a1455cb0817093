// iec104-relay: an IEC 60870-5-104 controlled station that publishes the platform's live data.
#include <memory>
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
}

// What the metrics read of the service when scraped.
void registerMetrics(const std::shared_ptr<service::DriverIEC104Server>& server) {
  std::weak_ptr<service::DriverIEC104Server> w = server;
  metrics::SetSource(metrics::Source::LiveCachePoints, [w] {
    auto s = w.lock();
    return s ? static_cast<double>(s->LiveCacheSize().values) : 0.0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and only the frame's wait takes
  // the stop signals.
  data_relay::BlockStopSignals();
  logger::Infof("启动服务: 版本=%s", std::string(RELAY_VERSION));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto app = data_relay::NewApp(args);
  auto opts = service::StationOptionsFromConfig(data_relay::Conf().IEC104);
  if (!opts) data_relay::Fatal(opts.error());
  auto server = service::NewDriverIEC104Server(*opts);
  registerDiagnostics(server);
  registerMetrics(server);
  app->Start(std::make_shared<RunningService>(server));
}
