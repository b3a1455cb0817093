#include "data_relay/diagnostics_server.h"

#include <gperftools/profiler.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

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
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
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

}  // namespace

struct DiagnosticsServer::Impl {
  httplib::Server server;
};

DiagnosticsServer::DiagnosticsServer() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share a taken address instead of failing.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto text = [](httplib::Response& res, const std::string& body) { res.set_content(body, "text/plain; charset=utf-8"); };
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
    for (auto& [name, value] : diag::Snapshot()) out += name + ": " + value + "\n";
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
    fs::path file = fs::temp_directory_path() / Format("relay-cpu-%d.prof", static_cast<int>(::getpid()));
    if (!ProfilerStart(file.c_str())) {
      res.status = 500;
      return text(res, "the CPU profiler could not start\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    std::string body = readFile(file);
    std::error_code ec;
    fs::remove(file, ec);
    res.set_content(body, "application/octet-stream");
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
