/*
 * Runs the MQTT transport against a real mosquitto broker that each test starts for itself. Client
 * opens a connection and closes it at the end of its scope; an Inbox collects what its handler is
 * given and lets the test wait for a number of messages. Publishing returns before the message has
 * come back through the broker, so tests wait for arrivals before they compare. LogCapture serves
 * as the signal for connection events, which the transport handles on a thread of its own. The
 * last test needs child processes, because a failing callback ends the process.
 */
#include "mq/mqtt.h"

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/mosquitto_fixture.h"
#include "fixtures/stderr_capture.h"
#include "metrics/test_exposition.h"
#include "mq/inbox_test_util.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

using fixtures::LogCapture;
using fixtures::MosquittoServer;
using testing::Inbox;
using Parts = std::vector<std::string>;

MQTTConfig configFor(const MosquittoServer& s) {
  MQTTConfig c;
  c.Host = s.host();
  c.Port = s.port();
  return c;
}

// Owns a connected transport and runs its clean-up.
struct Client {
  std::shared_ptr<MQ> mq;
  CleanUp cleanup;
  explicit Client(const MQTTConfig& c) {
    auto [q, clean, err] = mq::testing::Split(NewMQTTClient(c));
    // A constructor cannot use the ASSERT macros, so failure is thrown and gtest reports it. The
    // destructor does not run for a half-built object, so the empty cleanup is never called.
    if (err) throw std::runtime_error("connect: " + err.text());
    mq = q;
    cleanup = clean;
  }
  // Disconnects, joins the event thread and drains the ordered streams, in that order.
  ~Client() { cleanup(); }
};

TEST(MQTTConfig, DNSKeepsTheHostTextAndDecimalPort) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"broker", 1883, "tcp://broker:1883"},
      {"127.0.0.1", 18830, "tcp://127.0.0.1:18830"},
      {"::1", 1883, "tcp://::1:1883"},  // not bracketed
  };
  for (const auto& c : cases) {
    MQTTConfig m;
    m.Host = c.host;
    m.Port = c.port;
    EXPECT_EQ(m.DNS(), c.want);
  }
}

TEST(MQTT, PahoTracesAreLoggerRecordsAtDebugLevel) {
  MosquittoServer broker;
  fixtures::StderrCapture stderrText;
  {
    LogCapture logs;  // debug level: Paho traces the packets it sends and receives
    // The capture has to exist first: opening a transport sets Paho's trace level from the
    // logger's level at that moment.
    Client c(configFor(broker));
    // The event thread writes this line, possibly after the constructor has returned, hence the
    // wait.
    EXPECT_TRUE(logs.WaitCount("MQTT 已连接", 1, std::chrono::seconds(10)));
    ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t1", "r1"}, "x"));
    EXPECT_GE(logs.Count("library=paho"), 1u);
    EXPECT_GE(logs.Count("CONNACK"), 1u);
    // Packet traces are debug records. Paho also reports its own faults at its error level, as
    // warnings: Debian's 1.3.11 now and then logs "Error 22 waiting for condition variable" from
    // a timed wait of its threads, which is harmless.
    for (const auto& line : logs.Lines()) {
      if (line.find("library=paho") == std::string::npos) continue;
      if (line.find("level=WARN") != std::string::npos &&
          line.find("waiting for condition variable") != std::string::npos) {
        continue;
      }
      EXPECT_NE(line.find("level=DEBUG"), std::string::npos) << line;
    }
  }
  // Read after the client's clean-up, so the traces of disconnecting are covered too: none of them
  // may bypass the logger.
  EXPECT_EQ(stderrText.Take(), "");
}

TEST(MQTT, SubscribeAndReceiveWithSplitParts) {
  MosquittoServer broker;
  LogCapture logs;
  Client c(configFor(broker));
  EXPECT_TRUE(logs.WaitCount("MQTT 已连接", 1, std::chrono::seconds(10)));

  Inbox p1, p2;
  // A limit of 4 leaves the rest of the topic in the last part: "data/p1/t/r/extra" gives "data",
  // "p1", "t", "r/extra". The -1 below sets no limit and gives five parts.
  ASSERT_FALSE(c.mq->Consume(Context(), {"data", "p1", "#"}, 4, p1.handler()));
  ASSERT_FALSE(c.mq->Consume(Context(), {"data", "p2", "#"}, -1, p2.handler()));

  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t1", "r1"}, R"({"a":1})"));
  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t", "r", "extra"}, "x"));
  // The explicit length keeps the NUL byte, at which a plain literal would end; payloads must pass
  // through as raw bytes.
  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p2", "t", "r", "extra"}, std::string("\0\xff", 2)));

  ASSERT_TRUE(p1.WaitSize(2));
  ASSERT_TRUE(p2.WaitSize(1));
  auto got = p1.Messages();
  ASSERT_EQ(got.size(), 2u);
  // Handling is unordered: find each by topic.
  std::map<std::string, testing::Received> byTopic;
  for (auto& m : got) byTopic[m.topic] = m;
  // Checked before indexing, since operator[] would insert an empty record for a topic that never
  // came.
  ASSERT_TRUE(byTopic.count("data/p1/t1/r1"));
  EXPECT_EQ(byTopic["data/p1/t1/r1"].parts, (Parts{"data", "p1", "t1", "r1"}));
  EXPECT_EQ(byTopic["data/p1/t1/r1"].payload, R"({"a":1})");
  ASSERT_TRUE(byTopic.count("data/p1/t/r/extra"));
  EXPECT_EQ(byTopic["data/p1/t/r/extra"].parts, (Parts{"data", "p1", "t", "r/extra"}));

  auto other = p2.Messages();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].topic, "data/p2/t/r/extra");
  EXPECT_EQ(other[0].parts, (Parts{"data", "p2", "t", "r", "extra"}));
  EXPECT_EQ(other[0].payload, std::string("\0\xff", 2));
}

TEST(MQTT, ConsumingTheSameFilterAgainReplacesItsHandler) {
  MosquittoServer broker;
  Client c(configFor(broker));
  Inbox first, second;
  ASSERT_FALSE(c.mq->Consume(Context(), {"data", "p1", "#"}, 4, first.handler()));
  // The transport keeps one handler per filter and swaps it before SUBSCRIBE is sent, so nothing
  // published below can reach the first inbox.
  ASSERT_FALSE(c.mq->Consume(Context(), {"data", "p1", "#"}, 4, second.handler()));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t", std::to_string(i)}, "v"));
  ASSERT_TRUE(second.WaitSize(20));
  EXPECT_EQ(first.Size(), 0u);
  EXPECT_EQ(second.Size(), 20u);
}

TEST(MQTT, UnSubscriptionStopsDelivery) {
  MosquittoServer broker;
  Client c(configFor(broker));
  Inbox data, marker;
  ASSERT_FALSE(c.mq->Consume(Context(), {"data", "p1", "#"}, 4, data.handler()));
  ASSERT_FALSE(c.mq->Consume(Context(), {"marker"}, 1, marker.handler()));
  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t", "r"}, "before"));
  // Shows that the subscription worked; without this, the unchanged count at the end would prove
  // nothing.
  ASSERT_TRUE(data.WaitSize(1));

  ASSERT_FALSE(c.mq->UnSubscription(Context(), {"data", "p1", "#"}));
  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t", "r"}, "after"));
  // Sent after "after" on the same connection, so a message still being delivered would normally
  // arrive ahead of it. Waiting for the marker stands in for a fixed sleep.
  ASSERT_FALSE(c.mq->Publish(Context(), {"marker"}, "m"));
  ASSERT_TRUE(marker.WaitSize(1));
  EXPECT_EQ(data.Size(), 1u);
}

TEST(MQTT, ManyMessagesAreAllHandled) {
  MosquittoServer broker;
  Client sub(configFor(broker));
  Client pub(configFor(broker));
  // Each message has its own topic, so they spread over several ordered streams and handlers may
  // run at the same time.
  std::atomic<int> count{0};
  std::promise<void> all;
  constexpr int kN = 5000;
  // The counter belongs to the whole process and other tests raise it too, so only the difference
  // is compared.
  const double received = metrics::testexposition::Current("iec104_relay_queue_messages_received_total");
  ASSERT_FALSE(sub.mq->Consume(Context(), {"data", "p1", "#"}, 4,
                               [&](const std::string&, const std::vector<std::string>& parts, const std::string&) {
                                 // Only the increment that reaches kN fulfils the promise; a
                                 // second set_value would throw.
                                 if (parts.size() == 4 && ++count == kN) all.set_value();
                               }));
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(pub.mq->Publish(Context(), {"data", "p1", "t", std::to_string(i)}, "{}"));
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << count.load();
  // Exact, because the transport counts a message before it hands it to a handler, and only one of
  // the two clients subscribes.
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_queue_messages_received_total"), received + kN);
}

TEST(MQTT, MessagesOfOneTopicAreHandledInTheOrderTheyArrived) {
  // The cache keeps the value handled last; a record's older message handled after a newer one
  // would leave the older value for good.
  MosquittoServer broker;
  Client sub(configFor(broker));
  Client pub(configFor(broker));
  constexpr int kTopics = 3, kPerTopic = 600;
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::promise<void> all;
  int total = 0;
  ASSERT_FALSE(
      sub.mq->Consume(Context(), {"data", "p1", "#"}, 4,
                      [&](const std::string& topic, const std::vector<std::string>&, const std::string& payload) {
                        // The payload is the sequence number within its topic. The pause on 0, 3,
                        // 6 and so on gives 1, 4, 7 the chance to overtake if one topic's messages
                        // ever ran in parallel.
                        const int n = std::stoi(payload);
                        // Handlers of uneven length, as decoding messages of different sizes takes.
                        if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                        // Different topics may be handled at once, and they share both the map and
                        // the total.
                        std::lock_guard lk(mu);
                        seen[topic].push_back(n);
                        if (++total == kTopics * kPerTopic) all.set_value();
                      }));
  // Topics take turns (r0:0, r1:0, r2:0, r0:1, ...), so the streams are fed side by side.
  for (int n = 0; n < kPerTopic; ++n) {
    for (int t = 0; t < kTopics; ++t) {
      ASSERT_FALSE(pub.mq->Publish(Context(), {"data", "p1", "t", "r" + std::to_string(t)}, std::to_string(n)));
    }
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTopics));
  for (const auto& [topic, values] : seen) {
    std::vector<int> want(kPerTopic);
    // The expected list is 0 to 599; comparing whole vectors catches a lost, repeated or misplaced
    // message alike.
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(values, want) << topic;
  }
}

TEST(MQTT, CredentialsAreCheckedOnConstruction) {
  MosquittoServer broker(MosquittoServer::Options{"alice", "p@ss/w:rd"});
  MQTTConfig good = configFor(broker);
  good.Username = "alice";
  // The password travels in the connect options and not in the URL, so its "@", "/" and ":" need
  // no escaping.
  good.Password = "p@ss/w:rd";
  {
    Client c(good);
    Inbox in;
    ASSERT_FALSE(c.mq->Consume(Context(), {"a"}, -1, in.handler()));
    ASSERT_FALSE(c.mq->Publish(Context(), {"a"}, "x"));
    ASSERT_TRUE(in.WaitSize(1));
  }
  MQTTConfig bad = good;
  bad.Password = "wrong";
  // The refusal surfaces here because NewMQTTClient waits for the broker's answer; it cleans up by
  // itself and hands back neither queue nor clean-up.
  auto [q, clean, err] = mq::testing::Split(NewMQTTClient(bad));
  EXPECT_TRUE(err);
  EXPECT_EQ(q, nullptr);
  EXPECT_FALSE(clean);
}

TEST(MQTT, UnreachableBrokerFailsConstruction) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = fixtures::FreeLoopbackPort();
  auto [q, clean, err] = mq::testing::Split(NewMQTTClient(c));
  EXPECT_TRUE(err);
  EXPECT_EQ(q, nullptr);
  EXPECT_FALSE(clean);
}

// Records connection events; Connect subscribes again, as the service does.
class Resubscriber : public Callback {
 public:
  // Keeps a reference: the inbox must outlive this object.
  explicit Resubscriber(Inbox& inbox) : inbox_(inbox) {}
  // Called on the transport's event thread, so Consume may wait for the acknowledgement that
  // Paho's own thread delivers. A returned error would end the process.
  Error Connect(MQ& mq) override {
    Error err = mq.Consume(Context(), {"data", "p1", "#"}, 4, inbox_.handler());
    record("Connect");  // once the subscription is in place
    return err;
  }
  Error Lost(MQ&) override {
    record("Lost");
    return {};
  }
  bool WaitEvents(size_t n) {
    // Gives up after 60 s and returns false, so a reconnection that never comes fails the test
    // instead of hanging it.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void record(const std::string& e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  Inbox& inbox_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(MQTT, BrokerRestartReconnectsAndCallbackResubscribes) {
  MosquittoServer broker;
  LogCapture logs;
  Client c(configFor(broker));
  Client plain(configFor(broker));  // subscribed before the loss, no callback
  Inbox resubscribed, stale;
  auto cb = std::make_shared<Resubscriber>(resubscribed);
  c.mq->Callback(cb);
  ASSERT_FALSE(plain.mq->Consume(Context(), {"data", "p1", "#"}, 4, stale.handler()));
  // One line for each of the two clients.
  ASSERT_TRUE(logs.WaitCount("MQTT 已连接", 2, std::chrono::seconds(10)));

  broker.Stop();
  broker.Start();

  ASSERT_TRUE(cb->WaitEvents(2));
  EXPECT_EQ(cb->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  // Two clients with two connections each make four lines; this also makes sure that the plain
  // client is back before the message is published.
  ASSERT_TRUE(logs.WaitCount("MQTT 已连接", 4, std::chrono::seconds(60)));
  EXPECT_GE(logs.Count("MQTT Lost错误"), 2u);

  ASSERT_FALSE(c.mq->Publish(Context(), {"data", "p1", "t1", "r1"}, "after restart"));
  ASSERT_TRUE(resubscribed.WaitSize(1));
  auto got = resubscribed.Messages();
  EXPECT_EQ(got[0].parts, (Parts{"data", "p1", "t1", "r1"}));
  EXPECT_EQ(got[0].payload, "after restart");
  // The plain client still holds its handler, but with a clean session the broker has forgotten
  // its subscription, so nothing is sent to it.
  EXPECT_EQ(stale.Size(), 0u);
}

// A callback whose Connect or Lost fails.
class Failing : public Callback {
 public:
  // One flag picks the failing side: true fails Connect, false fails Lost. With true, Lost
  // succeeds, so the process survives the loss and reaches the reconnection.
  explicit Failing(bool failConnect) : failConnect_(failConnect) {}
  Error Connect(MQ&) override { return failConnect_ ? errs::New("boom on connect") : Error(); }
  Error Lost(MQ&) override { return failConnect_ ? Error() : errs::New("boom on lost"); }

 private:
  bool failConnect_;
};

// The child of a death test reruns the test from the start: it reuses the parent's broker,
// whose port travels in the environment, and makes the broker drop its connection by
// publishing to a topic with a wildcard, which MQTT forbids.
void fatalCallbackRun(const char* envName, bool failConnect) {
  const char* port = std::getenv(envName);
  // Exit codes 3 and 4 mark a broken set-up and differ from the 1 the test expects of Fatalf.
  if (!port) _exit(3);
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = std::atoi(port);
  auto [q, clean, err] = mq::testing::Split(NewMQTTClient(c));
  if (err) _exit(4);
  q->Callback(std::make_shared<Failing>(failConnect));
  // The result is ignored; what matters is the dropped connection that follows.
  q->Publish(Context(), {"bad", "#"}, "x");
  // Fatalf ends the process; returning would fail the expectation.
  for (int i = 0; i < 600; ++i) {
    struct timespec ts {
      0, 100'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

TEST(MQTTDeathTest, FailingCallbacksEndTheProcess) {
  // This style starts the test binary afresh for the child instead of continuing in a bare fork,
  // which would lack the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<MosquittoServer> broker;
  // In a child the variable is already set, so it starts no second broker and leaves the pointer
  // null.
  if (!std::getenv("RELAY_MQTT_FATAL_PORT")) {
    broker = std::make_unique<MosquittoServer>();
    setenv("RELAY_MQTT_FATAL_PORT", std::to_string(broker->port()).c_str(), 1);
  }
  EXPECT_EXIT(fatalCallbackRun("RELAY_MQTT_FATAL_PORT", false), ::testing::ExitedWithCode(1),
              "lost callback err, boom on lost");
  EXPECT_EXIT(fatalCallbackRun("RELAY_MQTT_FATAL_PORT", true), ::testing::ExitedWithCode(1),
              "connect callback err, boom on connect");
  // Only the process that set the variable removes it, after both children have finished.
  if (broker) unsetenv("RELAY_MQTT_FATAL_PORT");
}

}  // namespace
}  // namespace relay::mq
