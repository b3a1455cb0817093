// Access tokens for platform calls: the token source and the per-call credential.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config.h"
#include "apiclient/conn.h"
#include "apiclient/services.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace relay::apiclient::auth {

// A token as the platform's token methods return it.
struct Token {
  std::string TokenType;    // kind of token, as the platform names it
  int64_t ExpiresAt = 0;    // end of validity, Unix seconds
  std::string AccessToken;  // what goes on calls
  RELAY_JSON_NAMED(TokenType, "tokenType", ExpiresAt, "expiresAt", AccessToken, "accessToken")
};

// The token source. A token is fetched on the first call that needs one and again on the first
// call at or after its expiry; there is no background renewal. Callers that arrive while a fetch
// runs wait for it and share its token. Safe from any thread; a fetch blocks its caller.
class Client {
 public:
  using Clock = std::function<int64_t()>;  // current Unix time in seconds

  explicit Client(
      Config cfg, Clock now = [] { return static_cast<int64_t>(std::time(nullptr)); });

  // The service clients that answer token requests ("tenant" keys ask spm, "project" keys core).
  void Link(std::weak_ptr<spm::Client> spm, std::weak_ptr<core::Client> core);

  // The current access token, fetching a new one when there is none or it has expired. Failures
  // are ResponseErrors; the old token stays on failure.
  Result<std::string> Token();

 private:
  Result<auth::Token> getToken();

  std::mutex mu_;
  bool hasToken_ = false;
  auth::Token authToken_;
  const Config cfg_;
  const Clock now_;
  std::weak_ptr<spm::Client> spm_;
  std::weak_ptr<core::Client> core_;
};

// Puts the token on every call as "authorization" (the bare token), except on the token methods
// themselves, the health watch, and calls that already carry a non-empty "authorization".
class CustomCredential : public conn::PerRPCCredentials {
 public:
  explicit CustomCredential(std::shared_ptr<auth::Client> tokens) : tokens_(std::move(tokens)) {}
  // Fails with a ResponseError "客户端上下文错误" when `ctx` carries no request information, and
  // with the token source's error when no token can be had.
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx) override;
  // Tokens travel over plain connections.
  bool RequireTransportSecurity() const override { return false; }

 private:
  std::shared_ptr<auth::Client> tokens_;
};

}  // namespace relay::apiclient::auth
