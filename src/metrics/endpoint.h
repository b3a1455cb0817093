// The metrics endpoint: `GET /metrics` answers the text exposition of the process's metrics.
//
// A small HTTP server of its own (two serving threads), so that scrapes never wait behind the
// diagnostics pages' CPU profiles. Reads and writes time out after a few seconds, so a peer that
// connects and sends nothing holds a serving thread only briefly. Every other path is 404.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace relay::metrics {

class Endpoint {
 public:
  Endpoint();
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
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread serving_;
  int port_ = 0;
};

// "host:port", the host in brackets when it holds a ":".
std::string Address(const std::string& host, int port);

}  // namespace relay::metrics
