/*
 * Checks the credential, the token source and the metadata helpers without a network. The sources
 * have either an unknown key type or no linked service client, so asking one fails at once with a
 * known error; a successful GetRequestMetadata therefore proves that the source was not asked.
 */
#include "apiclient/auth.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apiclient/apicontext.h"
#include "errors/errors.h"

namespace relay::apiclient::auth {
namespace {

// A token source that can never fetch: any call that asks it fails with its type error.
std::shared_ptr<Client> unusableSource(const std::string& type) {
  Config c;
  c.Type = type;
  c.AK = "ak";
  c.SK = "sk";
  return std::make_shared<Client>(c);
}

Context callTo(const std::string& method) {
  return apicontext::WithRequestInfo(Context::Background(), apicontext::RequestInfo{method});
}

TEST(CustomCredentialTest, WithoutRequestInformationTheCallFails) {
  CustomCredential cred(unusableSource("tenant"));
  auto md = cred.GetRequestMetadata(Context::Background());
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().text(), "客户端上下文错误");
  ASSERT_NE(errors::AsResponseError(md.error()), nullptr);
  EXPECT_FALSE(cred.RequireTransportSecurity());
}

TEST(CustomCredentialTest, TokenMethodsAndHealthWatchGetNoMetadata) {
  CustomCredential cred(unusableSource("none"));
  for (const char* m : {"/spm.UserService/GetToken", "/core.AppService/GetToken", "/grpc.health.v1.Health/Watch"}) {
    auto md = cred.GetRequestMetadata(callTo(m));
    ASSERT_TRUE(md) << m << ": " << md.error().text();
    EXPECT_TRUE(md->empty()) << m;
  }
}

TEST(CustomCredentialTest, CallCarryingAuthorizationDoesNotAskForAToken) {
  CustomCredential cred(unusableSource("none"));
  // The capital in the key also checks the lower-casing, since the credential looks up
  // "authorization" exactly. The request information set by callTo survives because it sits under
  // another context key.
  Context ctx = apicontext::GetGrpcContext(callTo("/core.DataQueryService/PostLatest"), {{"Authorization", "preset"}});
  auto md = cred.GetRequestMetadata(ctx);
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_TRUE(md->empty());

  // An empty value does not count: the token source is asked (and fails here).
  Context empty = apicontext::GetGrpcContext(callTo("/core.DataQueryService/PostLatest"), {{"authorization", ""}});
  auto failed = cred.GetRequestMetadata(empty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "未知ak、sk类型");
}

TEST(TokenSourceTest, UnknownKeyTypeFailsEveryCall) {
  // Key types match by exact spelling, so "Tenant" and "PROJECT" are as unknown as "user".
  for (const char* type : {"Tenant", "PROJECT", "", "user"}) {
    auto src = unusableSource(type);
    // The second round shows that a failure is not kept as a token.
    for (int i = 0; i < 2; ++i) {
      auto t = src->Token();
      ASSERT_FALSE(t) << type;
      EXPECT_EQ(t.error().text(), "未知ak、sk类型") << type;
    }
  }
}

TEST(TokenSourceTest, UnlinkedServiceClientIsAClientError) {
  for (const char* type : {"tenant", "project"}) {
    auto t = unusableSource(type)->Token();
    ASSERT_FALSE(t) << type;
    // rfind from position 0 returns 0 only when the text starts with the prefix; what follows the
    // prefix is left open.
    EXPECT_EQ(t.error().text().rfind("获取token客户端错误,", 0), 0u) << t.error().text();
  }
}

TEST(GrpcContextTest, KeysAreLowerCasedAndReplaceEarlierMetadata) {
  Context ctx = AppendOutgoingMetadata(Context::Background(), {{"authorization", "old"}});
  Context out = apicontext::GetGrpcContext(ctx, {{"X-Request-Project", "p1"}});
  const Metadata* md = OutgoingMetadata(out);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(*md, (Metadata{{"x-request-project", "p1"}}));
  EXPECT_EQ(apicontext::OutgoingValue(out, "authorization"), "");
}

}  // namespace
}  // namespace relay::apiclient::auth
