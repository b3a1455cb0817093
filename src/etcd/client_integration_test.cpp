/*
 * Runs the client against real etcd servers supplied by a fixture. The tests without login share
 * one server and keep apart by using their own key prefixes, while the authentication tests start
 * a separate one. Watch tests collect events in an EventLog, filled on the watch's thread and
 * awaited with a time limit on the test's thread. Together they cover reads, writes, watches,
 * dialling, member sync, cancellation and token renewal.
 */
#include "etcd/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/etcd_fixture.h"

namespace relay::etcd {
namespace {

using fixtures::EtcdServer;

Config configFor(const EtcdServer& server) {
  Config c;
  c.Endpoints = {server.Endpoint()};
  c.DialTimeout = 5;
  return c;
}

// Throws because ASSERT macros need a function returning void; GoogleTest reports the exception as
// a failure of the calling test.
std::shared_ptr<Client> connect(const Config& c) {
  auto r = NewConn(c);
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

std::vector<std::string> keysOf(const RangeResult& r) {
  std::vector<std::string> keys;
  for (const auto& kv : r.Kvs) keys.push_back(kv.Key);
  return keys;
}

TEST(EtcdClientTest, RangeByPrefixInAscendingKeyOrder) {
  auto c = connect(configFor(EtcdServer::Shared()));
  Context ctx;
  ASSERT_TRUE(c->Put(ctx, "/range/b", "2"));
  ASSERT_TRUE(c->Put(ctx, "/range/a", "1"));
  ASSERT_TRUE(c->Put(ctx, "/range/a/x", "3"));
  // Sorts after "/range0", the end of the range for "/range/", so neither the prefix read nor the
  // prefix delete may touch it.
  ASSERT_TRUE(c->Put(ctx, "/rangf", "outside"));

  auto all = c->Range(ctx, "/range/", true);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(keysOf(*all), (std::vector<std::string>{"/range/a", "/range/a/x", "/range/b"}));
  EXPECT_EQ(all->Kvs[0].Value, "1");
  EXPECT_GT(all->Revision, 0);

  auto one = c->Range(ctx, "/range/a", false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(keysOf(*one), (std::vector<std::string>{"/range/a"}));

  // A prefix without keys is a success with an empty list, not an error.
  auto none = c->Range(ctx, "/range/none/", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Kvs.empty());

  auto deleted = c->Delete(ctx, "/range/", true);
  ASSERT_TRUE(deleted.has_value());
  // Counts "/range/a", "/range/a/x" and "/range/b".
  EXPECT_EQ(*deleted, 3);
  // An Error converts to true when it holds one, so false means that Close succeeded.
  EXPECT_FALSE(c->Close());
  auto closed = c->Range(ctx, "/range/", true);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "etcd client is closed");
}

// Collects watch events for the test thread.
struct EventLog {
  // Guards the fields below, which the watch thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  Error err;
  bool ended = false;

  // The callback keeps a pointer to this log, so the log must outlive the watcher. Tests declare
  // it first, and reverse destruction then stops the watch before the log goes.
  WatchHandler handler() {
    return [this](const std::vector<Event>& evs, const Error& e) {
      std::lock_guard lock(mu);
      events.insert(events.end(), evs.begin(), evs.end());
      if (e) {
        err = e;
        ended = true;
      }
      cv.notify_all();
    };
  }
  // Waits up to ten seconds for n events in total. A watch that ends early wakes it too, and the
  // result is then true only if enough events had arrived.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n || ended; }) &&
           events.size() >= n;
  }
};

TEST(EtcdClientTest, WatchDeliversPutsAndDeletesUnderThePrefix) {
  auto c = connect(configFor(EtcdServer::Shared()));
  Context ctx;
  EventLog log;
  auto w = c->Watch(ctx, "/watch/", true, 0, log.handler());
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE(c->Put(ctx, "/watch/a", "1"));
  // Lies outside the watched prefix; if it were delivered, the log would not hold exactly the put
  // and the delete.
  ASSERT_TRUE(c->Put(ctx, "/other", "x"));
  ASSERT_TRUE(c->Delete(ctx, "/watch/a", false));
  ASSERT_TRUE(log.waitFor(2));
  (*w)->Close();
  // Taken only after the watch is closed: Close waits for the watch thread, which may need this
  // mutex to finish its last callback.
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].type, Event::Type::Put);
  EXPECT_EQ(log.events[0].kv.Key, "/watch/a");
  EXPECT_EQ(log.events[0].kv.Value, "1");
  EXPECT_EQ(log.events[1].type, Event::Type::Delete);
  EXPECT_EQ(log.events[1].kv.Key, "/watch/a");
  EXPECT_FALSE(log.err) << "a closed watch reports no error";
}

TEST(EtcdClientTest, WatchFromAnEarlierRevisionReplaysHistory) {
  auto c = connect(configFor(EtcdServer::Shared()));
  Context ctx;
  auto rev = c->Put(ctx, "/replay/a", "1");
  ASSERT_TRUE(rev.has_value());
  ASSERT_TRUE(c->Put(ctx, "/replay/a", "2"));
  EventLog log;
  // The start revision is inclusive. It is that of the first put, so both earlier writes are
  // replayed although the watch opens after them.
  auto w = c->Watch(ctx, "/replay/", true, *rev, log.handler());
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE(log.waitFor(2));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.events[0].kv.Value, "1");
  EXPECT_EQ(log.events[1].kv.Value, "2");
}

TEST(EtcdClientTest, WatchOfACompactedRevisionEndsWithAnError) {
  auto c = connect(configFor(EtcdServer::Shared()));
  Context ctx;
  auto first = c->Put(ctx, "/compacted/a", "1");
  ASSERT_TRUE(first.has_value());
  auto last = c->Put(ctx, "/compacted/a", "2");
  ASSERT_TRUE(last.has_value());
  // Compacting at the second put's revision makes the first one too old to watch from.
  ASSERT_EQ(EtcdServer::Shared().Ctl({"compact", std::to_string(*last)}), 0);
  EventLog log;
  auto w = c->Watch(ctx, "/compacted/", true, *first, log.handler());
  Error err;
  // The refusal may arrive as the result of Watch or later through the handler; both ways must
  // give the same text.
  if (w.has_value()) {
    std::unique_lock lock(log.mu);
    ASSERT_TRUE(log.cv.wait_for(lock, std::chrono::seconds(10), [&] { return log.ended; }));
    err = log.err;
    EXPECT_TRUE(log.events.empty());
  } else {
    err = w.error();
  }
  EXPECT_EQ(err.text(),
            "watch canceled: required revision has been compacted (compact revision " + std::to_string(*last) + ")");
}

TEST(EtcdClientTest, DialFailuresNameTheEndpoints) {
  // A port on which nothing is expected to listen, so the dial has to run into its time-out.
  const int closed = fixtures::FreeLoopbackPort();
  Config c;
  c.Endpoints = {"127.0.0.1:" + std::to_string(closed)};
  c.DialTimeout = 1;
  auto r = NewConn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "创建etcd客户端错误: context deadline exceeded: no etcd endpoint connected within 1s "
            "(endpoints tried: 127.0.0.1:" +
                std::to_string(closed) + ")");

  // With no endpoints the connect fails before any dialling, so the time-out plays no part.
  c.Endpoints.clear();
  r = NewConn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "创建etcd客户端错误: etcdclient: no available endpoints");
}

TEST(EtcdClientTest, ConnectsThroughTheEndpointThatAnswers) {
  Config c = configFor(EtcdServer::Shared());
  // The dead endpoint goes first, so dialling succeeds only if it looks beyond the first channel.
  // The live one also gets a scheme, which has to be stripped for the channel.
  c.Endpoints.insert(c.Endpoints.begin(), "127.0.0.1:" + std::to_string(fixtures::FreeLoopbackPort()));
  c.Endpoints[1] = "http://" + c.Endpoints[1];
  auto client = connect(c);
  auto r = client->Range(Context(), "/nothing/", true);
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

TEST(EtcdClientTest, AutoSyncReadsTheMemberList) {
  Config c = configFor(EtcdServer::Shared());
  auto client = connect(c);
  auto urls = client->MemberList(Context());
  ASSERT_TRUE(urls.has_value()) << urls.error().text();
  EXPECT_EQ(*urls, (std::vector<std::string>{"http://" + EtcdServer::Shared().Endpoint()}));

  c.AutoSyncInterval = std::chrono::milliseconds(50);
  // The trailing slash makes the configured endpoint differ from the URL in the member list, so
  // seeing the form without it proves that a sync has taken place.
  c.Endpoints = {"http://" + EtcdServer::Shared().Endpoint() + "/"};
  auto synced = connect(c);
  EXPECT_TRUE(fixtures::WaitUntil(
      [&] { return synced->Endpoints() == std::vector<std::string>{"http://" + EtcdServer::Shared().Endpoint()}; },
      std::chrono::seconds(10)));
  // The client must still work after the sync has rebuilt its connection list.
  EXPECT_TRUE(synced->Range(Context(), "/x", false).has_value());
}

TEST(EtcdClientTest, CallsEndWithTheirContext) {
  auto c = connect(configFor(EtcdServer::Shared()));
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call starts, so the read must come back with the gRPC code CANCELLED
  // instead of a result.
  cancel();
  auto r = c->Range(ctx, "/x", false);
  ASSERT_FALSE(r.has_value());
  const auto* se = errs::As<StatusError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), grpc::StatusCode::CANCELLED);
}

// A server of its own with authentication switched on.
class EtcdAuthTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. It is not the shared one, because switching on
  // authentication there would make the other tests' calls fail.
  static void SetUpTestSuite() {
    server_ = new EtcdServer();
    server_->EnableAuth(kPassword);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Config credentials(std::string password) {
    Config c = configFor(*server_);
    c.Username = "root";
    c.Password = std::move(password);
    return c;
  }
  static constexpr const char* kPassword = "s3cret-Pw";
  static EtcdServer* server_;
};
EtcdServer* EtcdAuthTest::server_ = nullptr;

TEST_F(EtcdAuthTest, TokenOnEveryCall) {
  auto c = connect(credentials(kPassword));
  Context ctx;
  ASSERT_TRUE(c->Put(ctx, "/auth/a", "1"));
  auto r = c->Range(ctx, "/auth/", true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"/auth/a"}));
  EventLog log;
  // Start revision 0 means from now on, so "/auth/a" is not replayed and the single event awaited
  // comes from the put below.
  auto w = c->Watch(ctx, "/auth/", true, 0, log.handler());
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE(c->Put(ctx, "/auth/b", "2"));
  EXPECT_TRUE(log.waitFor(1));
}

TEST_F(EtcdAuthTest, WithoutCredentialsCallsAreRefused) {
  // Connecting succeeds because NewConn logs in only when both name and password are set; the
  // refusal comes with the first call.
  auto c = connect(configFor(*server_));
  auto r = c->Range(Context(), "/auth/", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "etcdserver: user name is empty");
}

TEST_F(EtcdAuthTest, WrongPasswordFailsTheConnect) {
  auto r = NewConn(credentials("wrong"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "创建etcd客户端错误: etcdserver: authentication failed, invalid user ID or password");
}

TEST_F(EtcdAuthTest, InvalidatedTokenIsRenewed) {
  auto c = connect(credentials(kPassword));
  Context ctx;
  ASSERT_TRUE(c->Put(ctx, "/renew/a", "1"));
  // Makes the token held by the client unusable. The client logs in again with its configured
  // password, so the server must still accept that one afterwards.
  server_->ResetRootPassword();
  auto r = c->Range(ctx, "/renew/", true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"/renew/a"}));
  // Repeated because the read above has already renewed the token, and Watch has its own retry
  // path apart from invoke.
  server_->ResetRootPassword();
  EventLog log;
  auto w = c->Watch(ctx, "/renew/", true, 0, log.handler());
  ASSERT_TRUE(w.has_value()) << w.error().text();
}

}  // namespace
}  // namespace relay::etcd
