/*
 * Obtains an access token with the configured keys and puts it on outgoing platform calls. The
 * credential decides per call whether a token is needed and asks the source, which serves its
 * cached token or fetches one through the linked spm or core client. Link must come before the
 * first fetch, or that fetch fails with a client error.
 */
#include "apiclient/auth.h"

#include "apiclient/apicontext.h"
#include "errors/errors.h"

namespace relay::apiclient::auth {

Client::Client(Config cfg, Clock now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

void Client::Link(std::weak_ptr<spm::Client> spm, std::weak_ptr<core::Client> core) {
  std::lock_guard lock(mu_);
  // Held weakly, since these clients are built with a credential that owns this source.
  spm_ = std::move(spm);
  core_ = std::move(core);
}

Result<std::string> Client::Token() {
  // Held for the whole run: concurrent callers wait for one fetch.
  std::lock_guard lock(mu_);
  // The comparison is strict: with ExpiresAt 1000 the token is served at 999 and fetched anew at
  // 1000.
  if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;
  auto t = getToken();
  if (!t) return Fail(t.error());
  authToken_ = std::move(*t);
  hasToken_ = true;
  return authToken_.AccessToken;
}

Result<auth::Token> Client::getToken() {
  ::api::GetTokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  ::api::Response resp;
  grpc::Status st;
  if (cfg_.Type == "tenant") {
    // The locked pointer keeps the client alive until the call returns.
    auto spm = spm_.lock();
    if (!spm) return Fail(errors::NewMsg("获取token客户端错误,%s", std::string("spm client is absent")));
    auto stub = spm->GetUserServiceClient();
    if (!stub) return Fail(errors::NewMsg("获取token客户端错误,%s", stub.error()));
    st = (**stub)(Context::Background(), req, &resp);
  } else if (cfg_.Type == "project") {
    auto core = core_.lock();
    if (!core) return Fail(errors::NewMsg("获取token客户端错误,%s", std::string("core client is absent")));
    auto stub = core->GetAppServiceClient();
    if (!stub) return Fail(errors::NewMsg("获取token客户端错误,%s", stub.error()));
    const Context ctx = apicontext::GetGrpcContext(Context::Background(), {{"x-request-project", cfg_.ProjectId}});
    st = (**stub)(ctx, req, &resp);
  } else {
    return Fail(errors::NewMsg("未知ak、sk类型"));
  }
  if (!st.ok()) return Fail(errors::NewMsg("请求token错误, %s", conn::StatusText(st)));
  if (!resp.status()) return Fail(errors::NewMsg("响应token不成功, %s %s", resp.info(), resp.detail()));
  auth::Token t;
  if (Error err = json::Unmarshal(resp.result(), t)) {
    return Fail(errors::NewMsg("解析 token 请求结果错误, %s", err));
  }
  return t;
}

Result<std::map<std::string, std::string>> CustomCredential::GetRequestMetadata(const Context& ctx) {
  const apicontext::RequestInfo* info = apicontext::RequestInfoFrom(ctx);
  if (info == nullptr) return Fail(errors::NewMsg("客户端上下文错误"));
  // The token methods must pass without a token: Token() holds mu_ while it fetches, so asking it
  // again from inside that fetch would wait on itself.
  if (info->Method == kSpmGetTokenMethod || info->Method == kCoreGetTokenMethod ||
      info->Method == "/grpc.health.v1.Health/Watch") {
    return std::map<std::string, std::string>{};
  }
  if (!apicontext::OutgoingValue(ctx, "authorization").empty()) return std::map<std::string, std::string>{};
  auto token = tokens_->Token();
  if (!token) return Fail(token.error());
  return std::map<std::string, std::string>{{"authorization", *token}};
}

}  // namespace relay::apiclient::auth
