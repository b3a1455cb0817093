// The running data relay instance: start-up (NewApp), the App the service is handed, and the
// run until a stop signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_relay/config.h"
#include "data_relay/contract.h"

namespace relay::etcd {
class Client;
}
namespace relay::metrics {
class Endpoint;
}

namespace relay::data_relay {

// Serves the metrics endpoint at `c.Host`:`c.Port` (port 0 picks a free one; the logger's dropped
// records among the metrics) and logs
// "metrics启动: 地址=%s"; when the address cannot be bound, logs "metrics启动: 地址=%s. %v" and
// gives none: the instance runs on without metrics.
std::unique_ptr<metrics::Endpoint> StartMetrics(const MetricsConfig& c);

// Blocks interrupt and termination in the calling thread. Call first in main, before any thread
// starts, so that every thread inherits the mask and only Start's wait receives them.
void BlockStopSignals();

// Everything start-up built, and the clean-up that releases it in order.
class Application : public App, public std::enable_shared_from_this<Application> {
 public:
  Application(const Config& conf, std::shared_ptr<etcd::Client> etcdClient, std::shared_ptr<apiclient::API> api,
              std::function<void()> apiCleanup, std::shared_ptr<mq::MQ> queue, std::function<void()> mqCleanup,
              std::unique_ptr<metrics::Endpoint> metricsEndpoint = nullptr);
  ~Application() override;

  std::shared_ptr<apiclient::API> GetAPIClient() const override { return api_; }
  std::shared_ptr<mq::MQ> GetMQ() const override { return mq_; }
  std::string GetProjectId() const override { return conf_.Project; }
  // Starts the link, waits for interrupt or termination, closes the sessions, stops the link and
  // the metrics endpoint, runs the clean-up and ends the process with status 0. A second signal during the stop ends
  // the process at once with status 1.
  [[noreturn]] void Start(std::shared_ptr<DataRelay> service) override;

  // The API client's clean-up, the queue's clean-up, then closing the etcd client ("关闭etcd: %v"
  // when that fails). Runs once.
  void CleanUp();

 private:
  const Config& conf_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<apiclient::API> api_;
  std::function<void()> apiCleanup_;
  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> mqCleanup_;
  std::unique_ptr<metrics::Endpoint> metrics_;
  std::once_flag cleaned_;
};

// Start-up: configuration (flags, environment, file, etcd document), identity, logger, the
// start-up record, the diagnostics and metrics endpoints, the etcd client, the API client and the
// queue.
// Every failure writes its text to standard error and ends the process with status 2.
// `args` are the command-line arguments after the program name.
std::shared_ptr<Application> NewApp(const std::vector<std::string>& args);

}  // namespace relay::data_relay
