// The diagnostics endpoint: HTTP pages that show what a running instance is doing.
//
//   /debug/pprof/           index
//   /debug/pprof/threads    every thread of the process with its name and state
//   /debug/pprof/status     the kernel's view of the process (memory, threads, fds)
//   /debug/pprof/vars       the registered providers: open sessions, cache sizes, link state
//   /debug/pprof/profile    a CPU profile over ?seconds=N (default 30, at most 300), in the
//                           gperftools format that `pprof` reads; the profiler writes it into a
//                           file of a fresh directory only this user can enter, removed once read
//   /debug/requests         recent data relay requests and their results
//   /debug/events           recent life-cycle events of the link and the service
//   /debug/capture          whether the frame capture runs; POST ?state=on|off|toggle switches
//                           it (404 when the instance has no capture action)
//   /status                 the status page: sessions, common addresses, links (HTML)
//   /status.json            the same as JSON
//
// Served by the process's bounded HTTP server (http/bounded_server.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace relay::data_relay {

// "host:port", the host in brackets when it holds a ":".
std::string diagnosticsAddress(const std::string& host, const std::string& port);

struct DiagnosticsOptions {
  // A connection must deliver a whole request head (request line and headers) within this time
  // of becoming ready for a request (accepted, or its previous answer written), or it is closed.
  // This bounds how long one client, idle or trickling octets, holds a worker. Once the head is
  // in, each further read (of a body) is bounded by the same time.
  std::chrono::milliseconds requestHeadTimeout{5000};
  // Bound of each wait for the client to take more of an answer.
  std::chrono::milliseconds writeTimeout{5000};
};

class DiagnosticsServer {
 public:
  // Connections are served by this many worker threads; more wait for a free one.
  static constexpr int kWorkers = 8;

  explicit DiagnosticsServer(DiagnosticsOptions opts = {});
  ~DiagnosticsServer();
  // Binds the address; an error names the address and the cause.
  Error Bind(const std::string& host, int port);
  // Serves until Stop; returns when serving has ended.
  void Serve();
  void Stop();
  int Port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Starts the endpoint in a background thread: logs "pprof启动: 地址=%s", and when serving ends
// (the address is taken, for example) logs "pprof启动: 地址=%s. %v"; the instance goes on.
void StartDiagnostics(const std::string& host, const std::string& port);

}  // namespace relay::data_relay
