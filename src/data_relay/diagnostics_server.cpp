/*
 * Turns /proc, the diag registry and the gperftools CPU profiler into text, HTML and JSON answers
 * over HTTP. The constructor registers every route; the owner then calls Bind and Serve, and the
 * handlers run on the server's worker threads, so helpers must tolerate overlapping calls.
 * StartDiagnostics runs that sequence in a detached thread which owns its server. Profiling is
 * process-wide state, so one mutex admits a single profile at a time.
 */
#include "data_relay/diagnostics_server.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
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
#include "data_relay/status_page.h"
#include "http/bounded_server.h"
#include "logger/logger.h"

namespace relay::data_relay {

namespace fs = std::filesystem;

// Without brackets the colons of an IPv6 literal would run into the one before the port.
std::string diagnosticsAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A thread may end while the directory is being walked; its files then read as empty and its row
// shows state "?" with no name. The rows are collected first because the heading needs their
// count.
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
    // Searches from the right because a thread name may itself contain ")". In "12 (a) b) S 1" the
    // last ")" is at index 8, so the state is the "S" at index 10. The length check keeps a
    // truncated line at "?".
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat.substr(close + 2, 1);
    }
    out += Format("%s\t%s\t%s\n", e.path().filename().string(), state, comm);
    ++n;
  }
  return Format("threads: %d\ntid\tstate\tname\n", n) + out;
}

// Expects the entries oldest first.
std::string entriesPage(const std::vector<diag::Entry>& entries) {
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {  // NOLINT(modernize-loop-convert): newest first
    std::time_t t = std::chrono::system_clock::to_time_t(it->time);
    std::tm tm{};
    // localtime_r fills a local tm; localtime would share one buffer between workers that render
    // pages at the same time.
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
  // The file goes before the directory, since rmdir removes only an empty one. Each member is set
  // only after its step has succeeded, so a Create that failed halfway removes just what it made.
  ~ProfileFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  Error Create() {
    std::error_code ec;
    // Honours TMPDIR; when that names no usable directory, /tmp is taken.
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string dir = (tmp / "relay-pprof-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `dir` holds the real name from here on.
    if (!::mkdtemp(dir.data())) return errs::New(Format("mkdtemp %s: %s", dir, std::string(std::strerror(errno))));
    // Recorded before the open below, so that the destructor removes the directory even when the
    // open fails.
    dir_ = dir;
    std::string path = dir_ + "/cpu.prof";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errs::New(Format("open %s: %s", path, std::string(std::strerror(errno))));
    fd_ = fd;
    path_ = path;
    return {};
  }

  const std::string& path() const { return path_; }

  // Reads at explicit offsets from 0, independent of the descriptor's own position. A file of
  // 100000 octets typically arrives as 65536, then 34464, and the read that returns 0 ends the
  // loop. An interrupted read is repeated at the same offset.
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

}  // namespace

// Keeps the HTTP server's type out of the header. The time bounds come from the options, while the
// number of workers is fixed.
struct DiagnosticsServer::Impl {
  explicit Impl(DiagnosticsOptions opts)
      : server(http::Limits{opts.requestHeadTimeout, opts.writeTimeout, DiagnosticsServer::kWorkers}) {}
  http::BoundedServer server;
};

DiagnosticsServer::DiagnosticsServer(DiagnosticsOptions opts) : impl_(std::make_unique<Impl>(opts)) {
  auto& s = impl_->server;
  // The handlers capture this helper by value because they outlive the constructor's locals.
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
         "/debug/events          recent link and service events\n"
         "/debug/capture         frame capture state; POST ?state=on|off|toggle switches it\n"
         "/status                sessions, common addresses, links (HTML; /status.json as JSON)\n");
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
        // stoi throws both for text without a leading number and for a value beyond int; either
        // way the answer is 400. It stops at the first non-digit, so "10s" counts as 10.
        seconds = std::stoi(req.get_param_value("seconds"));
      } catch (...) {
        res.status = 400;
        return text(res, "seconds must be a number\n");
      }
    }
    // The upper bound matters because the request occupies one of the workers for the whole time.
    if (seconds < 1 || seconds > 300) {
      res.status = 400;
      return text(res, "seconds must be between 1 and 300\n");
    }
    // Tries instead of waiting: a second request gets 409 at once and does not tie up another
    // worker for up to 300 s.
    std::unique_lock lk(profileMu, std::try_to_lock);
    if (!lk.owns_lock()) {
      res.status = 409;
      return text(res, "a profile is already running\n");
    }
    // Declared after the lock and therefore destroyed before it, so the file and directory are
    // gone before the next profile can begin.
    ProfileFile file;
    if (Error err = file.Create()) {
      res.status = 500;
      return text(res, Format("the CPU profile file could not be created: %v\n", err));
    }
    // The profiler opens the existing file by name and truncates it, so the descriptor held by
    // `file` still refers to the same file.
    if (!ProfilerStart(file.path().c_str())) {
      res.status = 500;
      return text(res, "the CPU profiler could not start\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Must precede ReadAll: stopping writes out the samples still buffered, without which the
    // profile would be incomplete.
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
  // The frame capture: GET shows whether it runs, POST ?state=on|off|toggle switches it.
  auto capture = [text](const std::string& arg, httplib::Response& res) {
    // An empty argument, as GET passes it, asks for the state only. No result means that no
    // capture action is registered; a result that is not ok becomes 409 with the action's own
    // text.
    auto r = diag::RunAction("capture", arg);
    if (!r) {
      res.status = 404;
      return text(res, "no frame capture in this instance\n");
    }
    if (!r->ok) res.status = 409;
    text(res, r->text + "\n");
  };
  s.Get("/debug/capture", [capture](const httplib::Request&, httplib::Response& res) { capture("", res); });
  s.Post("/debug/capture", [capture, text](const httplib::Request& req, httplib::Response& res) {
    const std::string state = req.has_param("state") ? req.get_param_value("state") : "toggle";
    // Also turns away an explicit empty "?state=", which would otherwise reach the action as a
    // mere query.
    if (state != "on" && state != "off" && state != "toggle") {
      res.status = 400;
      return text(res, "state must be on, off or toggle\n");
    }
    capture(state, res);
  });
  s.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusHtml(diag::Status(), std::chrono::system_clock::now()), "text/html; charset=utf-8");
  });
  s.Get("/status.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusJson(diag::Status(), std::chrono::system_clock::now()), "application/json");
  });
}

// Serve works on impl_, so a thread inside Serve must be joined before the object is destroyed.
DiagnosticsServer::~DiagnosticsServer() { Stop(); }

Error DiagnosticsServer::Bind(const std::string& host, int port) {
  if (Error err = impl_->server.Bind(host, port)) return err;
  // Read back from the server because port 0 lets the system choose one.
  port_ = impl_->server.Port();
  return {};
}

void DiagnosticsServer::Serve() { impl_->server.Serve(); }

void DiagnosticsServer::Stop() { impl_->server.Stop(); }

void StartDiagnostics(const std::string& host, const std::string& port) {
  std::string addr = diagnosticsAddress(host, port);
  // Everything is captured by copy, as the detached thread outlives this call and its arguments.
  std::thread([host, port, addr] {
    logger::Infof("pprof启动: 地址=%s", addr);
    int p = 0;
    try {
      // An exception leaving the thread function would terminate the whole process, so a bad port
      // is caught and logged.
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
