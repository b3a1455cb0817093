/*
 * Keeps two bidirectional gRPC streams open to a data relay service, hands each request read from
 * them to a service object and sends the result back. One link thread repeats a cycle: make the
 * channel, start a task per stream, then run the health check itself; when that returns, the
 * channel is torn down and the cycle begins again. Contexts stop the loops, but a blocked gRPC
 * call does not see them, so open calls are kept in a list that close() cancels. Requests are
 * handled in detached threads that share ownership of the client and the stream.
 */
#include "data_relay/link.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "base/diagnostics.h"
#include "datarelay/data_relay.grpc.pb.h"
#include "json/json.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace relay::data_relay {

namespace pb = ::datarelay;
using Stub = pb::DataRelayInstanceService::Stub;

namespace grpc {

namespace {
// Writes two digits per byte, high half first: "p1" is the bytes 0x70 0x31 and becomes "7031". The
// loop variable is unsigned because a byte above 0x7F, as in UTF-8 text, could otherwise be
// negative and index outside the digit table.
std::string lowerHex(const std::string& s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 0xF];
  }
  return out;
}
}  // namespace

Context GetGrpcContext(const Context& ctx, const std::string& instanceId, const std::string& projectId,
                       const std::string& serviceId, const std::string& serviceName) {
  // Plain gRPC metadata values may hold printable ASCII only, while a service name can be any
  // UTF-8 text; the hexadecimal form fits both.
  Metadata md{{"instanceid", lowerHex(instanceId)},
              {"projectid", lowerHex(projectId)},
              {"id", lowerHex(serviceId)},
              {"name", lowerHex(serviceName)}};
  return ctx.WithValue<OutgoingMetadataKey>(std::move(md));
}

}  // namespace grpc

namespace {

constexpr const char* kRunModule = "运行服务";
constexpr const char* kHealthModule = "健康检查";
constexpr const char* kStartModule = "启动服务";
constexpr const char* kProxyModule = "Http代理";

Error statusError(const ::grpc::Status& s) {
  return errs::New(Format("rpc error: code = %d desc = %s", static_cast<int>(s.error_code()), s.error_message()));
}

// Copies a context's deadline and outgoing metadata to a gRPC call. The deadline is carried over
// as time remaining, because the context counts on its own clock and gRPC is given a system_clock
// time. Cancelling the context later does not reach the call.
void applyContext(::grpc::ClientContext& cc, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Context::Clock::now()));
  }
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    for (const auto& [k, v] : *md) cc.AddMetadata(k, v);
  }
}

// Codes without a name here are logged as their number, so 7 gives "7".
std::string codeName(int code) {
  switch (code) {
    case pb::Error::Health: return "Health";
    case pb::Error::Start: return "Start";
    case pb::Error::HttpProxy: return "HttpProxy";
    default: return std::to_string(code);
  }
}

}  // namespace

// One open stream: the reader is the stream task, the writers are the request handlers, which
// send one at a time and never after the stream has finished.
template <class Req>
struct OpenStream {
  // Declared before the stream so that it is destroyed after it: gRPC needs the ClientContext to
  // outlive the call.
  std::shared_ptr<::grpc::ClientContext> cc;
  std::unique_ptr<::grpc::ClientReaderWriter<pb::Result, Req>> rw;
  std::mutex writeMu;
  bool finished = false;

  // Returns false without touching the stream once finish() has run. A handler can end long after
  // its stream did, and the mutex also keeps two handlers from writing at once, which gRPC does
  // not allow.
  bool send(const pb::Result& r) {
    std::lock_guard lk(writeMu);
    if (finished) return false;
    return rw->Write(r);
  }
  // Half-closes the sending side and collects the stream's status.
  std::pair<bool, ::grpc::Status> finish() {
    // Waits for a write in progress; setting the flag under the same mutex means that no write can
    // follow WritesDone.
    std::lock_guard lk(writeMu);
    finished = true;
    bool halfClosed = rw->WritesDone();
    return {halfClosed, rw->Finish()};
  }
};

// Shares the context with the code that makes the call, so close() can cancel it without caring
// whether that code has just finished.
struct Client::Call {
  std::shared_ptr<::grpc::ClientContext> cc;
};

Client::Client(grpc::Config cfg, Identity id) : cfg_(std::move(cfg)), id_(std::move(id)) {}

Client::~Client() {
  // This callback holds a plain `this`, so it has to go before the members it reads. The status
  // callback holds a weak pointer instead.
  diag::Unregister("link.streams");
  diag::UnregisterStatus("link");
  if (clean) clean();
  if (linkThread_.joinable()) linkThread_.join();
}

void Client::Start(std::shared_ptr<App> a, std::shared_ptr<DataRelay> s) {
  // Both pointers are set before the link thread exists, so the handlers can read them without a
  // lock.
  app = std::move(a);
  service = std::move(s);
  streamCount.store(0);
  diag::Register("link.streams", [this] { return std::to_string(streamCount.load()); });
  // The weak pointer is empty unless a shared_ptr owns the client. Once the client is gone the
  // callback yields no tables.
  diag::RegisterStatus("link", [w = weak_from_this()]() -> std::vector<diag::Table> {
    auto self = w.lock();
    return self ? self->statusTables() : std::vector<diag::Table>{};
  });
  start();
}

void Client::Stop() {
  Context ctx = logger::NewModuleContext(Context(), kRunModule);
  logger::Default().InfoContext(ctx, "停止连接");
  if (clean) clean();
  // Cancels a health call in progress, which would otherwise run on to its own deadline and hold
  // up the join. The link thread calls close() as well when its cycle ends; whichever comes second
  // only logs.
  close();
  if (linkThread_.joinable()) linkThread_.join();
  // Comes after the join because the link thread sets "down" as its cycle ends and would overwrite
  // this.
  setState("stopped");
  diag::RecordEvent("link", "stopped");
}

void Client::start() {
  auto [runCtx, cancel] = WithCancel(logger::NewModuleContext(Context(), kRunModule));
  clean = cancel;
  linkThread_ = std::thread([this, runCtx = runCtx] {
    while (!runCtx.Done()) {
      auto w = cfg_.WaitTime;
      if (Error e = run(runCtx)) logger::Default().ErrorContext(runCtx, "%s", e.text());
      // The pause follows every cycle, whether it failed to make a channel or ended after a
      // working link.
      runCtx.WaitFor(w);
    }
  });
}

// Runs one cycle of the link. An error means that the channel could not be made; a link that
// worked and then ended returns an empty error, so start() logs nothing for it.
Error Client::run(const Context& runCtx) {
  diag::RecordEvent("link", Format("dialling %s:%d", cfg_.Host, cfg_.Port));
  if (Error e = connDriver(runCtx)) {
    diag::RecordEvent("link", e.text(), true);
    setState("down");
    return e;
  }
  diag::RecordEvent("link", "linked");
  auto [streamCtx, cancelStreams] = WithCancel(runCtx);
  std::thread startTask([this, c = streamCtx] { startSteam(c, StreamKind::Start); });
  std::thread proxyTask([this, c = streamCtx] { startSteam(c, StreamKind::HttpProxy); });
  // Blocks here for as long as the link is to be kept; each return from it leads to a rebuild or
  // to the end.
  healthCheck(runCtx, streamCtx);
  setState("down");
  // The order matters: cancelling first keeps the stream tasks from opening new streams, close()
  // then ends the reads they are blocked in, and only after that can the joins return.
  cancelStreams();
  close();
  startTask.join();
  proxyTask.join();
  diag::RecordEvent("link", "channel closed; waiting before the next cycle");
  return {};
}

Error Client::connDriver(const Context& runCtx) {
  std::unique_lock lk(lock);
  logger::Default().InfoContext(runCtx, "连接数据中转服务: 配置=%+v", cfg_);
  std::string target = Format("%s:%d", cfg_.Host, cfg_.Port);
  ::grpc::ChannelArguments args;
  // The limit counts units of 2^20 bytes and is worked out in 64 bits, because gRPC takes an int:
  // 4 gives 4194304, while 2048 gives 2147483648, one above INT32_MAX, and is capped to
  // 2147483647.
  const int64_t limit = cfg_.Limit * (int64_t{1} << 20);
  const int capped = limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit);
  args.SetMaxReceiveMessageSize(capped);
  args.SetMaxSendMessageSize(capped);
  // Creating a channel does not connect it, so an unreachable service shows up later, in waitReady
  // or in the health call.
  auto ch = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  if (!ch) return errs::New(Format("grpc dial %s: %s", target, "channel not created"));
  conn = std::move(ch);
  cli = std::make_shared<Stub>(conn);
  // Reset under the same lock that replaces the channel, so the flag always speaks of the current
  // one.
  closed_ = false;
  return {};
}

std::shared_ptr<Stub> Client::stub() {
  std::shared_lock lk(lock);
  // The copy keeps the stub alive for the caller after the lock is released.
  return cli;
}

std::shared_ptr<Client::Call> Client::track(std::shared_ptr<::grpc::ClientContext> cc) {
  auto call = std::make_shared<Call>(Call{std::move(cc)});
  std::lock_guard lk(callsMu_);
  calls_.push_back(call);
  return call;
}

void Client::untrack(const std::shared_ptr<Call>& call) {
  std::lock_guard lk(callsMu_);
  std::erase(calls_, call);
}

void Client::setState(const char* state) {
  // The metric is 1 for "up" only; every other state counts as 0.
  metrics::LinkUp(std::string_view(state) == "up");
  std::lock_guard lk(stateMu_);
  // Setting the same state again keeps the old time, so "since" is the moment of the last real
  // change.
  if (state_ == state) return;
  state_ = state;
  stateSince_ = std::chrono::system_clock::now();
}

std::vector<diag::Table> Client::statusTables() {
  diag::Table t{"dataRelayLink", "Data relay link", {"address", "state", "since", "streams"}, {}};
  std::lock_guard lk(stateMu_);
  t.rows.push_back(
      {Format("%s:%d", cfg_.Host, cfg_.Port), state_, diag::UtcText(stateSince_), int64_t{streamCount.load()}});
  return {t};
}

void Client::close() {
  std::unique_lock lk(lock);
  // The pointer stays set after closing, so null means that no channel was ever made.
  if (!conn) return;
  if (closed_) {
    logger::Default().Errorf("关闭grpc连接. %v", errs::New("grpc: the client connection is closing"));
    return;
  }
  // Set before the list is walked. A call tracked too late to be found there sees the flag in its
  // own check and cancels itself.
  closed_ = true;
  // Closing the channel ends every call on it.
  std::lock_guard cl(callsMu_);
  for (auto& c : calls_) c->cc->TryCancel();
}

// Keeps one kind of stream open: each time it ends, for whatever reason, it is opened again after
// WaitTime until the cycle's context is cancelled. Both stream methods return an error on every
// path, so the log line below always has one to show.
void Client::startSteam(const Context& streamCtx, StreamKind kind) {
  const bool isStart = kind == StreamKind::Start;
  const char* prefix = isStart ? "start" : "httpProxy";
  while (!streamCtx.Done()) {
    // The stream's context ignores cancellation; a running stream is ended by close() through its
    // tracked call.
    Context ctx = logger::NewModuleContext(WithoutCancel(streamCtx), isStart ? kStartModule : kProxyModule);
    logger::Default().InfoContext(ctx, "%s: 启动stream", prefix);
    Error e = isStart ? StartStream(ctx) : HttpProxyStream(ctx);
    logger::Default().ErrorContext(logger::NewErrorContext(ctx, e), "%s: stream创建错误", prefix);
    streamCtx.WaitFor(cfg_.WaitTime);
  }
  logger::Default().InfoContext(streamCtx, "%s: 通过上下文关闭stream检查", prefix);
}

namespace {

// Waits (bounded) for the channel to be ready, so that a stream counts as open only when the
// data relay service can be reached.
Error waitReady(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::nanoseconds bound) {
  auto deadline =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(bound);
  // Takes no notice of cancellation, so the bound is also the longest that run() waits for a task
  // standing here.
  if (ch->WaitForConnected(deadline)) return {};
  return errs::New("rpc error: code = Unavailable desc = 数据中转服务不可达");
}

}  // namespace

template <class Req, class Open>
auto Client::openStream(const Context& ctx, const char* prefix, Open open)
    -> Result<std::pair<std::shared_ptr<OpenStream<Req>>, std::shared_ptr<Call>>> {
  Context mdCtx = grpc::GetGrpcContext(ctx, id_.InstanceId, id_.ProjectId, id_.ServiceId, id_.ServiceName);
  std::shared_ptr<::grpc::Channel> ch;
  {
    std::shared_lock lk(lock);
    ch = conn;
  }
  auto s = stub();
  if (!s || !ch) return Fail(errs::New("rpc error: code = Unavailable desc = 连接未建立"));
  if (Error e = waitReady(ch, cfg_.WaitTime)) return Fail(e);

  auto st = std::make_shared<OpenStream<Req>>();
  st->cc = std::make_shared<::grpc::ClientContext>();
  applyContext(*st->cc, mdCtx);
  // Tracking comes first and the check of closed_ second. If close() runs in between, at least one
  // side sees the other; with the order reversed a call could slip through and its read would
  // block the join.
  auto call = track(st->cc);
  {
    std::shared_lock lk(lock);
    if (closed_) st->cc->TryCancel();
  }
  st->rw = open(*s, st->cc.get());
  logger::Default().InfoContext(ctx, "%s: stream连接成功", prefix);
  // Counted only once the stream exists. The earlier returns leave nothing to undo, so callers use
  // endStream only after a successful open.
  streamCount.fetch_add(1);
  metrics::LinkStreamOpened();
  return std::make_pair(st, call);
}

template <class Req>
Error Client::endStream(const Context& ctx, const char* prefix, OpenStream<Req>& st,
                        const std::shared_ptr<Call>& call) {
  streamCount.fetch_sub(1);
  metrics::LinkStreamClosed();
  auto [halfClosed, status] = st.finish();
  untrack(call);
  if (!halfClosed) logger::Default().ErrorContext(ctx, "%s: stream关闭错误", prefix);
  // A clean end is reported as "EOF" rather than as no error, so the caller logs why the stream
  // has to be opened again.
  if (status.ok()) return errs::New("EOF");
  return statusError(status);
}

// Reads start requests until the stream ends and runs each in its own thread, so a slow one does
// not hold up the next. Answers can therefore leave in another order than the requests came; the
// request id copied into the result pairs them.
Error Client::StartStream(const Context& ctx) {
  auto opened = openStream<pb::DataRelayInstanceStartRequest>(
      ctx, "start", [](Stub& s, ::grpc::ClientContext* cc) { return s.StartStream(cc); });
  if (!opened) return opened.error();
  // Named apart: clang (and so clang-tidy) does not let a lambda capture a structured binding.
  auto st = opened->first;
  auto call = opened->second;

  auto self = shared_from_this();
  pb::DataRelayInstanceStartRequest req;
  while (st->rw->Read(&req)) {
    // Built from a fresh context, so the end of the stream does not cancel a start under way; only
    // the timeout limits it.
    Context recvCtx = logger::NewModuleContext(Context(), kStartModule);
    logger::Default().DebugContext(recvCtx, "start: 接收到开始请求");
    // The request is captured by copy because the next Read overwrites it; the two shared pointers
    // keep the client and the stream alive for as long as the detached thread needs them.
    std::thread([self, st, req, recvCtx] {
      auto [hctx, cancel] = WithTimeout(recvCtx, self->cfg_.Timeout);
      pb::Result res;
      res.set_request(req.request());
      bool abnormal = false;
      // An exception leaving the thread's function would end the process, so each one becomes a
      // failed result.
      try {
        Error e = self->service->Start(hctx, *self->app, req.data());
        res.set_status(!e);
        res.set_info(e ? "执行错误" : "ok");
        if (e) res.set_detail(e.text());
      } catch (const std::exception& ex) {
        abnormal = true;
        logger::Default().ErrorContext(hctx, "%s", std::string(ex.what()));
        res.set_status(false);
        res.set_info("执行错误");
        res.set_detail(ex.what());
      } catch (...) {
        abnormal = true;
        logger::Default().ErrorContext(hctx, "%s", "unknown failure");
        res.set_status(false);
        res.set_info("执行错误");
        res.set_detail("unknown failure");
      }
      (void)abnormal;
      cancel();
      // Recorded before sending, so the outcome is kept even when the stream has closed and the
      // answer cannot be delivered.
      diag::RecordRequest("start", Format("request=%s info=%s detail=%s", res.request(), res.info(), res.detail()),
                          !res.status());
      if (!st->send(res)) logger::Default().ErrorContext(hctx, "start: 启动服务结果返回到数据中转服务错误");
    }).detach();
  }
  return endStream(ctx, "start", *st, call);
}

// Works like StartStream, with request headers to decode first and a result text to return. Here
// an exception's text goes into both info and detail, while StartStream puts a fixed text into
// info.
Error Client::HttpProxyStream(const Context& ctx) {
  auto opened = openStream<pb::HttpProxyRequest>(
      ctx, "httpProxy", [](Stub& s, ::grpc::ClientContext* cc) { return s.HttpProxyStream(cc); });
  if (!opened) return opened.error();
  // Named apart: clang (and so clang-tidy) does not let a lambda capture a structured binding.
  auto st = opened->first;
  auto call = opened->second;

  auto self = shared_from_this();
  pb::HttpProxyRequest req;
  while (st->rw->Read(&req)) {
    std::thread([self, st, req] {
      auto [hctx, cancel] = WithTimeout(logger::NewModuleContext(Context(), kProxyModule), self->cfg_.Timeout);
      logger::Default().DebugContext(hctx, "httpProxy: type=%s,header=%s,请求数据=%s", req.type(), req.headers(),
                                     req.data());
      pb::Result res;
      res.set_request(req.request());
      Header header;
      bool abnormal = false;
      Error decodeErr;
      // Empty headers are not decoded and give an empty Header; anything else must be valid JSON,
      // or the request is answered here without reaching the service.
      if (!req.headers().empty()) decodeErr = json::Unmarshal(std::string_view(req.headers()), header);
      if (decodeErr) {
        res.set_status(false);
        res.set_info("解析请求头错误");
        res.set_detail(decodeErr.text());
      } else {
        try {
          auto out = self->service->HttpProxy(hctx, *self->app, req.type(), header, req.data());
          if (!out) {
            res.set_status(false);
            res.set_info("执行请求错误");
            res.set_detail(out.error().text());
          } else {
            res.set_status(true);
            res.set_info("ok");
            res.set_result(*out);
          }
        } catch (const std::exception& ex) {
          abnormal = true;
          logger::Default().ErrorContext(hctx, "%s", std::string(ex.what()));
          res.set_status(false);
          res.set_info(ex.what());
          res.set_detail(ex.what());
        } catch (...) {
          abnormal = true;
          logger::Default().ErrorContext(hctx, "%s", "unknown failure");
          res.set_status(false);
          res.set_info("unknown failure");
          res.set_detail("unknown failure");
        }
      }
      cancel();
      diag::RecordRequest(
          "httpProxy",
          Format("request=%s type=%s info=%s detail=%s", res.request(), req.type(), res.info(), res.detail()),
          !res.status());
      if (!st->send(res)) {
        logger::Default().ErrorContext(hctx, abnormal ? "httpProxy: 启动服务结果返回到数据中转服务错误"
                                                      : "httpProxy: 请求结果返回到数据中转服务错误");
      }
    }).detach();
  }
  return endStream(ctx, "httpProxy", *st, call);
}

// Makes one blocking health call, limited by Health.RequestTime. It is tracked like a stream, so
// close() can cut it short; that comes back as an error, as a timeout does.
Result<pb::HealthCheckResponse> Client::healthRequest(const Context& streamCtx) {
  auto s = stub();
  if (!s) return Fail(errs::New("rpc error: code = Unavailable desc = 连接未建立"));
  auto [ctx, cancel] = WithTimeout(streamCtx, cfg_.Health.RequestTime);
  auto cc = std::make_shared<::grpc::ClientContext>();
  // The health call carries no metadata, only its deadline.
  if (auto d = ctx.Deadline()) {
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Context::Clock::now()));
  }
  auto call = track(cc);
  {
    std::shared_lock lk(lock);
    if (closed_) cc->TryCancel();
  }
  pb::HealthCheckRequest req;
  req.set_service(id_.InstanceId);
  req.set_projectid(id_.ProjectId);
  req.set_type(id_.ServiceId);
  pb::HealthCheckResponse resp;
  ::grpc::Status st = s->HealthCheck(cc.get(), req, &resp);
  untrack(call);
  cancel();
  if (!st.ok()) return Fail(statusError(st));
  return resp;
}

// Watches the link and returns when it should be rebuilt or the streams' context is cancelled. A
// round ends at the first answer; only failed calls are repeated.
void Client::healthCheck(const Context& runCtx, const Context& streamCtx) {
  const auto log = logger::Default();
  log.InfoContext(runCtx, "健康检查: 启动");
  // Gives the streams time to open before they are first counted: a WaitTime of 100 ms and a Retry
  // of 3 make 300 ms.
  auto nextCheck = std::chrono::steady_clock::now() + cfg_.WaitTime * cfg_.Health.Retry;
  while (!streamCtx.Done()) {
    const auto w = cfg_.WaitTime;
    Context ctx = logger::NewModuleContext(runCtx, kHealthModule);
    log.DebugContext(ctx, "健康检查: 开始");
    // Counts down to and including 0, so a Retry of 3 allows four calls, logged as attempts 1 to
    // 4. The fourth failure gives up the link.
    for (int64_t r = cfg_.Health.Retry; r >= 0; --r) {
      auto resp = healthRequest(streamCtx);
      if (!resp) {
        setState("down");
        log.ErrorContext(logger::NewErrorContext(ctx, resp.error()), "健康检查: 健康检查第 %d 次错误",
                         cfg_.Health.Retry - r + 1);
        // Leaves the round at once on cancellation; the check after the loop then ends the watch.
        if (streamCtx.WaitFor(w)) break;
        if (r == 0) return;
        continue;
      }
      if (resp->status() == pb::HealthCheckResponse::SERVING) {
        setState("up");
        log.DebugContext(ctx, "健康检查: 正常");
        for (const auto& e : resp->errors()) {
          log.ErrorContext(ctx, "健康检查: code=%s,错误=%s", codeName(e.code()), e.message());
        }
        break;
      }
      if (resp->status() == pb::HealthCheckResponse::SERVICE_UNKNOWN) {
        log.ErrorContext(ctx, "健康检查: 服务端未找到本驱动服务");
        // Needs no setState, because run() sets "down" as soon as this returns.
        return;
      }
      // The channel is kept, since a service that answers may start serving again.
      setState("down");  // answered, but not serving
      break;
    }
    if (streamCtx.Done()) break;
    auto now = std::chrono::steady_clock::now();
    if (now > nextCheck) {
      auto candidate = now + w * cfg_.Health.Retry;
      int32_t n = streamCount.load();
      log.DebugContext(ctx, "健康检查: 找到流数量=%d", n);
      // Checked apart from the health answer, because the service can answer well while a stream
      // keeps being refused.
      if (n < 2) {
        log.ErrorContext(ctx, "健康检查: 找到流数量不匹配,应为=%d,实际为=%d", 2, n);
        return;
      }
      nextCheck = candidate;
    }
    streamCtx.WaitFor(w);
  }
  log.InfoContext(runCtx, "健康检查: 停止");
}

}  // namespace relay::data_relay
