/*
 * Builds the platform API client from configuration and carries its calls from request to typed
 * error. NewClient reads an etcd document and the environment into the global configuration,
 * completes the settings from it, then constructs the Client, whose service clients share one
 * credential and token source. Calls prepared in the header go to run, which maps the reply to an
 * error, records the metrics and hands the error to the waiting caller. Close shuts the service
 * connections.
 */
#include "apiclient/client.h"

#include <cstdio>
#include <iostream>

#include "config/reader.h"
#include "etcd/document.h"
#include "logger/logger.h"

extern char** environ;

namespace relay::apiclient {

namespace {}  // namespace

std::map<std::string, std::string> ProjectMetadata(const std::string& projectId) {
  return {{"x-request-project", projectId.empty() ? std::string("default") : projectId}};
}

Client::Client(const Config& cfg, std::shared_ptr<Registry> registry) : cfg_(cfg), registry_(std::move(registry)) {
  // The token source comes first because the shared dial options hold a credential built on it,
  // and Link comes last because it needs the spm and core clients made with those options.
  AuthClient = std::make_shared<auth::Client>(cfg_);
  conn::DialOptions opts{std::make_shared<auth::CustomCredential>(AuthClient)};
  auto plain = [&](const char* name) { return std::make_shared<ServiceClient>(name, registry_, cfg_, opts); };
  SpmClient = std::make_shared<spm::Client>(registry_, cfg_, opts);
  CoreClient = std::make_shared<core::Client>(registry_, cfg_, opts);
  FlowClient = plain(kFlowService);
  WarningClient = plain(kWarningService);
  DriverClient = std::make_shared<driver::Client>(registry_, cfg_, opts);
  DataServiceClient = plain(kDataServiceService);
  FlowEngineClient = plain(kFlowEngineService);
  ReportClient = plain(kReportService);
  LiveClient = plain(kLiveService);
  AlgorithmClient = plain(kAlgorithmService);
  DataRelayClient = plain(kDataRelayService);
  AuthClient->Link(SpmClient, CoreClient);
}

Error Client::postLatestUnsuccessful(const ::api::Response& resp) {
  return errors::NewErrorMsg(errors::NewMsg("响应不成功, %s", resp.detail()), resp.info());
}

Error Client::changeCommandUnsuccessful(const ::api::Response& resp) {
  return errors::WrapResponseWithField(Error(), 400, "", resp.code(), json::Value(), "响应不成功, %s", resp.detail());
}

// The callback shares ownership of `resp`, so the raw pointer given to `invoke` stays valid as
// long as the callback is kept. Checks run from the outside in: the gRPC status, the response's
// own status, then decoding, so `decode` does not touch the caller's destination when the call
// failed. Each outcome passes through `finish` once, which records the metric before `done` wakes
// the caller.
void Client::run(const Context& ctx, Invoke invoke, Decode decode, Unsuccessful unsuccessful, Call call, Finish done) {
  using metrics::PlatformFailure;
  auto resp = std::make_shared<::api::Response>();
  invoke(ctx, resp.get(),
         [resp, decode = std::move(decode), unsuccessful, call, done = std::move(done)](const grpc::Status& st) {
           auto finish = [&](PlatformFailure f, Error err) {
             metrics::PlatformCall(call.service, metrics::Clock::now() - call.began, f);
             done(err);
           };
           if (!st.ok()) {
             return finish(st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? PlatformFailure::Deadline
                                                                                  : PlatformFailure::Request,
                           errors::NewMsg("请求错误, %s", conn::StatusText(st)));
           }
           if (!resp->status()) return finish(PlatformFailure::Unsuccessful, unsuccessful(*resp));
           if (Error err = decode(resp->result())) {
             return finish(PlatformFailure::Decode, errors::NewMsg("解析请求结果错误, %s", err));
           }
           finish(PlatformFailure::None, Error());
         });
}

// `began` is taken before the stub is obtained, so the recorded duration includes that step.
void Client::failEarly(const Call& call, const Finish& done, Error err) {
  metrics::PlatformCall(call.service, metrics::Clock::now() - call.began, metrics::PlatformFailure::Client);
  done(err);
}

Error Client::PostLatest(const Context& ctx, const std::string& projectId, const std::vector<LatestQuery>& query,
                         std::vector<entity::LatestData>& result) {
  return PostLatestAny(ctx, projectId, &query, &result);
}

Error Client::ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                            const entity::CmdHandlerConfig& command, json::Value& result) {
  return ChangeCommandAny(ctx, projectId, id, &command, &result);
}

void Client::Close() {
  std::call_once(closeOnce_, [this] {
    const std::shared_ptr<ServiceClient> all[] = {SpmClient,    CoreClient,        FlowClient,       WarningClient,
                                                  DriverClient, DataServiceClient, FlowEngineClient, ReportClient,
                                                  LiveClient,   AlgorithmClient,   DataRelayClient};
    for (const auto& s : all) {
      if (!s) continue;
      if (Error err = s->Close()) logger::Errorf("grpc close error: %s", err);
    }
  });
}

namespace {

// Zero, false, null and empty text, arrays or objects all count as unset, so an explicit false or
// 0 in the settings can be replaced by the section's value.
bool isEmptyValue(const json::Value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Steps of reading the client's own configuration document and the environment into one map.
Result<config::Json> readOwnDocument(const std::shared_ptr<etcd::Client>& etcdClient, const std::string& key) {
  auto source = etcd::Source::New(etcdClient, key, true);
  if (!source) return Fail(errs::Errorf("查询配置中心错误, %w", source.error()));
  // Closes the source on every return below, including the failed ones; it is declared after
  // `source`, so it runs while the source still exists.
  struct Closer {
    etcd::Source& s;
    ~Closer() {
      if (Error err = s.Close()) std::cerr << "配置中心关闭错误, " << err.text() << std::endl;
    }
  } closer{**source};
  auto kvs = (*source)->Load(Context::Background());
  if (!kvs) return Fail(errs::Errorf("加载配置中心错误, %w", kvs.error()));
  auto doc = etcd::BuildDocument(*kvs);
  if (!doc) return Fail(errs::Errorf("加载配置中心错误, %w", doc.error()));
  if (!doc->is_object()) {
    return Fail(errs::Errorf("配置解析错误, %w", errs::New("the configuration document is not an object")));
  }
  config::Json env = config::Json::object();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so "a.b=x=y" becomes {"a":{"b":"x=y"}}; values stay text even when
    // they look like numbers.
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = kv.substr(0, eq);
    // A name with dots is a dotted path, as a key of the document would be.
    config::Json* node = &env;
    std::size_t start = 0;
    bool ok = true;
    while (true) {
      const auto dot = name.find('.', start);
      const std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty()) {
        ok = false;
        break;
      }
      if (dot == std::string::npos) {
        (*node)[part] = kv.substr(eq + 1);
        break;
      }
      // A plain value in the way is replaced by an object: "a=1" then "a.b=2" leaves
      // {"a":{"b":"2"}}, while the reverse order leaves {"a":"1"}.
      if (!(*node)[part].is_object()) (*node)[part] = config::Json::object();
      node = &(*node)[part];
      start = dot + 1;
    }
    (void)ok;
  }
  config::MergeInto(*doc, env);
  return *doc;
}

// Completes `c` from the "app.api" section: empty members take the section's value; the members
// whose keys have capitals (etcdConfig, projectId) take it whenever the section has one.
Error completeFromSection(Config& c, const config::Json& section) {
  json::Value own;
  if (Error err = json::CopyByJson(&own, c)) return errs::Errorf("复制配置错误, %w", err);
  if (!own.is_object()) return errs::Errorf("合并配置错误, %w", errs::New("settings are not an object"));
  json::Value merged = own;
  for (const auto& [key, value] : section.items()) {
    std::string member;
    for (const auto& [name, v] : own.items()) {
      if (lowerText(name) == lowerText(key)) member = name;
    }
    if (member.empty()) {
      merged[key] = value;
      continue;
    }
    // For a member "projectId", a section key "projectid" matches but differs in spelling, so its
    // value wins even over a set member; a key spelled exactly like the member fills it only when
    // empty.
    if (member != key || isEmptyValue(own[member])) merged[member] = value;
  }
  // Decoding into a fresh Config leaves `c` unchanged on failure.
  Config out;
  if (Error err = json::CopyByJson(&out, merged)) return errs::Errorf("复制结构配置错误, %w", err);
  c = std::move(out);
  return {};
}

}  // namespace

Result<NewClientResult> NewClient(const std::shared_ptr<etcd::Client>& etcdClient, const Config& cfg) {
  Config c = cfg;
  if (c.EtcdConfig.empty()) c.EtcdConfig = kDefaultEtcdConfig;

  auto doc = readOwnDocument(etcdClient, c.EtcdConfig);
  if (!doc) return Fail(doc.error());
  // Merged first, so the "app.api" section read next can include values from the document and the
  // environment.
  if (Error err = config::Global().MergeDocument(*doc)) return Fail(errs::Errorf("合并配置错误, %w", err));

  const config::Json section = config::Global().Get("app.api");
  if (section.is_object() && !section.empty()) {
    if (Error err = completeFromSection(c, section)) return Fail(err);
  }
  // Applied after the section: set earlier, the default would look like a chosen value and could
  // keep the section's timeout out.
  if (c.Timeout == 0) c.Timeout = kDefaultTimeout;

  auto registry = std::make_shared<Registry>(etcdClient);
  auto client = std::make_shared<Client>(c, registry);
  if (Error err = client->AlgorithmClient->createConn()) return Fail(err);
  // The clean-up holds a shared pointer, so the client lives at least as long as this function
  // object.
  return NewClientResult{client, [client] { client->Close(); }};
}

}  // namespace relay::apiclient
