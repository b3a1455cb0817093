#include "data_relay/diagnostics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/diagnostics.h"
#include "base/format.h"
#include "logger/logger.h"

namespace relay::data_relay {

namespace fs = std::filesystem;

std::string diagnosticsAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string threadsPage() {
  std::string out;
  std::error_code ec;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm = readFile(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = readFile(e.path() / "stat");
    // The state is the field after the parenthesised name.
    std::string state = "?";
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat.substr(close + 2, 1);
    }
    out += Format("%s\t%s\t%s\n", e.path().filename().string(), state, comm);
    ++n;
  }
  return Format("threads: %d\ntid\tstate\tname\n", n) + out;
}

std::string entriesPage(const std::vector<diag::Entry>& entries) {
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {  // NOLINT(modernize-loop-convert): newest first
    std::time_t t = std::chrono::system_clock::to_time_t(it->time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
    out += Format("%s %s %s %s\n", std::string(ts), it->family, it->failed ? "FAIL" : "ok", it->text);
  }
  return out.empty() ? "(none yet)\n" : out;
}

std::mutex profileMu;  // one CPU profile at a time

// The file one CPU profile is written to. The profiler opens it by name, following links and
// truncating what it finds; so the name lies in a directory made for this profile alone (mode
// 0700, unpredictable name), where no other user can plant anything. The file is created
// exclusively and read back through the descriptor taken at creation; file and directory go
// with the object.
class ProfileFile {
 public:
  ProfileFile() = default;
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;
  ~ProfileFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  Error Create() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string dir = (tmp / "relay-pprof-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return errs::New(Format("mkdtemp %s: %s", dir, std::string(std::strerror(errno))));
    dir_ = dir;
    std::string path = dir_ + "/cpu.prof";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errs::New(Format("open %s: %s", path, std::string(std::strerror(errno))));
    fd_ = fd;
    path_ = path;
    return {};
  }

  const std::string& path() const { return path_; }

  Result<std::string> ReadAll() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errs::New(Format("read %s: %s", path_, std::string(std::strerror(errno)))));
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// One connection's socket as the HTTP library reads and writes it, with every wait bounded by a
// deadline: while a request head is awaited, the head's deadline; afterwards each read and
// write by the options' bounds.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, const DiagnosticsOptions& opts) : fd_(fd), opts_(opts) {}

  // A head is awaited from `from` on.
  void AwaitHead(Clock::time_point from) {
    headDeadline_ = from + opts_.requestHeadTimeout;
    inHead_ = true;
  }
  void HeadRead() { inHead_ = false; }
  bool InHead() const { return inHead_; }

  bool is_readable() const override { return wait(POLLIN, readDeadline()); }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + opts_.writeTimeout); }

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
  Clock::time_point readDeadline() const { return inHead_ ? headDeadline_ : Clock::now() + opts_.requestHeadTimeout; }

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
  const DiagnosticsOptions& opts_;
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
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([at = Clock::now(), fn = std::move(fn)] {
      acceptedAt = at;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_{DiagnosticsServer::kWorkers};
};

// The library's server with its connection loop replaced: the library bounds each read on its
// own, so a client that sends its head an octet at a time, or sends nothing after connecting,
// could hold a worker for ever; here the whole head has one deadline, and a connection whose
// head did not arrive whole is closed rather than kept alive.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(DiagnosticsOptions opts) : opts_(opts) {
    new_task_queue = [] { return new StampingPool; };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream strm(sock, opts_);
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

  DiagnosticsOptions opts_;
};

}  // namespace

struct DiagnosticsServer::Impl {
  explicit Impl(DiagnosticsOptions opts) : server(opts) {}
  BoundedServer server;
};

DiagnosticsServer::DiagnosticsServer(DiagnosticsOptions opts) : impl_(std::make_unique<Impl>(opts)) {
  auto& s = impl_->server;
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share a taken address instead of failing.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto text = [](httplib::Response& res, const std::string& body) {
    res.set_content(body, "text/plain; charset=utf-8");
  };
  s.Get("/debug/pprof/", [text](const httplib::Request&, httplib::Response& res) {
    text(res,
         "/debug/pprof/threads   threads and their states\n"
         "/debug/pprof/status    process status (memory, threads, descriptors)\n"
         "/debug/pprof/vars      open sessions, cache sizes, link state\n"
         "/debug/pprof/profile   CPU profile, ?seconds=N (gperftools format for pprof)\n"
         "/debug/requests        recent data relay requests\n"
         "/debug/events          recent link and service events\n");
  });
  s.Get("/debug/pprof/threads", [text](const httplib::Request&, httplib::Response& res) { text(res, threadsPage()); });
  s.Get("/debug/pprof/status",
        [text](const httplib::Request&, httplib::Response& res) { text(res, readFile("/proc/self/status")); });
  s.Get("/debug/pprof/vars", [text](const httplib::Request&, httplib::Response& res) {
    std::string out;
    for (auto& [name, value] : diag::Snapshot()) {
      out += name;
      out += ": ";
      out += value;
      out += '\n';
    }
    text(res, out.empty() ? "(nothing registered)\n" : out);
  });
  s.Get("/debug/pprof/profile", [text](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) {
      try {
        seconds = std::stoi(req.get_param_value("seconds"));
      } catch (...) {
        res.status = 400;
        return text(res, "seconds must be a number\n");
      }
    }
    if (seconds < 1 || seconds > 300) {
      res.status = 400;
      return text(res, "seconds must be between 1 and 300\n");
    }
    std::unique_lock lk(profileMu, std::try_to_lock);
    if (!lk.owns_lock()) {
      res.status = 409;
      return text(res, "a profile is already running\n");
    }
    ProfileFile file;
    if (Error err = file.Create()) {
      res.status = 500;
      return text(res, Format("the CPU profile file could not be created: %v\n", err));
    }
    if (!ProfilerStart(file.path().c_str())) {
      res.status = 500;
      return text(res, "the CPU profiler could not start\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    auto body = file.ReadAll();
    if (!body) {
      res.status = 500;
      return text(res, Format("the CPU profile could not be read: %v\n", body.error()));
    }
    res.set_content(*body, "application/octet-stream");
  });
  s.Get("/debug/requests",
        [text](const httplib::Request&, httplib::Response& res) { text(res, entriesPage(diag::Requests())); });
  s.Get("/debug/events",
        [text](const httplib::Request&, httplib::Response& res) { text(res, entriesPage(diag::Events())); });
}

DiagnosticsServer::~DiagnosticsServer() { Stop(); }

Error DiagnosticsServer::Bind(const std::string& host, int port) {
  errno = 0;
  int got = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (got < 0) {
    int err = errno;
    return errs::New(Format("listen tcp %s: bind: %s", diagnosticsAddress(host, std::to_string(port)),
                            std::string(err ? std::strerror(err) : "cannot bind")));
  }
  port_ = got;
  return {};
}

void DiagnosticsServer::Serve() { impl_->server.listen_after_bind(); }

void DiagnosticsServer::Stop() { impl_->server.stop(); }

void StartDiagnostics(const std::string& host, const std::string& port) {
  std::string addr = diagnosticsAddress(host, port);
  std::thread([host, port, addr] {
    logger::Infof("pprof启动: 地址=%s", addr);
    int p = 0;
    try {
      p = std::stoi(port);
    } catch (...) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, errs::New(Format("invalid port %s", port)));
      return;
    }
    DiagnosticsServer server;
    if (Error e = server.Bind(host, p)) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, e);
      return;
    }
    server.Serve();
    logger::Errorf("pprof启动: 地址=%s. %v", addr, errs::New("server closed"));
  }).detach();
}

}  // namespace relay::data_relay
