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
#include "service/tls.h"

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
  service::ServerOptions opts;
  const auto& conf = data_relay::Conf();
  opts.commandTimeout = conf.IEC104.CommandTimeout;
  opts.exchange = conf.MQ.Rabbit.Exchange;
  opts.queue = conf.MQ.Rabbit.Queue;
  const auto& listener = conf.IEC104;
  opts.listenAddress = listener.Listen;
  if (listener.MaxConnections <= 0) {
    data_relay::Fatal(errs::New(Format("iec104.maxConnections: %d is not a positive number", listener.MaxConnections)));
  }
  opts.maxConnections = static_cast<std::size_t>(listener.MaxConnections);
  opts.allow = listener.Allow;
  auto link = service::CheckLinkKeys({listener.Profile, listener.K, listener.W, listener.T1, listener.T2, listener.T3,
                                      listener.EventBuffer, listener.TimeTags});
  if (!link) data_relay::Fatal(link.error());
  opts.link = *link;
  if (auto allowed = service::ParseAllowList(opts.allow); !allowed) data_relay::Fatal(allowed.error());
  const auto& tls = listener.TLS;
  if (!tls.Cert.empty()) {
    auto ctx = service::NewTlsContext({tls.Cert, tls.Key, tls.CA, tls.RequireClientCert});
    if (!ctx) data_relay::Fatal(ctx.error());
    opts.tls = *ctx;
    logger::Infof("IEC 104 TLS已启用: 证书=%s, CA=%s, 要求客户端证书=%v", tls.Cert, tls.CA, tls.RequireClientCert);
  } else if (!tls.Key.empty() || !tls.CA.empty()) {
    // Without a certificate the listener would serve plain TCP, which is not what was asked for.
    data_relay::Fatal(errs::New("iec104.tls.cert: not set, but iec104.tls.key or iec104.tls.ca is"));
  }
  auto server = service::NewDriverIEC104Server(opts);
  registerDiagnostics(server);
  registerMetrics(server);
  app->Start(std::make_shared<RunningService>(server));
}
