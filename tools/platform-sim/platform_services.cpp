/*
 * Serves the gateway's gRPC calls from shared state in one Platform. The nested service classes
 * only forward: each holds a reference to the Platform and hands its calls to a handler there. A
 * client first gets opts_.token through Token, and PostLatest and ChangeCommand then compare the
 * "authorization" metadata with that same text. Bad request content or a refused command comes
 * back as a Response with status false under a gRPC OK, while a wrong token or a switched-off
 * query is a gRPC error. StartStream and HttpProxyStream hold a server thread each until their
 * stream ends, so Stop has to cancel them.
 */
#include "platform_services.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace relay::sim {

namespace pb = ::datarelay;
using nlohmann::ordered_json;

namespace {

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sample times in PostLatest are in milliseconds, token expiry in seconds, so the two helpers
// cannot stand in for each other.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

::api::Response ok(std::string result) {
  ::api::Response r;
  r.set_status(true);
  r.set_info("ok");
  r.set_result(std::move(result));
  return r;
}

::api::Response refused(int code, std::string info, std::string detail) {
  ::api::Response r;
  // The result stays unset, so a client reads it as empty and must check status before parsing it.
  r.set_status(false);
  r.set_code(code);
  r.set_info(std::move(info));
  r.set_detail(std::move(detail));
  return r;
}

// A record id of the query as text: the gateway sends texts, a number is taken by its JSON form.
std::string idText(const ordered_json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

}  // namespace

// The Platform owns this object and is borrowed by reference, so the reference holds for as long
// as the service exists.
class Platform::DataRelaySvc final : public pb::DataRelayInstanceService::Service {
 public:
  explicit DataRelaySvc(Platform& p) : p_(p) {}
  grpc::Status HealthCheck(grpc::ServerContext*, const pb::HealthCheckRequest*,
                           pb::HealthCheckResponse* resp) override {
    resp->set_status(pb::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<pb::DataRelayInstanceStartRequest, pb::Result>* rw) override {
    return p_.StartStream(ctx, rw);
  }
  grpc::Status HttpProxyStream(grpc::ServerContext* ctx,
                               grpc::ServerReaderWriter<pb::HttpProxyRequest, pb::Result>* rw) override {
    return p_.HttpProxyStream(ctx, rw);
  }

 private:
  Platform& p_;
};

class Platform::DataQuerySvc final : public ::core::DataQueryService::Service {
 public:
  explicit DataQuerySvc(Platform& p) : p_(p) {}
  grpc::Status PostLatest(grpc::ServerContext* ctx, const ::api::CreateRequest* req, ::api::Response* resp) override {
    return p_.PostLatest(ctx, *req, resp);
  }

 private:
  Platform& p_;
};

class Platform::AppSvc final : public ::core::AppService::Service {
 public:
  explicit AppSvc(Platform& p) : p_(p) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::GetTokenRequest* req, ::api::Response* resp) override {
    *resp = p_.Token(ctx, *req, "core.AppService");
    // A refused key pair also travels under gRPC OK; the caller sees the refusal in the Response
    // status.
    return grpc::Status::OK;
  }

 private:
  Platform& p_;
};

class Platform::UserSvc final : public ::spm::UserService::Service {
 public:
  explicit UserSvc(Platform& p) : p_(p) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::GetTokenRequest* req, ::api::Response* resp) override {
    *resp = p_.Token(ctx, *req, "spm.UserService");
    return grpc::Status::OK;
  }

 private:
  Platform& p_;
};

class Platform::DriverSvc final : public ::driver::DriverService::Service {
 public:
  explicit DriverSvc(Platform& p) : p_(p) {}
  grpc::Status ChangeCommand(grpc::ServerContext* ctx, const ::api::UpdateRequest* req,
                             ::api::Response* resp) override {
    return p_.ChangeCommand(ctx, *req, resp);
  }

 private:
  Platform& p_;
};

// Options and console are kept by reference and must outlive the Platform. The services receive
// *this before construction has finished, which works because their constructors only store it.
Platform::Platform(const Options& opts, Console& console)
    : opts_(opts),
      console_(console),
      dataRelay_(std::make_unique<DataRelaySvc>(*this)),
      dataQuery_(std::make_unique<DataQuerySvc>(*this)),
      app_(std::make_unique<AppSvc>(*this)),
      driver_(std::make_unique<DriverSvc>(*this)),
      user_(std::make_unique<UserSvc>(*this)) {}

// Stop may already have run; the second call finds server_ null and returns early.
Platform::~Platform() { Stop(); }

void Platform::Start() {
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(opts_.listen, grpc::InsecureServerCredentials(), &port);
  // The service document and latest-data answers may be large; match the gateway's 100 MiB.
  b.SetMaxReceiveMessageSize(100 << 20);
  b.SetMaxSendMessageSize(100 << 20);
  // Without this a second simulator on the same port would start too and share the calls.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The builder takes raw pointers, so the services must outlive the server. Stop drops the server
  // first, and server_ is also declared after them in the class.
  b.RegisterService(dataRelay_.get());
  b.RegisterService(dataQuery_.get());
  b.RegisterService(app_.get());
  b.RegisterService(driver_.get());
  b.RegisterService(user_.get());
  server_ = b.BuildAndStart();
  // A failed bind shows as a null server or as a port still at 0, so both are checked.
  if (!server_ || port == 0) throw UsageError("--listen: cannot listen on " + opts_.listen);
  address_ = opts_.listen.substr(0, opts_.listen.rfind(':')) + ":" + std::to_string(port);
}

void Platform::Stop() {
  {
    // Setting the flag under the mutex keeps it from falling between a delayed command's check and
    // its wait, which would lose the wake-up. It must come before Shutdown, because a handler in
    // that wait does not notice a cancelled call.
    std::lock_guard l(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (!server_) return;
  // The gateway keeps its streams open for ever: cancel them at once rather than wait.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

grpc::Status Platform::authorized(grpc::ServerContext* ctx) const {
  const auto& md = ctx->client_metadata();
  auto it = md.find("authorization");
  // Metadata values are not null-terminated, hence the explicit length. The whole value must
  // match: "tok-1" passes for token "tok-1", "Bearer tok-1" does not.
  if (it == md.end() || std::string(it->second.data(), it->second.size()) != opts_.token) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no valid token in \"authorization\"");
  }
  return grpc::Status::OK;
}

::api::Response Platform::Token(grpc::ServerContext*, const ::api::GetTokenRequest& req, const char* method) {
  // Each key is compared only if it was configured. The console line leaves out both keys.
  if ((!opts_.ak.empty() && req.ak() != opts_.ak) || (!opts_.sk.empty() && req.sk() != opts_.sk)) {
    console_.Line(std::string("token refused: ") + method + ": access key or secret key does not match");
    return refused(401, "认证失败", "access key or secret key refused");
  }
  ordered_json t = {
      {"tokenType", "Bearer"}, {"expiresAt", unixSeconds() + kTokenLifetime}, {"accessToken", opts_.token}};
  if (opts_.verbose) console_.Line(std::string("token issued: ") + method);
  return ok(t.dump());
}

grpc::Status Platform::PostLatest(grpc::ServerContext* ctx, const ::api::CreateRequest& req, ::api::Response* resp) {
  // The switch is tested before the token, so while it is off even a call without a token gets
  // UNAVAILABLE.
  if (!latestOn_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "latest-data query off");
  if (auto s = authorized(ctx); !s.ok()) return s;
  ordered_json query;
  try {
    query = ordered_json::parse(req.data());
  } catch (const std::exception& e) {
    *resp = refused(400, "参数错误", std::string("query is not JSON: ") + e.what());
    return grpc::Status::OK;
  }
  if (!query.is_array()) {
    *resp = refused(400, "参数错误", "query is not a JSON array");
    return grpc::Status::OK;
  }
  ordered_json out = ordered_json::array();
  // Taken once, so all rows of one answer carry the same time.
  const int64_t now = unixMillis();
  for (const auto& q : query) {
    // The contains checks must stay ahead of the lookups, since reading a missing key of a const
    // JSON object is undefined. One malformed item refuses the whole query and drops the rows
    // gathered so far.
    if (!q.is_object() || !q.contains("id") || !q.contains("tableId") || !q.contains("tagId") ||
        !q["tableId"].is_string() || !q["tagId"].is_string()) {
      *resp = refused(400, "参数错误", "query item " + q.dump() + " lacks id, tableId or tagId");
      return grpc::Status::OK;
    }
    const std::string id = idText(q["id"]);
    const std::string table = q["tableId"].get<std::string>();
    const std::string tag = q["tagId"].get<std::string>();
    // Table "meters" and id "a/b" give the key "meters/a/b". An unknown record or tag is skipped,
    // not refused.
    auto rec = opts_.latest.find(table + "/" + id);
    if (rec == opts_.latest.end()) continue;
    auto field = rec->second.fields.find(tag);
    if (field == rec->second.fields.end()) continue;
    // Booleans need their own branch because get<double>() throws on them.
    const double value =
        field->second.is_boolean() ? (field->second.get<bool>() ? 1.0 : 0.0) : field->second.get<double>();
    out.push_back({{"id", id}, {"tagId", tag}, {"tableId", table}, {"time", now}, {"value", value}, {"off", false}});
  }
  *resp = ok(out.dump());
  return grpc::Status::OK;
}

grpc::Status Platform::ChangeCommand(grpc::ServerContext* ctx, const ::api::UpdateRequest& req, ::api::Response* resp) {
  if (auto s = authorized(ctx); !s.ok()) return s;
  ordered_json command;
  try {
    command = ordered_json::parse(req.data());
  } catch (const std::exception& e) {
    *resp = refused(400, "参数错误", std::string("command is not JSON: ") + e.what());
    return grpc::Status::OK;
  }
  // Passed on before the delay and refusal checks, so refused and delayed commands are recorded
  // too.
  console_.Command(command.dump());
  // A missing key, a value that is not text, or a command that is not an object gives an empty
  // string instead of an exception.
  auto text = [&](const char* key) {
    return command.is_object() && command.contains(key) && command[key].is_string() ? command[key].get<std::string>()
                                                                                    : std::string();
  };
  const std::string table = text("table"), record = text("tableData"), name = text("name");
  double delay = 0;
  // When several entries match, the longest delay wins: 1 and 3 seconds give 3.
  for (const auto& [key, seconds] : opts_.delayCommands) {
    if (NamesCommand({key}, table, record, name)) delay = std::max(delay, seconds);
  }
  if (delay > 0) {
    console_.Line("command delayed: " + name + " " + std::to_string(delay) + "s");
    // Woken early when the server stops, so that a delay never holds up the end of the program.
    std::unique_lock l(stopMu_);
    // The wait releases the mutex, so other commands can be delayed at the same time and Stop can
    // set the flag.
    stopCv_.wait_for(l, std::chrono::duration<double>(delay), [&] { return stopping_; });
  }
  // Checked after the delay, so a command named in both options waits first and is then refused.
  if (NamesCommand(opts_.refuseCommands, table, record, name)) {
    console_.Line("command refused: " + name);
    *resp = refused(409, "命令被拒绝", "command " + name + " refused by the simulator");
    return grpc::Status::OK;
  }
  *resp = ok("{}");
  return grpc::Status::OK;
}

grpc::Status Platform::StartStream(grpc::ServerContext*,
                                   grpc::ServerReaderWriter<pb::DataRelayInstanceStartRequest, pb::Result>* rw) {
  pb::DataRelayInstanceStartRequest req;
  // The counter is shared by all streams: the first gets "start-1", the next "start-2", also when
  // they open together.
  req.set_request("start-" + std::to_string(++startCount_));
  req.set_data(opts_.instanceDoc);
  if (!rw->Write(req)) return grpc::Status::OK;
  pb::Result r;
  while (rw->Read(&r)) {
    console_.Line("start result: request=" + r.request() + " status=" + (r.status() ? "true" : "false") +
                  " info=" + r.info() + " detail=" + r.detail());
    // Runs on this stream's thread, so the next Result is not read until the callback returns.
    if (r.status() && onStarted_) onStarted_();
  }
  return grpc::Status::OK;
}

grpc::Status Platform::HttpProxyStream(grpc::ServerContext*,
                                       grpc::ServerReaderWriter<pb::HttpProxyRequest, pb::Result>* rw) {
  // No proxy requests are sent; the stream stays open until the gateway or the server ends it.
  pb::Result r;
  // Read returns false once the client finishes writing or Stop cancels the call.
  while (rw->Read(&r)) {
  }
  return grpc::Status::OK;
}

}  // namespace relay::sim
