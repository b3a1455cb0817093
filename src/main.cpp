// iec104-relay: an IEC 60870-5-104 controlled station that publishes the platform's live data.
#include <memory>
#include <string>
#include <vector>

#include "data_relay/app.h"
#include "logger/logger.h"
#include "service/server.h"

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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the mask, and only the frame's wait takes
  // the stop signals.
  data_relay::BlockStopSignals();
  logger::Infof("启动服务: 版本=%s", std::string(RELAY_VERSION));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto app = data_relay::NewApp(args);
  auto server = service::NewDriverIEC104Server();
  app->Start(std::make_shared<RunningService>(server));
}
