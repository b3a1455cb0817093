#include "metrics/endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "metrics/metrics.h"

namespace relay::metrics {

namespace {
constexpr int kServingThreads = 2;
constexpr time_t kIoTimeoutSeconds = 5;
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
}  // namespace

std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

struct Endpoint::Impl {
  httplib::Server server;
  std::atomic<bool> ended{false};
};

Endpoint::Endpoint() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // process share a taken address instead of failing.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  s.set_read_timeout(kIoTimeoutSeconds, 0);
  s.set_write_timeout(kIoTimeoutSeconds, 0);
  s.set_keep_alive_timeout(kIoTimeoutSeconds);
  s.set_payload_max_length(4096);
  s.Get("/metrics",
        [](const httplib::Request&, httplib::Response& res) { res.set_content(Exposition(), kContentType); });
}

Endpoint::~Endpoint() { Stop(); }

Error Endpoint::Start(const std::string& host, int port) {
  if (port < 0 || port > 65535) return errs::New(Format("listen tcp %s: invalid port", Address(host, port)));
  errno = 0;
  auto& s = impl_->server;
  const int got = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
  if (got < 0) {
    const int err = errno;
    return errs::New(
        Format("listen tcp %s: bind: %s", Address(host, port), std::string(err ? std::strerror(err) : "cannot bind")));
  }
  port_ = got;
  serving_ = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->ended = true;
  });
  return {};
}

void Endpoint::Stop() {
  if (!serving_.joinable()) return;
  // The library's stop does nothing before the serving thread has begun to listen, and that
  // thread would then serve for ever: wait for it to begin (it does at once) or to have ended.
  while (!impl_->server.is_running() && !impl_->ended) std::this_thread::yield();
  impl_->server.stop();
  serving_.join();
}

}  // namespace relay::metrics
