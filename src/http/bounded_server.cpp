#include "http/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace relay::http {

std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

namespace {

using Clock = std::chrono::steady_clock;

// One connection's socket as the HTTP library reads and writes it, with every wait bounded by a
// deadline: while a request head is awaited, the head's deadline; afterwards each read and
// write by the limits' bounds.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, const Limits& limits) : fd_(fd), limits_(limits) {}

  // A head is awaited from `from` on.
  void AwaitHead(Clock::time_point from) {
    headDeadline_ = from + limits_.requestHeadTimeout;
    inHead_ = true;
  }
  void HeadRead() { inHead_ = false; }
  bool InHead() const { return inHead_; }

  bool is_readable() const override { return wait(POLLIN, readDeadline()); }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.writeTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do n = ::recv(fd_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point readDeadline() const { return inHead_ ? headDeadline_ : Clock::now() + limits_.requestHeadTimeout; }

  // Past the deadline, what has already arrived is still taken: a request that came whole while
  // its connection waited for a worker is answered.
  bool wait(short events, Clock::time_point deadline) const {
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) return true;
      if (rc < 0 || left <= 60'000) return false;
    }
  }

  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  int fd_;
  const Limits& limits_;
  Clock::time_point headDeadline_{};
  bool inHead_ = false;
};

// When the connection now being served was accepted: set by the worker before it serves it.
thread_local Clock::time_point acceptedAt;

// The library's worker pool, with each connection stamped with the time it was accepted, so
// that its first head is due counting from the accept, not from when a worker got free: a
// queue of idle connections then cannot hold every worker once more, one after the other.
class StampingPool final : public httplib::TaskQueue {
 public:
  explicit StampingPool(int workers) : pool_(static_cast<size_t>(std::max(1, workers))) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([at = Clock::now(), fn = std::move(fn)] {
      acceptedAt = at;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

}  // namespace

BoundedServer::BoundedServer(Limits limits) : limits_(limits) {
  new_task_queue = [workers = limits_.workers] { return new StampingPool(workers); };
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // process share a taken address instead of failing.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_payload_max_length(64 * 1024);
}

BoundedServer::~BoundedServer() {
  Stop();
  // Bound and never served: the listening socket is still ours to close.
  if (socket_t s = svr_sock_.exchange(INVALID_SOCKET); s != INVALID_SOCKET) ::close(s);
}

Error BoundedServer::Bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return errs::New(Format("listen tcp %s: invalid port", Address(host, port)));
  errno = 0;
  const int got = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (got < 0) {
    const int err = errno;
    return errs::New(
        Format("listen tcp %s: bind: %s", Address(host, port), std::string(err ? std::strerror(err) : "cannot bind")));
  }
  port_ = got;
  return {};
}

void BoundedServer::Serve() {
  serving_ = true;
  if (!stopped_) listen_after_bind();
  ended_ = true;
}

void BoundedServer::ServeInBackground() {
  if (background_.joinable()) return;
  background_ = std::thread([this] { Serve(); });
}

void BoundedServer::Stop() {
  stopped_ = true;
  // The library's stop does nothing before the serving thread has begun to listen, and that
  // thread would then serve for ever: wait for it to begin (it does at once) or to have ended.
  while (serving_ && !is_running() && !ended_) std::this_thread::yield();
  stop();
  if (background_.joinable() && background_.get_id() != std::this_thread::get_id()) background_.join();
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream strm(sock, limits_);
  bool ret = false;
  Clock::time_point ready = acceptedAt;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    strm.AwaitHead(ready);
    if (!strm.is_readable()) break;
    bool connectionClosed = false;
    ret = process_request(strm, left == 1, connectionClosed, [&strm](httplib::Request&) { strm.HeadRead(); });
    if (!ret || connectionClosed || strm.InHead()) break;
    ready = Clock::now();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace relay::http
