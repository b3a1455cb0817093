#include "mq/rabbit.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/rabbitmq_fixture.h"
#include "fixtures/server_process.h"
#include "metrics/test_exposition.h"
#include "mq/inbox_test_util.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

using fixtures::RabbitMQServer;
using testing::Inbox;
using Parts = std::vector<std::string>;

// One broker for the whole program: it takes seconds to start.
RabbitMQServer* broker = nullptr;

class BrokerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { broker = new RabbitMQServer(); }
  void TearDown() override {
    delete broker;
    broker = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

RabbitMQConfig config() {
  RabbitMQConfig c;
  c.Host = broker->host();
  c.Port = broker->port();
  c.Username = broker->username();
  c.Password = broker->password();
  c.VHost = "/";
  return c;
}

struct Client {
  std::shared_ptr<MQ> mq;
  CleanUp cleanup;
  Client() {
    auto [q, clean, err] = mq::testing::Split(NewRabbitClient(config()));
    if (err) throw std::runtime_error(err.text());
    mq = q;
    cleanup = clean;
  }
  ~Client() { cleanup(); }
};

Context names(const std::string& queue, const std::string& exchange) {
  Context c;
  if (!queue.empty()) c = c.WithValue("queue", queue);
  if (!exchange.empty()) c = c.WithValue("exchange", exchange);
  return c;
}

TEST(RabbitMQ, DialUsesCredentialsAsFields) {
  struct Case {
    std::string name;
    std::string password;
    std::string vhost;
    std::string wantIn;  // empty: succeeds
  };
  const Case cases[] = {
      {"password with @ / :", broker->password(), "/", ""},
      {"wrong password", "wrong", "/", "ACCESS_REFUSED"},
      {"virtual host that does not exist", broker->password(), "nope", "NOT_ALLOWED"},
      {"empty virtual host", broker->password(), "", "NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg = config();
    cfg.Password = c.password;
    cfg.VHost = c.vhost;
    auto [q, clean, err] = mq::testing::Split(NewRabbitClient(cfg));
    if (c.wantIn.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.text();
      clean();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind("创建AMQP客户端错误: ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find(c.wantIn), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(q, nullptr);
    EXPECT_FALSE(clean);
  }
}

TEST(RabbitMQ, BindingKeyMatchesRoutingKeysAndSplitsAtDots) {
  Client c;
  Inbox in;
  const double received = metrics::testexposition::Current("iec104_relay_queue_messages_received_total");
  ASSERT_FALSE(c.mq->Consume(names("q-binding", "ex-binding"), {"data", "p1", "#"}, 4, in.handler()));
  Context pub = names("", "ex-binding");
  ASSERT_FALSE(c.mq->Publish(pub, {"data", "p2", "t1", "r1"}, "not routed"));
  ASSERT_FALSE(c.mq->Publish(pub, {"data", "p1", "t1", "r1"}, R"({"v":1})"));
  ASSERT_FALSE(c.mq->Publish(pub, {"data", "p1", "t", "r", "extra"}, "deep"));
  ASSERT_TRUE(in.WaitSize(2));
  auto got = in.Messages();  // one subscription: in order
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "data.p1.t1.r1");
  EXPECT_EQ(got[0].parts, (Parts{"data", "p1", "t1", "r1"}));
  EXPECT_EQ(got[0].payload, R"({"v":1})");
  EXPECT_EQ(got[1].topic, "data.p1.t.r.extra");
  EXPECT_EQ(got[1].parts, (Parts{"data", "p1", "t", "r.extra"}));
  // Only what the broker delivered counts: the message for p2 was never routed here.
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_queue_messages_received_total"), received + 2);
}

TEST(RabbitMQ, ContextNamesQueueAndExchange) {
  Client c;
  Inbox in;
  EXPECT_EQ(c.mq->Consume(Context(), {"data", "#"}, 4, in.handler()).text(), "context queue not found");
  EXPECT_EQ(c.mq->Consume(names("q-ctx", ""), {"data", "#"}, 4, in.handler()).text(), "context exchange not found");
  EXPECT_EQ(c.mq->Publish(Context(), {"data", "p1"}, "x").text(), "context exchange not found");
  EXPECT_EQ(c.mq->Publish(names("q-ctx", ""), {"data", "p1"}, "x").text(), "context exchange not found");
  // A value of another type is no name.
  EXPECT_EQ(c.mq->Publish(Context().WithValue("exchange", 7), {"data"}, "x").text(), "context exchange not found");
  // The connection is still good.
  ASSERT_FALSE(c.mq->Consume(names("q-ctx", "ex-ctx"), {"data", "#"}, 4, in.handler()));
  ASSERT_FALSE(c.mq->Publish(names("", "ex-ctx"), {"data", "p1"}, "x"));
  ASSERT_TRUE(in.WaitSize(1));
}

TEST(RabbitMQ, PublishReportsWhatTheBrokerRefused) {
  Client c;
  Error err = c.mq->Publish(names("", "no-such-exchange"), {"data", "p1"}, "lost?");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("NOT_FOUND"), std::string::npos) << err.text();
  // The next publish works on a fresh channel.
  Inbox in;
  ASSERT_FALSE(c.mq->Consume(names("q-refused", "ex-refused"), {"data", "#"}, 4, in.handler()));
  ASSERT_FALSE(c.mq->Publish(names("", "ex-refused"), {"data", "p1"}, "kept"));
  ASSERT_TRUE(in.WaitSize(1));
  EXPECT_EQ(in.Messages()[0].payload, "kept");
}

TEST(RabbitMQ, DeclarationErrorsComeBackUnchanged) {
  Client c;
  Inbox in;
  // "amq." names are reserved: the broker refuses the declaration and closes the channel.
  Error err = c.mq->Consume(names("amq.reserved", "ex-decl"), {"data", "#"}, 4, in.handler());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("ACCESS_REFUSED"), std::string::npos) << err.text();
  ASSERT_FALSE(c.mq->Consume(names("q-decl", "ex-decl"), {"data", "#"}, 4, in.handler()));
}

TEST(RabbitMQ, UnSubscriptionCancelsTheConsumerOnItsOwnChannel) {
  Client c;
  Inbox a, b;
  // Two consumers share one queue: the broker hands its messages out in turn.
  ASSERT_FALSE(c.mq->Consume(names("q-shared", "ex-unsub"), {"data", "p1", "#"}, 4, a.handler()));
  ASSERT_FALSE(c.mq->Consume(names("q-shared", "ex-unsub"), {"data", "p2", "#"}, 4, b.handler()));
  ASSERT_FALSE(c.mq->UnSubscription(Context(), {"data", "p1", "#"}));
  ASSERT_FALSE(c.mq->UnSubscription(Context(), {"never", "subscribed"}));

  // Once the cancel has taken effect every message reaches b: wait for ten in a row.
  Context pub = names("", "ex-unsub");
  int inARow = 0;
  for (int i = 0; i < 300 && inARow < 10; ++i) {
    size_t before = a.Size() + b.Size();
    size_t bBefore = b.Size();
    ASSERT_FALSE(c.mq->Publish(pub, {"data", "p1", "t", std::to_string(i)}, "m"));
    ASSERT_TRUE(fixtures::WaitUntil([&] { return a.Size() + b.Size() > before; }, std::chrono::seconds(20)));
    inARow = b.Size() > bBefore ? inARow + 1 : 0;
  }
  EXPECT_EQ(inARow, 10);
}

TEST(RabbitMQ, OperationsFromManyThreads) {
  Client c;
  Inbox in;
  ASSERT_FALSE(c.mq->Consume(names("q-threads", "ex-threads"), {"data", "#"}, -1, in.handler()));
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Context pub = names("", "ex-threads");
      for (int i = 0; i < kEach; ++i) {
        if (c.mq->Publish(pub, {"data", std::to_string(t), std::to_string(i)}, "x")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(in.WaitSize(kThreads * kEach, std::chrono::seconds(60)));
  // Each publisher's messages arrive in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : in.Messages()) {
    ASSERT_EQ(m.parts.size(), 3u);
    int t = std::stoi(m.parts[1]);
    EXPECT_EQ(std::stoi(m.parts[2]), next[t]++);
  }
}

// The settings name the exchange and the queue of every operation whose context does not; a
// context's names win.
TEST(RabbitMQ, SettingsNameTheExchangeAndQueueThatTheContextLeavesOut) {
  RabbitMQConfig cfg = config();
  cfg.Exchange = "ex-settings";
  cfg.Queue = "q-settings";
  auto [q, clean, err] = mq::testing::Split(NewRabbitClient(cfg));
  ASSERT_FALSE(err) << err.text();
  Inbox fromSettings, fromContext;
  ASSERT_FALSE(q->Consume(Context(), {"data", "p1", "#"}, 4, fromSettings.handler()));
  ASSERT_FALSE(q->Consume(names("q-named", "ex-named"), {"data", "p1", "#"}, 4, fromContext.handler()));
  ASSERT_FALSE(q->Publish(Context(), {"data", "p1", "t", "r"}, "by the settings"));
  ASSERT_FALSE(q->Publish(names("", "ex-named"), {"data", "p1", "t", "r"}, "by the context"));
  ASSERT_TRUE(fromSettings.WaitSize(1));
  ASSERT_TRUE(fromContext.WaitSize(1));
  clean();
  ASSERT_EQ(fromSettings.Size(), 1u);
  ASSERT_EQ(fromContext.Size(), 1u);
  EXPECT_EQ(fromSettings.Messages()[0].payload, "by the settings");
  EXPECT_EQ(fromContext.Messages()[0].payload, "by the context");
}

// Counts the connection events a transport reports.
struct Events : mq::Callback {
  std::atomic<int> connected{0}, lost{0};
  Error Connect(MQ&) override {
    ++connected;
    return {};
  }
  Error Lost(MQ&) override {
    ++lost;
    return {};
  }
};

TEST(RabbitMQ, CleanUpClosesTheConnection) {
  fixtures::LogCapture logs;
  auto [q, clean, err] = mq::testing::Split(NewRabbitClient(config()));
  ASSERT_FALSE(err);
  auto events = std::make_shared<Events>();
  q->Callback(events);
  Inbox in;
  ASSERT_FALSE(q->Consume(names("q-clean", "ex-clean"), {"data", "#"}, 4, in.handler()));
  clean();
  EXPECT_EQ(logs.Count("rabbitmq close error"), 0u);
  EXPECT_EQ(logs.Count("rabbitmq连接断开"), 0u);  // our own close is no loss
  EXPECT_EQ(events->lost.load(), 0);
  EXPECT_TRUE(q->Publish(names("", "ex-clean"), {"data"}, "x"));
}

// A broker that does not answer at all is a neighbour away, one that refuses the login is not.
TEST(RabbitMQ, AnUnreachableBrokerIsToldApartFromARefusal) {
  RabbitMQConfig cfg = config();
  cfg.Port = fixtures::FreeLoopbackPort();
  auto [q, clean, err] = mq::testing::Split(NewRabbitClient(cfg));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errs::IsUnreachable(err)) << err.text();
  EXPECT_EQ(err.text().rfind("创建AMQP客户端错误: ", 0), 0u) << err.text();

  cfg = config();
  cfg.Password = "wrong";
  auto [q2, clean2, refused] = mq::testing::Split(NewRabbitClient(cfg));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(errs::IsUnreachable(refused)) << refused.text();
}

// Subscribes again on every reconnection, as the station does, and records the events in order.
struct Resubscriber : mq::Callback {
  explicit Resubscriber(Inbox& in) : inbox(in) {}
  Error Connect(MQ& q) override {
    record("Connect");
    return q.Consume(names("q-loss", "ex-loss"), {"data", "#"}, 4, inbox.handler());
  }
  Error Lost(MQ&) override {
    record("Lost");
    return {};
  }
  void record(const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  Inbox& inbox;
  std::mutex mu;
  std::vector<std::string> events;
};

// Defined last, so it runs last: it restarts the shared broker.
TEST(RabbitMQ, BrokerRestartReconnectsAndRestoresSubscriptionsWithOneRecordEachWay) {
  fixtures::LogCapture logs;
  Client c;
  Inbox in, other;
  auto events = std::make_shared<Resubscriber>(in);
  c.mq->Callback(events);
  ASSERT_FALSE(c.mq->Consume(names("q-loss", "ex-loss"), {"data", "#"}, 4, in.handler()));
  // A subscription nobody makes again by hand: the transport restores it by itself.
  ASSERT_FALSE(c.mq->Consume(names("q-loss-other", "ex-loss"), {"data", "#"}, 4, other.handler()));
  ASSERT_FALSE(c.mq->Publish(names("", "ex-loss"), {"data", "before"}, "x"));
  ASSERT_TRUE(in.WaitSize(1));
  ASSERT_TRUE(other.WaitSize(1));

  broker->Stop();
  // While the broker is away every operation fails at once, and the loss is reported.
  EXPECT_TRUE(fixtures::WaitUntil([&] { return !events->Events().empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(c.mq->Publish(names("", "ex-loss"), {"data", "during"}, "x"));
  // Several attempts fail while the broker starts (it takes seconds): still one record.
  broker->Start();

  ASSERT_TRUE(fixtures::WaitUntil([&] { return events->Events().size() >= 2; }, std::chrono::seconds(120)))
      << broker->Log();
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  ASSERT_FALSE(c.mq->Publish(names("", "ex-loss"), {"data", "after"}, "y"));
  ASSERT_TRUE(in.WaitSize(2));
  ASSERT_TRUE(other.WaitSize(2));
  // The callback's Consume took over the restored consumer instead of adding a second one: one
  // delivery each, not two.
  ASSERT_FALSE(c.mq->Publish(names("", "ex-loss"), {"data", "last"}, "z"));
  ASSERT_TRUE(in.WaitSize(3));
  ASSERT_TRUE(other.WaitSize(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> payloads;
  for (const auto& m : in.Messages()) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(other.Size(), 3u);

  EXPECT_EQ(logs.Count("rabbitmq连接断开: "), 1u);
  EXPECT_EQ(logs.Count("rabbitmq已重新连接: "), 1u);
  for (const auto& line : logs.Lines()) {
    if (line.find("rabbitmq连接断开") != std::string::npos) {
      EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
    }
    if (line.find("rabbitmq已重新连接") != std::string::npos) {
      EXPECT_NE(line.find("level=INFO"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(logs.Count("rabbitmq恢复订阅错误"), 0u);
}

}  // namespace
}  // namespace relay::mq
