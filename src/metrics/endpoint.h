// The metrics endpoint: `GET /metrics` answers the text exposition of the process's metrics.
//
// A server of its own, so that scrapes never wait behind the diagnostics pages' CPU profiles,
// on the process's bounded HTTP server (http/bounded_server.h): a client that connects and sends
// nothing, or trickles its request, is closed once its request head is overdue, so slow clients
// hold a worker only that long and a scrape behind them is answered. Every other path is 404.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/bounded_server.h"

namespace relay::metrics {

class Endpoint {
 public:
  explicit Endpoint(http::Limits limits = {});
  // Stops serving.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds `host`:`port` (port 0 picks a free one) and serves on a thread of its own; returns once
  // bound. An error names the address and the cause; then nothing serves.
  Error Start(const std::string& host, int port);
  // Stops serving and waits for the serving thread. Idempotent.
  void Stop();
  // The bound port (0 before a successful Start).
  int Port() const { return port_; }

 private:
  std::unique_ptr<http::BoundedServer> server_;
  int port_ = 0;
};

// "host:port", the host in brackets when it holds a ":".
std::string Address(const std::string& host, int port);

}  // namespace relay::metrics
