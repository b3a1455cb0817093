// The process's one HTTP server for its operator pages (diagnostics, status, metrics): the
// HTTP library's server with its connection loop replaced so that no client can hold a worker
// for longer than a fixed time.
//
// The library bounds each read on its own, so a client that sends its head an octet at a time,
// or sends nothing after connecting, could hold a worker for ever. Here a connection must deliver
// a whole request head within `requestHeadTimeout` of becoming ready for a request (accepted, or
// its previous answer written), counted from the accept even while it waits for a free worker;
// a connection whose head did not arrive whole is closed rather than kept alive. So a queue of
// slow clients holds the workers only until their deadlines pass, and a request that arrived
// behind them is answered then.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/error.h"

namespace relay::http {

struct Limits {
  // A connection must deliver a whole request head (request line and headers) within this time
  // of becoming ready for a request; once the head is in, each further read (of a body) is
  // bounded by the same time.
  std::chrono::milliseconds requestHeadTimeout{5000};
  // Bound of each wait for the client to take more of an answer.
  std::chrono::milliseconds writeTimeout{5000};
  // Connections served at once, one per worker thread; more wait for a free one.
  int workers = 8;
};

// "host:port", the host in brackets when it holds a ":".
std::string Address(const std::string& host, int port);

// Routes are added with the library's own members (Get, Post, ...) before serving.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(Limits limits = {});
  // Stops serving.
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one), with address reuse but never a shared port;
  // an error names the address and the cause ("listen tcp 127.0.0.1:9464: bind: Address
  // already in use"); then nothing serves.
  Error Bind(const std::string& host, int port);
  // Serves on the calling thread until Stop.
  void Serve();
  // Serves on a thread of its own; returns at once.
  void ServeInBackground();
  // Stops serving (also before serving has begun) and waits for the background thread.
  // Idempotent; any thread.
  void Stop();
  // The bound port (0 before a successful Bind).
  int Port() const { return port_; }
  const Limits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;

  const Limits limits_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
  std::thread background_;
};

}  // namespace relay::http
