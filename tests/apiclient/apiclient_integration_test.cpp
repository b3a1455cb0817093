// The platform API client against real gRPC servers registered in a real etcd.
#include "apiclient/client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "apiclient/conn.h"
#include "errors/errors.h"
#include "etcd/client.h"
#include "fake_platform.h"
#include "fixtures/etcd_fixture.h"
#include "fixtures/log_capture.h"
#include "metrics/test_exposition.h"

namespace relay::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Ok;
using testing::TokenJson;

// Failed platform calls counted so far for `service` ("core", "driver") and `reason`.
double callErrors(const char* service, const char* reason) {
  // The tests read this before and after their calls and compare the difference, so counts left by
  // earlier tests do not matter.
  return metrics::testexposition::Current("iec104_relay_platform_call_errors_total",
                                          {{"service", service}, {"reason", reason}});
}
// Reads the sample count of the duration histogram. Refused and undecodable calls are timed as
// well, so this grows where callErrors grows, not only on success.
double calls(const char* service) {
  return metrics::testexposition::Current("iec104_relay_platform_call_duration_seconds_count", {{"service", service}});
}

// These paths are the keys under which FakePlatform is told how to answer, holds requests and
// counts them.
constexpr const char* kPostLatest = "/core.DataQueryService/PostLatest";
constexpr const char* kChangeCommand = "/driver.DriverService/ChangeCommand";
// Tenant credentials get their token from this method, project credentials from the core one
// below.
constexpr const char* kSpmToken = "/spm.UserService/GetToken";
constexpr const char* kCoreToken = "/core.AppService/GetToken";

// Whole Unix seconds, the unit in which the token answers state their expiry.
int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned. An empty prefix matches any string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Gives each test an empty service directory in the shared etcd server and helpers to fill it. A
// test starts FakePlatform servers, registers them under service names, then calls them through a
// client that finds them by discovery.
class PlatformTest : public ::testing::Test {
 protected:
  // The etcd server is shared between tests, so the instances an earlier test registered are still
  // there until the delete below removes them. The test body does not run if an assertion here
  // fails.
  void SetUp() override {
    etcd::Config ec;
    ec.Endpoints = {fixtures::EtcdServer::Shared().Endpoint()};
    ec.DialTimeout = 10;
    auto c = etcd::NewConn(ec);
    ASSERT_TRUE(c) << c.error().text();
    etcd_ = *c;
    // The last argument makes this a prefix delete, which clears the instances of every service;
    // Unregister passes false to remove one exact key.
    ASSERT_TRUE(etcd_->Delete(Context::Background(), "/microservices/", true));
  }
  void TearDown() override {
    // The registry was built on this etcd client, so the fixture lets go of it before closing the
    // client. etcd_ is still null when SetUp failed to connect, and TearDown runs even then.
    registry_.reset();
    if (etcd_) etcd_->Close();
  }

  // Writes one instance entry under /microservices/<service>/<id>. Registering the same service
  // and id again overwrites the entry, which some tests use to change an instance's metadata. The
  // name inside the entry defaults to the service but can differ from the one in the key.
  void Register(const std::string& service, const std::string& id, const FakePlatform& p,
                const std::map<std::string, std::string>& md = {}, const std::string& name = "") {
    // The http endpoint comes first and points to a port where no fake listens, so calls arrive
    // only if the client picks the grpc endpoint from the list.
    json::Value v = {{"id", id},
                     {"name", name.empty() ? service : name},
                     {"version", "v1"},
                     {"metadata", md},
                     {"endpoints", {"http://127.0.0.1:1", "grpc://" + p.Address() + "?isSecure=false"}}};
    ASSERT_TRUE(etcd_->Put(Context::Background(), "/microservices/" + service + "/" + id, v.dump()));
  }
  // Removes one instance only; clients learn of it through their registry watch, not at once.
  void Unregister(const std::string& service, const std::string& id) {
    ASSERT_TRUE(etcd_->Delete(Context::Background(), "/microservices/" + service + "/" + id, false));
  }

  // Sets no Metadata, so clients built from it apply no node filter. Timeout is in seconds.
  static Config TenantConfig() {
    Config c;
    c.Type = "tenant";
    c.AK = "ak-1";
    c.SK = "sk-secret";
    c.Timeout = 5;
    return c;
  }
  // Clients share one registry view, so a test can wait until it sees a change.
  std::shared_ptr<Client> NewTestClient(const Config& cfg) {
    // Created on first use, by whichever of NewTestClient and WaitNodes runs first, and then kept
    // until TearDown.
    if (!registry_) registry_ = std::make_shared<Registry>(etcd_);
    return std::make_shared<Client>(cfg, registry_);
  }
  // Waits until the registry view holds `n` instances of `service`.
  bool WaitNodes(const std::string& service, size_t n) {
    if (!registry_) registry_ = std::make_shared<Registry>(etcd_);
    // Watching the same registry the clients use means that a count seen here is the one their
    // calls are balanced over.
    auto w = registry_->Watch(service);
    if (!w) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The count must match exactly: with more than n instances the loop runs until the deadline
      // and returns false.
      if ((*w)->Nodes().size() == n) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // A platform answering tenant tokens, registered as spm and core.
  void ServeTenantTokens(FakePlatform& p, const std::string& token = "tok-1") {
    // The token is captured by value because the handler outlives this call. The expiry is worked
    // out at each request, so a token is good for an hour from when it is issued.
    p.Respond(kSpmToken, [token](const testing::Call&) { return Ok(TokenJson(token, nowSeconds() + 3600)); });
    Register("spm", "s1", p);
  }

  // A single query; its encoded form is compared byte for byte in the first test.
  std::vector<LatestQuery> OneQuery() { return {{{"id", "r"}, {"tableId", "t"}, {"tagId", "p"}}}; }

  std::shared_ptr<etcd::Client> etcd_;
  // Null until a test first needs it. Tests that share it can wait with WaitNodes before they
  // call.
  std::shared_ptr<Registry> registry_;
};

// Follows one call in both directions: the query, project and token on the wire, and the answer
// decoded into the caller's vector. A second call then shows what is reused and what is replaced.
TEST_F(PlatformTest, PostLatestSendsExactJsonWithProjectAndTokenAndDecodesWithoutCase) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("core", "c1", p);
  // ID, TAGID and TableId differ in case from one another and from the request's keys, and extra
  // has no counterpart among the checked members; decoding must accept both.
  p.Respond(kPostLatest, [](const testing::Call&) {
    return Ok(R"([{"ID":"r","TAGID":"p","TableId":"t","time":5,"value":1.5,"off":true,"extra":1}])");
  });
  auto client = NewTestClient(TenantConfig());

  std::vector<entity::LatestData> result;
  Error err = client->PostLatest(Context::Background(), "", OneQuery(), result);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].ID, json::Value("r"));
  EXPECT_EQ(result[0].TagID, "p");
  EXPECT_EQ(result[0].TableID, "t");
  EXPECT_EQ(result[0].Time, 5);
  EXPECT_EQ(result[0].Value, 1.5);
  EXPECT_TRUE(result[0].Off);

  auto calls = p.CallsOf(kPostLatest);
  ASSERT_EQ(calls.size(), 1u);
  // The payload is compared as text, so key order and the absence of spaces count, not just the
  // JSON value.
  EXPECT_EQ(calls[0].data, R"([{"id":"r","tableId":"t","tagId":"p"}])");
  // The call passed an empty project, which is sent as "default".
  EXPECT_EQ(calls[0].Meta("x-request-project"), "default");
  EXPECT_EQ(calls[0].Meta("authorization"), "tok-1");

  auto tokenCalls = p.CallsOf(kSpmToken);
  ASSERT_EQ(tokenCalls.size(), 1u);
  EXPECT_EQ(tokenCalls[0].ak, "ak-1");
  EXPECT_EQ(tokenCalls[0].sk, "sk-secret");
  // The request for a token cannot itself carry one: its credentials travel in the message as ak
  // and sk. A tenant token belongs to no project, so that header is absent too.
  EXPECT_FALSE(tokenCalls[0].HasMeta("authorization"));
  EXPECT_FALSE(tokenCalls[0].HasMeta("x-request-project"));

  // A named project travels as it is; an empty result empties the destination.
  p.Respond(kPostLatest, [](const testing::Call&) { return Ok("[]"); });
  err = client->PostLatest(Context::Background(), "p9", OneQuery(), result);
  ASSERT_FALSE(err) << err.text();
  // The vector still held the row of the first call, so this fails if decoding appends or leaves
  // an empty list unhandled.
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("x-request-project"), "p9");
  // Still one token request after two data calls: the second used the stored token.
  EXPECT_EQ(p.Count(kSpmToken), 1u);
}

TEST_F(PlatformTest, ChangeCommandWritesEveryMemberOfTheCommand) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("driver", "d1", p);
  p.Respond(kChangeCommand, [](const testing::Call&) { return Ok(R"({"accepted":true})"); });
  auto client = NewTestClient(TenantConfig());

  // Only four members are set, so that the comparison below also shows how unset ones are encoded.
  entity::CmdHandlerConfig cmd;
  cmd.Table = "t";
  cmd.TableData = "r";
  cmd.Name = "合闸";
  cmd.Params = std::map<std::string, json::Value>{{"controlType", 2}};
  json::Value result;
  Error err = client->ChangeCommand(Context::Background(), "prj", "", cmd, result);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result, json::Value({{"accepted", true}}));

  auto calls = p.CallsOf(kChangeCommand);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "");
  EXPECT_EQ(calls[0].Meta("x-request-project"), "prj");
  EXPECT_EQ(calls[0].Meta("authorization"), "tok-1");
  EXPECT_EQ(calls[0].data,
            R"({"table":"t","tableData":"r","commandType":"","name":"合闸","params":{"controlType":2},"tableId":"",)"
            R"("tableDataIds":null,"query":"","type":"","delayTime":0,"command":{"name":"","tableId":"",)"
            R"("tableDataId":"","type":"","retry":0,"params":null,"paramsScript":""},"Tag":{"id":"","value":null},)"
            R"("signatures":null,"authorizers":null})");
}

// Separates two failures that happen after the transport succeeded: the platform says no, or it
// says yes with a result that cannot be decoded. Each has its own error text and its own metric
// reason.
TEST_F(PlatformTest, UnsuccessfulAndUndecodableResponses) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("core", "c1", p);
  Register("driver", "d1", p);
  auto client = NewTestClient(TenantConfig());
  entity::CmdHandlerConfig cmd;

  // Status, code, info and detail all get distinct values, so the checks below can tell which
  // field ends up where in the error.
  auto refuse = [](const testing::Call&) {
    ::api::Response r;
    r.set_status(false);
    r.set_code(7);
    r.set_info("查询失败 info");
    r.set_detail("d");
    return r;
  };
  p.Respond(kPostLatest, refuse);
  p.Respond(kChangeCommand, refuse);
  // Baselines are taken before the first call, because the checks at the end count from here.
  const double coreUnsuccessful = callErrors("core", "unsuccessful"), coreDecode = callErrors("core", "decode");
  const double driverUnsuccessful = callErrors("driver", "unsuccessful"), driverDecode = callErrors("driver", "decode");
  const double coreCalls = calls("core"), driverCalls = calls("driver");

  std::vector<entity::LatestData> values;
  Error err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  // The text shows only the detail; the info is kept in the Message of the ResponseError.
  EXPECT_EQ(err.text(), "响应不成功, d");
  const errors::ResponseError* re = errors::AsResponseError(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "查询失败 info");

  json::Value answer;
  err = client->ChangeCommand(Context::Background(), "", "", cmd, answer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "响应不成功, d");
  re = errors::AsResponseError(err);
  ASSERT_NE(re, nullptr);
  // Code is the platform's own 7, while StatusCode is 400 although the gRPC call itself went
  // through.
  EXPECT_EQ(re->Code, 7);
  EXPECT_EQ(re->StatusCode, 400);

  // The status here is success, so the failure can come only from parsing the result.
  auto garbage = [](const testing::Call&) { return Ok("{not json"); };
  p.Respond(kPostLatest, garbage);
  p.Respond(kChangeCommand, garbage);
  err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "解析请求结果错误, ")) << err.text();
  err = client->ChangeCommand(Context::Background(), "", "", cmd, answer);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "解析请求结果错误, ")) << err.text();

  // A result of the wrong shape for the destination is undecodable too.
  p.Respond(kPostLatest, [](const testing::Call&) { return Ok(R"({"id":"r"})"); });
  err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "解析请求结果错误, ")) << err.text();

  // Core had three calls: one refused, then two undecodable (broken JSON, and an object where a
  // list was expected). Driver had two: one refused, one undecodable.
  EXPECT_EQ(callErrors("core", "unsuccessful"), coreUnsuccessful + 1);
  EXPECT_EQ(callErrors("core", "decode"), coreDecode + 2);
  EXPECT_EQ(callErrors("driver", "unsuccessful"), driverUnsuccessful + 1);
  EXPECT_EQ(callErrors("driver", "decode"), driverDecode + 1);
  // Each of these failed calls still adds one to the duration count: 1 + 2 for core and 1 + 1 for
  // driver.
  EXPECT_EQ(calls("core"), coreCalls + 3);
  EXPECT_EQ(calls("driver"), driverCalls + 2);
}

// A null input or one that cannot be encoded must fail locally. The two cases have different texts
// but the same metric reason, "client".
TEST_F(PlatformTest, InputChecksComeBeforeAnyCall) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("core", "c1", p);
  Register("driver", "d1", p);
  auto client = NewTestClient(TenantConfig());
  const double coreClient = callErrors("core", "client"), driverClient = callErrors("driver", "client");

  // JSON has no form for NaN, so encoding this vector fails although the pointer to it is valid.
  std::vector<double> unencodable = {std::nan("")};
  std::vector<entity::LatestData> values;
  Error err = client->PostLatestAny(Context::Background(), "", &unencodable, &values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "marshal 插入数据为空");
  // The cast gives the null pointer a type, which selects the input type and reaches the null
  // check instead of the encoder.
  err =
      client->PostLatestAny(Context::Background(), "", static_cast<const std::vector<LatestQuery>*>(nullptr), &values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "插入数据为空");

  json::Value answer;
  err = client->ChangeCommandAny(Context::Background(), "", "", &unencodable, &answer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "marshal 更新数据为空");
  err = client->ChangeCommandAny(Context::Background(), "", "", static_cast<const entity::CmdHandlerConfig*>(nullptr),
                                 &answer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "更新数据为空");
  // Calls() covers token requests too, so nothing at all was sent to the platform.
  EXPECT_TRUE(p.Calls().empty());
  // Two rejected inputs for each service: one unencodable, one null.
  EXPECT_EQ(callErrors("core", "client"), coreClient + 2);
  EXPECT_EQ(callErrors("driver", "client"), driverClient + 2);
}

// Opening the connection to a service fails here, which also exposes the order of checks in the
// two calls: a null query is reported before the stub is fetched, a null command only after.
TEST_F(PlatformTest, StubFailureWhenTheRegistryCannotBeRead) {
  auto client = NewTestClient(TenantConfig());
  // The client is already built at this point. Connections are opened at first use, so the closed
  // etcd client shows up only in the calls below.
  etcd_->Close();
  std::vector<entity::LatestData> values;
  const std::vector<LatestQuery>* none = nullptr;
  // The query is checked before the stub; the command after it.
  Error err = client->PostLatestAny(Context::Background(), "", none, &values);
  // Had the stub been fetched first, this would be the dial error instead.
  EXPECT_EQ(err.text(), "插入数据为空");
  err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "获取客户端错误,grpc dial error: ")) << err.text();
  json::Value answer;
  err = client->ChangeCommandAny(Context::Background(), "", "", static_cast<const entity::CmdHandlerConfig*>(nullptr),
                                 &answer);
  ASSERT_TRUE(err);
  // The command is null, yet the dial error is reported, so the stub was fetched before the
  // command was looked at.
  EXPECT_TRUE(startsWith(err.text(), "获取客户端错误,grpc dial error: ")) << err.text();
  // The failed dial leaves nothing behind: the service is still unconnected.
  EXPECT_EQ(client->CoreClient->connection(), nullptr);
  // Asks for the token directly. Its connection fails the same way but carries its own prefix, so
  // the two sources can be told apart.
  auto t = client->AuthClient->Token();
  ASSERT_FALSE(t);
  EXPECT_TRUE(startsWith(t.error().text(), "获取token客户端错误,grpc dial error: ")) << t.error().text();
}

// Transport failures: no instance, an expired deadline and a cancelled context. Their texts carry
// the gRPC code, and the metrics count deadlines apart from the rest.
TEST_F(PlatformTest, CallFailures) {
  FakePlatform p;
  ServeTenantTokens(p);
  Config cfg = TenantConfig();
  // One second keeps the held call short; the default would make this test wait much longer.
  cfg.Timeout = 1;
  auto client = NewTestClient(cfg);
  std::vector<entity::LatestData> values;
  const double request = callErrors("core", "request"), deadline = callErrors("core", "deadline");

  // No instance of the service.
  Error err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "请求错误, rpc error: code = Unavailable desc = no available node for service core");
  ASSERT_NE(errors::AsResponseError(err), nullptr);

  // An instance that does not answer within Timeout seconds.
  Register("core", "c1", p);
  // Without this wait the next call could still see no instance and fail as Unavailable, which
  // would also upset the metric counts at the end.
  ASSERT_TRUE(WaitNodes("core", 1));
  // Requests to this method arrive and are counted but get no answer until Release, so only a
  // deadline or a cancellation can end them.
  p.Hold(kPostLatest);
  err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "请求错误, rpc error: code = DeadlineExceeded")) << err.text();

  // A caller's shorter deadline wins, and cancelling the context ends the call.
  cfg.Timeout = 30;
  auto patient = NewTestClient(cfg);
  // 200 ms against the client's 30 seconds: the earlier of the two limits ends the call.
  auto [shortCtx, cancelShort] = WithTimeout(Context::Background(), 200ms);
  err = patient->PostLatest(shortCtx, "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "请求错误, rpc error: code = DeadlineExceeded")) << err.text();
  cancelShort();

  auto [cancelCtx, cancel] = WithCancel(Context::Background());
  // Requests that timed out above were counted on arrival, so the wait below needs the number
  // reached so far.
  const size_t before = p.Count(kPostLatest);
  // The context is copied in by an init-capture because a structured binding cannot be captured by
  // name before C++20. The call runs on its own thread so that this one can cancel it.
  auto pending = std::async(std::launch::async, [&, ctx = cancelCtx] {
    std::vector<entity::LatestData> v;
    return patient->PostLatest(ctx, "", OneQuery(), v);
  });
  // The request must have reached the server before the cancel; otherwise the test would cover a
  // call that never started.
  ASSERT_TRUE(p.WaitCount(kPostLatest, before + 1, 10s));
  cancel();
  // Bounds the wait, so a call that ignores the cancellation fails the test here before get()
  // could block on it.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  err = pending.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "请求错误, rpc error: code = Canceled")) << err.text();
  p.Release();
  // Unavailable and cancelled calls failed on the way; two passed their deadline.
  EXPECT_EQ(callErrors("core", "request"), request + 2);
  EXPECT_EQ(callErrors("core", "deadline"), deadline + 2);
}

TEST_F(PlatformTest, MessageLimitBoundsAnswers) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("core", "c1", p);
  Config cfg = TenantConfig();
  // Limit counts MiB: 1 allows 1048576 bytes. The answer below holds 2097152 letters plus brackets
  // and quotes, so it is too large for 1 but fits under 4 (4194304).
  cfg.Limit = 1;
  auto client = NewTestClient(cfg);
  p.Respond(kPostLatest, [](const testing::Call&) { return Ok("[\"" + std::string(2 * 1048576, 'x') + "\"]"); });
  // Plain JSON values, so that the one long string decodes once it gets through and size alone
  // decides the outcome.
  std::vector<json::Value> values;
  auto query = OneQuery();
  Error err = client->PostLatestAny(Context::Background(), "", &query, &values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), "请求错误, rpc error: code = ResourceExhausted")) << err.text();

  cfg.Limit = 4;
  auto roomy = NewTestClient(cfg);
  err = roomy->PostLatestAny(Context::Background(), "", &query, &values);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(values.size(), 1u);
}

// Checks how settings turn into connection properties. No driver instance is registered, so
// building a connection does not need one to exist.
TEST_F(PlatformTest, ConnectionSettingsAndFilterChoice) {
  auto registry = std::make_shared<Registry>(etcd_);
  // The limit is expected in bytes and the timeout in seconds, after defaults and unit conversion.
  struct Case {
    std::string name;
    Config cfg;
    std::map<std::string, std::string> filter;
    int64_t limit;
    int64_t timeout;
  };
  Config global;
  global.Metadata = {{"zone", "b"}};
  Config emptyOwn = global;
  // The service has an entry of its own, but with an empty filter, which counts as not set.
  emptyOwn.Services["driver"].Metadata = {};
  Config ownFilter = global;
  ownFilter.Services["driver"].Metadata = {{"zone", "a"}};
  ownFilter.Limit = 4;
  ownFilter.Timeout = 9;
  // Zero settings give 100 MiB (104857600 bytes) and 60 seconds. A Limit of 4 becomes 4 * 1048576
  // = 4194304, and a Timeout of 9 is taken as it is.
  Case cases[] = {
      {"zero settings", Config{}, {}, 100 * 1048576, 60},
      {"global filter", global, {{"zone", "b"}}, 100 * 1048576, 60},
      {"empty own filter falls back", emptyOwn, {{"zone", "b"}}, 100 * 1048576, 60},
      {"own filter replaces", ownFilter, {{"zone", "a"}}, 4194304, 9},
  };
  for (const auto& c : cases) {
    auto conn = conn::CreateConn("driver", registry, {}, c.cfg);
    ASSERT_TRUE(conn) << c.name;
    EXPECT_EQ((*conn)->filter(), c.filter) << c.name;
    EXPECT_EQ((*conn)->messageLimit(), c.limit) << c.name;
    EXPECT_EQ((*conn)->timeout(), std::chrono::seconds(c.timeout)) << c.name;
  }
}

// Shows which instances a metadata filter lets through and how calls spread without one. No
// PostLatest answer is set, so the calls rely on the fake's default one being decodable.
TEST_F(PlatformTest, NodeFilterChoosesInstances) {
  FakePlatform a, b, none, tokens;
  ServeTenantTokens(tokens);
  Register("core", "a", a, {{"zone", "a"}});
  Register("core", "b", b, {{"zone", "a"}, {"x", "y"}});
  Register("core", "c", none);
  Config cfg = TenantConfig();
  // Instance a lacks rack and still gets the calls, b has the matching zone but also x, which the
  // filter does not name, and c has no metadata at all.
  cfg.Metadata = {{"zone", "a"}, {"rack", "1"}};
  cfg.Services["spm"].Metadata = {};  // falls back to the global filter: spm must pass it too
  // Same service and id as in ServeTenantTokens, so this replaces the entry without metadata. With
  // the old one the token request would find no node and every data call would fail.
  Register("spm", "s1", tokens, {{"rack", "1"}});

  auto client = NewTestClient(cfg);
  std::vector<entity::LatestData> values;
  for (int i = 0; i < 6; ++i) {
    Error err = client->PostLatest(Context::Background(), "", OneQuery(), values);
    ASSERT_FALSE(err) << err.text();
  }
  // All six calls landed on a, none on the other two.
  EXPECT_EQ(a.Count(kPostLatest), 6u);
  EXPECT_EQ(b.Count(kPostLatest), 0u);
  EXPECT_EQ(none.Count(kPostLatest), 0u);

  // With no filter every node takes calls.
  Config open = TenantConfig();
  // A new client is needed because the filter comes from the configuration a client is built with.
  auto all = NewTestClient(open);
  for (int i = 0; i < 6; ++i) {
    Error err = all->PostLatest(Context::Background(), "", OneQuery(), values);
    ASSERT_FALSE(err) << err.text();
  }
  // Six more calls over three equal nodes are two for each: a goes from 6 to 8, b and c from 0 to
  // 2.
  EXPECT_EQ(a.Count(kPostLatest), 8u);
  EXPECT_EQ(b.Count(kPostLatest), 2u);
  EXPECT_EQ(none.Count(kPostLatest), 2u);
}

// The weight is read from instance metadata, where it is a string. With 3 and 1, four calls make
// one round, so 40 calls give 10 rounds: exactly 30 and 10, not just about that.
TEST_F(PlatformTest, WeightsSpreadCalls) {
  FakePlatform heavy, light, tokens;
  ServeTenantTokens(tokens);
  Register("core", "h", heavy, {{"weight", "3"}});
  Register("core", "l", light, {{"weight", "1"}});
  auto client = NewTestClient(TenantConfig());
  std::vector<entity::LatestData> values;
  for (int i = 0; i < 40; ++i) {
    Error err = client->PostLatest(Context::Background(), "", OneQuery(), values);
    ASSERT_FALSE(err) << err.text();
  }
  EXPECT_EQ(heavy.Count(kPostLatest), 30u);
  EXPECT_EQ(light.Count(kPostLatest), 10u);
}

// A background thread keeps calling while one instance is added and another removed. None of its
// calls may fail, including those made around the change.
TEST_F(PlatformTest, DiscoveryFollowsInstancesAddedAndRemovedWhileCallsRun) {
  FakePlatform first, second, tokens;
  ServeTenantTokens(tokens);
  Register("core", "one", first);
  // Entries of another service under the same prefix are not instances of core.
  FakePlatform impostor;
  // This key shares the text prefix /microservices/core with the real service. The next one even
  // lies below /microservices/core/, so only the name in the entry tells it apart.
  Register("core-x", "i1", impostor, {}, "core-x");
  Register("core/x", "i2", impostor, {}, "core-x");
  auto client = NewTestClient(TenantConfig());

  // Atomic because the caller thread and the test thread both use these while the calls run.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, calls{0};
  std::thread caller([&] {
    std::vector<entity::LatestData> values;
    while (!stop) {
      if (client->PostLatest(Context::Background(), "", OneQuery(), values)) ++failures;
      ++calls;
    }
  });

  // Proves that calls are flowing before the set of instances is changed.
  ASSERT_TRUE(first.WaitCount(kPostLatest, 1, 10s));
  Register("core", "two", second);
  ASSERT_TRUE(WaitNodes("core", 2));
  ASSERT_TRUE(second.WaitCount(kPostLatest, 1, 10s)) << "the added instance never received a call";
  Unregister("core", "one");
  // Once the removal is seen, every call goes to the second instance.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stays 0 unless a quiet stretch is found, which the check after the loop reports.
  size_t settled = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A call may still reach the first instance shortly after the removal, so one look is not
    // enough. With first at 50 and second at 30, this waits until second has 50; if first is still
    // at 50, it is settled, otherwise it tries again.
    const size_t before = first.Count(kPostLatest);
    const size_t target = second.Count(kPostLatest) + 20;
    ASSERT_TRUE(second.WaitCount(kPostLatest, target, 10s));
    if (first.Count(kPostLatest) == before) {
      settled = target;
      break;
    }
  }
  stop = true;
  // The thread uses the client, flags and counters by reference, so it must end before they are
  // read for the last time and destroyed.
  caller.join();
  EXPECT_GT(settled, 0u) << "calls still reached the removed instance";
  EXPECT_EQ(failures.load(), 0) << "of " << calls.load() << " calls";
  // Covers both misleading entries, since they point to the same fake.
  EXPECT_EQ(impostor.Calls().size(), 0u);
}

TEST_F(PlatformTest, TokenRenewedAtExpiryAndSharedWhileValid) {
  FakePlatform p;
  Register("spm", "s1", p);
  Register("core", "c1", p);
  // Increased in the fake's handler, outside the test thread, and used to number the tokens.
  std::atomic<int> issued{0};
  // Every token expires in the second it is issued.
  p.Respond(kSpmToken,
            [&](const testing::Call&) { return Ok(TokenJson("tok-" + std::to_string(++issued), nowSeconds())); });
  auto client = NewTestClient(TenantConfig());
  std::vector<entity::LatestData> values;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->PostLatest(Context::Background(), "", OneQuery(), values));
  // An expiry equal to the current second already counts as expired, so three calls fetch tok-1,
  // tok-2 and tok-3.
  EXPECT_EQ(p.Count(kSpmToken), 3u);
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("authorization"), "tok-3");

  // A token valid for an hour is fetched once, even by callers that arrive together.
  p.Respond(kSpmToken, [&](const testing::Call&) { return Ok(TokenJson("long", nowSeconds() + 3600)); });
  // A new client starts without a stored token, so its first callers must fetch one.
  auto fresh = NewTestClient(TenantConfig());
  // Keeps the first token request open, so that other callers can arrive while there is no token
  // yet.
  p.Hold(kSpmToken);
  std::vector<std::future<Error>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      std::vector<entity::LatestData> v;
      return fresh->PostLatest(Context::Background(), "", OneQuery(), v);
    }));
  }
  // Three requests came from the loop above; the fourth is the first one of the new client.
  ASSERT_TRUE(p.WaitCount(kSpmToken, 4, 10s));
  p.Release();
  for (auto& f : callers) EXPECT_FALSE(f.get());
  // Still four after six callers finished: the others used the token from the one open request
  // instead of asking again.
  EXPECT_EQ(p.Count(kSpmToken), 4u);
  // The list also holds the three calls of the first client, which carried the short-lived tokens.
  for (const auto& c : p.CallsOf(kPostLatest)) {
    if (c.Meta("authorization") == "long") continue;
    EXPECT_TRUE(startsWith(c.Meta("authorization"), "tok-")) << c.Meta("authorization");
  }
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("authorization"), "long");
}

// No spm instance is registered, so the token can come only from core.
TEST_F(PlatformTest, ProjectKeysAskTheCoreAppService) {
  FakePlatform p;
  Register("core", "c1", p);
  p.Respond(kCoreToken, [](const testing::Call&) { return Ok(TokenJson("prj-tok", nowSeconds() + 3600)); });
  Config cfg = TenantConfig();
  cfg.Type = "project";
  cfg.ProjectId = "prj-7";
  auto client = NewTestClient(cfg);
  std::vector<entity::LatestData> values;
  Error err = client->PostLatest(Context::Background(), "other", OneQuery(), values);
  ASSERT_FALSE(err) << err.text();
  auto tokenCalls = p.CallsOf(kCoreToken);
  ASSERT_EQ(tokenCalls.size(), 1u);
  // The token request names the project from the configuration, while the data call below names
  // the one its caller passed; the two must not be mixed up.
  EXPECT_EQ(tokenCalls[0].Meta("x-request-project"), "prj-7");
  EXPECT_EQ(tokenCalls[0].ak, "ak-1");
  EXPECT_EQ(tokenCalls[0].sk, "sk-secret");
  EXPECT_FALSE(tokenCalls[0].HasMeta("authorization"));
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("authorization"), "prj-tok");
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("x-request-project"), "other");
}

// A failed token request must surface in the data call with its reason intact, and must not stop a
// later request from succeeding.
TEST_F(PlatformTest, TokenFailuresFailTheCallAndLeaveTheOldToken) {
  FakePlatform p;
  Register("core", "c1", p);
  auto client = NewTestClient(TenantConfig());
  std::vector<entity::LatestData> values;
  // The data call reports a token failure as Unauthenticated, with the token error's own text
  // appended.
  const std::string prefix =
      "请求错误, rpc error: code = Unauthenticated desc = transport: per-RPC creds failed due to error: ";

  // No spm instance.
  Error err = client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.text(), prefix + "请求token错误, rpc error: code = Unavailable")) << err.text();

  Register("spm", "s1", p);
  // Otherwise the first case could still fail for lack of an instance rather than for the answer
  // under test.
  ASSERT_TRUE(WaitNodes("spm", 1));
  struct Case {
    std::string name;
    ::api::Response resp;
    std::string text;  // exact, or a prefix when it ends with ", "
  };
  ::api::Response refused;
  refused.set_status(false);
  refused.set_info("i");
  refused.set_detail("d");
  // The refused token text holds info and detail, "i d", unlike a refused data call, which shows
  // the detail alone.
  Case cases[] = {
      {"status false", refused, "响应token不成功, i d"},
      {"undecodable", Ok("not json"), "解析 token 请求结果错误, "},
  };
  for (const auto& c : cases) {
    p.Respond(kSpmToken, [r = c.resp](const testing::Call&) { return r; });
    // The same failure is checked twice: as Token() returns it, and below behind the prefix of a
    // data call.
    auto t = client->AuthClient->Token();
    ASSERT_FALSE(t) << c.name;
    // A trailing space marks a text followed by parser wording that the test does not pin down;
    // other texts must match in full.
    EXPECT_TRUE(c.text.back() == ' ' ? startsWith(t.error().text(), c.text) : t.error().text() == c.text)
        << c.name << ": " << t.error().text();
    err = client->PostLatest(Context::Background(), "", OneQuery(), values);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(startsWith(err.text(), prefix + c.text)) << err.text();
  }

  // A later success stores the token; a failure after its expiry keeps it.
  p.Respond(kSpmToken, [](const testing::Call&) { return Ok(TokenJson("good", nowSeconds() + 3600)); });
  auto t = client->AuthClient->Token();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, "good");
  // The data call reuses the token that Token() just stored.
  EXPECT_FALSE(client->PostLatest(Context::Background(), "", OneQuery(), values));
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("authorization"), "good");
}

TEST_F(PlatformTest, CallCarryingAuthorizationIsSentWithoutAskingForAToken) {
  // Created before the client, so that lines logged during its construction are captured too.
  fixtures::LogCapture logs;
  FakePlatform p;
  Register("core", "c1", p);
  auto client = NewTestClient(TenantConfig());
  // Uses the stub directly because PostLatest, as called here, leaves no room for a ready
  // authorization header.
  auto stub = client->CoreClient->GetDataQueryServiceClient();
  ASSERT_TRUE(stub) << stub.error().text();
  ::api::CreateRequest req;
  req.set_data("[]");
  ::api::Response resp;
  Context ctx = apicontext::GetGrpcContext(Context::Background(), {{"authorization", "preset"}});
  // No spm instance is registered, so the call would fail here if it tried to fetch a token.
  grpc::Status st = (**stub)(ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(p.CallsOf(kPostLatest).back().Meta("authorization"), "preset");
  EXPECT_EQ(p.Count(kSpmToken), 0u);
  // The header's name is logged but its value is masked. The positive count also shows that the
  // line was written, so the zero below is not due to missing logs.
  EXPECT_GT(logs.Count("client context: map[authorization:******]"), 0u);
  EXPECT_EQ(logs.Count("preset"), 0u);
}

TEST_F(PlatformTest, FirstCallsAtOnceOpenOneConnectionAndLogNoSecrets) {
  fixtures::LogCapture logs;
  FakePlatform p;
  ServeTenantTokens(p, "tok-hidden");
  Register("core", "c1", p);
  auto client = NewTestClient(TenantConfig());
  // A gate: the callers block on the shared future until the promise is set, so that their first
  // calls start as close together as possible.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Error>> callers;
  for (int i = 0; i < 8; ++i) {
    // The shared future is copied into each task; the rest is captured by reference and outlives
    // the tasks, which are joined through get().
    callers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      std::vector<entity::LatestData> v;
      return client->PostLatest(Context::Background(), "", OneQuery(), v);
    }));
  }
  go.set_value();
  for (auto& f : callers) EXPECT_FALSE(f.get());
  // Counts the line logged when a connection is made: eight simultaneous first calls must share
  // one connection per service, and one token.
  EXPECT_EQ(logs.Count("core grpc client cc"), 1u);
  EXPECT_EQ(logs.Count("grpc create conn,serviceName: core"), 1u);
  EXPECT_EQ(logs.Count("spm grpc client cc"), 1u);
  EXPECT_EQ(p.Count(kSpmToken), 1u);
  // The masked form must appear, which proves that the configuration was logged and gives the
  // absence of the real key below its meaning.
  EXPECT_GT(logs.Count("SK:******"), 0u);
  EXPECT_EQ(logs.Count("sk-secret"), 0u);
  EXPECT_EQ(logs.Count("tok-hidden"), 0u);
  EXPECT_GT(logs.Count("client metadata nodes, Scheme: grpc"), 0u);
}

TEST_F(PlatformTest, NewClientCompletesSettingsFromItsDocumentAndCleansUp) {
  FakePlatform p;
  ServeTenantTokens(p);
  Register("core", "c1", p);

  // No document and no section: only the defaults.
  Config cfg;
  cfg.EtcdConfig = "/apiclient-test/none.json";
  cfg.Type = "tenant";
  auto built = NewClient(etcd_, cfg);
  ASSERT_TRUE(built) << built.error().text();
  // NewClient fills in 120 seconds itself, so the 60-second default of a bare connection does not
  // apply here.
  EXPECT_EQ(built->client->config().Timeout, 120u);
  EXPECT_EQ(built->client->config().EtcdConfig, "/apiclient-test/none.json");
  ASSERT_NE(built->client->AlgorithmClient->connection(), nullptr) << "the algorithm client connects at once";
  built->cleanup();

  // The document's section fills empty members; etcdConfig and projectId replace set ones.
  ASSERT_TRUE(etcd_->Put(Context::Background(), "/apiclient-test/pro.json",
                         R"({"app":{"api":{"timeout":7,"type":"project","projectId":"from-doc","ak":"doc-ak",)"
                         R"("metadata":{"zone":"a"},"etcdConfig":"/apiclient-test/pro.json"}}})"));
  ::setenv("APP.API.SK", "env-sk", 1);
  cfg = Config{};
  cfg.EtcdConfig = "/apiclient-test/pro.json";
  cfg.Type = "tenant";
  cfg.ProjectId = "mine";
  // The environment is read during construction: the variable is removed right after, yet SK keeps
  // its value below. Removing it also keeps it from affecting later tests.
  built = NewClient(etcd_, cfg);
  ::unsetenv("APP.API.SK");
  ASSERT_TRUE(built) << built.error().text();
  const Config& got = built->client->config();
  EXPECT_EQ(got.Timeout, 7u);
  // The section says "project", but Type was already set and stays. ProjectId was set as well, to
  // "mine", and is replaced all the same.
  EXPECT_EQ(got.Type, "tenant");
  EXPECT_EQ(got.ProjectId, "from-doc");
  EXPECT_EQ(got.AK, "doc-ak");
  EXPECT_EQ(got.SK, "env-sk");
  EXPECT_EQ(got.Metadata, (std::map<std::string, std::string>{{"zone", "a"}}));

  // The clean-up closes the connections: later calls fail.
  std::vector<entity::LatestData> values;
  // The client now filters on zone a, taken from the document, so both instances are registered
  // again under their old ids with metadata that passes.
  Register("core", "c1", p, {{"zone", "a"}});
  Register("spm", "s1", p, {{"zone", "a"}});
  // NewClient was given etcd_ and not the fixture's registry, so WaitNodes cannot tell when this
  // client sees the new entries. Retrying until a call succeeds takes its place.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Error err;
  do {
    err = built->client->PostLatest(Context::Background(), "", OneQuery(), values);
  } while (err && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(err) << err.text();
  err = built->client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_FALSE(err) << err.text();
  built->cleanup();
  // The same call succeeded just before, so the error comes from the clean-up alone.
  err = built->client->PostLatest(Context::Background(), "", OneQuery(), values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "请求错误, rpc error: code = Canceled desc = grpc: the client connection is closing");

  // A document key whose extension names no format stops construction.
  ASSERT_TRUE(etcd_->Put(Context::Background(), "/apiclient-test/bad.json.bak", "{}"));
  // The stored key ends in .bak and merely begins with the configured one; it is found all the
  // same, and its extension makes loading fail.
  cfg.EtcdConfig = "/apiclient-test/bad.json";
  auto bad = NewClient(etcd_, cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(startsWith(bad.error().text(), "加载配置中心错误, ")) << bad.error().text();
}

}  // namespace
}  // namespace relay::apiclient
