#include "mq/kafka.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"
#include "fixtures/stderr_capture.h"
#include "metrics/test_exposition.h"
#include "mq/inbox_test_util.h"
#include "mq/topic.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

using fixtures::LogCapture;
using testing::Inbox;
using Parts = std::vector<std::string>;

TEST(KafkaSettings, FromConfig) {
  KafkaConfig c;
  c.Brokers = {"k1:9092", "k2:9092"};
  auto s = getConfig(c);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->client.at("bootstrap.servers"), "k1:9092,k2:9092");
  EXPECT_EQ(s->client.at("broker.version.fallback"), "0.10.2.0");
  EXPECT_EQ(s->client.at("max.in.flight.requests.per.connection"), "5");
  EXPECT_EQ(s->client.count("client.id"), 0u);
  EXPECT_EQ(s->consumer.at("enable.auto.commit"), "true");
  EXPECT_EQ(s->consumer.at("auto.offset.reset"), "latest");
  EXPECT_EQ(s->consumer.at("enable.auto.offset.store"), "false");

  c.MaxOpenRequests = 1;
  c.ClientID = "relay";
  c.AutoCommit = false;
  c.Version = "2.8.0";
  c.GroupID = "g";
  s = getConfig(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client.at("max.in.flight.requests.per.connection"), "1");
  EXPECT_EQ(s->client.at("client.id"), "relay");
  EXPECT_EQ(s->client.at("broker.version.fallback"), "2.8.0");
  EXPECT_EQ(s->consumer.at("enable.auto.commit"), "false");
  EXPECT_EQ(s->consumer.at("group.id"), "g");

  c.Version = "0.9.0.1";
  s = getConfig(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client.at("api.version.request"), "false");
}

TEST(KafkaSettings, Errors) {
  KafkaConfig c;
  auto s = getConfig(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "kafka地址为空");

  struct Case {
    std::string version;
    bool ok;
  };
  const Case cases[] = {
      {"", true},     {"2.8.0", true},   {"0.10.2.0", true}, {"0.8.2.2", true},  {"3.0.0", true},
      {"2.8", false}, {"0.10.2", false}, {"v2.8.0", false},  {"2.8.0.1", false}, {"latest", false},
  };
  c.Brokers = {"k:9092"};
  for (const auto& tc : cases) {
    c.Version = tc.version;
    s = getConfig(c);
    EXPECT_EQ(bool(s), tc.ok) << tc.version;
    if (!s) {
      EXPECT_EQ(s.error().text(), "解析kafka的version错误:invalid version `" + tc.version + "`");
    }
  }

  auto [q, clean, err] = mq::testing::Split(NewKafkaClient(KafkaConfig{}));
  EXPECT_EQ(err.text(), "kafka地址为空");
  EXPECT_EQ(q, nullptr);
  EXPECT_FALSE(clean);
}

TEST(KafkaBalancer, PartitionOfEachKey) {
  struct Case {
    std::string balancer, key;
    int32_t partitions, want;
  };
  // FNV-1a of "p1/t1/r1" is 0xAA7A3054 (negative as a signed value), of "" 0x811C9DC5; the
  // CRC-32 values are taken unsigned.
  const Case cases[] = {
      {"Hash", "p1/t1/r1", 3, 0},
      {"CRC32Balancer", "p1/t1/r1", 3, 1},
      {"ReferenceHash", "p1/t1/r1", 3, 2},
      {"Hash", "p2/t1/r1", 4, 3},
      {"CRC32Balancer", "p2/t1/r1", 4, 1},
      {"ReferenceHash", "p2/t1/r1", 4, 1},
      {"Hash", "data", 4, 3},
      {"CRC32Balancer", "data", 4, 3},
      {"ReferenceHash", "data", 4, 1},
      {"Hash", "", 4, 3},
      {"CRC32Balancer", "", 4, 0},
      {"ReferenceHash", "", 4, 1},
      {"", "data", 4, 3},
      {"unknown", "a", 3, 0},
  };
  for (const auto& c : cases) {
    Balancer b(c.balancer);
    EXPECT_EQ(b.Partition(&c.key, c.partitions), c.want) << c.balancer << " " << c.key;
  }
  Balancer rr("Murmur2Balancer");
  const std::string key = "same";
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rr.Partition(&key, 3), i % 3);
  Balancer keyless("Hash");
  for (int i = 0; i < 50; ++i) {
    int32_t p = keyless.Partition(nullptr, 4);
    EXPECT_TRUE(p >= 0 && p < 4);
  }
  EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32("p1/t1/r1"), 0xAA7A3054u);
}

// librdkafka starts its threads through C11 thrd_create, which the thread sanitizer of this
// toolchain does not follow: the first allocation on such a thread crashes inside the
// sanitizer. Tests that run librdkafka are skipped in that build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "librdkafka threads crash the thread sanitizer runtime"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// librdkafka's in-process mock cluster; it lives inside a producer handle of its own, which
// the tests also use to write messages the transport could not (a message without a key).
class MockCluster {
 public:
  MockCluster() {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("test.mock.num.brokers", "3", err);
    conf->set("log_level", "0", err);
    conf->set("event_cb", KafkaLogEvents(), err);
    holder_.reset(RdKafka::Producer::create(conf.get(), err));
    if (!holder_) throw std::runtime_error(err);
    mc_ = rd_kafka_handle_mock_cluster(holder_->c_ptr());
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  ~MockCluster() { holder_->flush(5000); }
  void CreateTopic(const std::string& name, int partitions) {
    rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 3);
  }
  const std::string& Bootstraps() const { return bootstraps_; }
  // Writes a message without a key and waits until it is in the log.
  void ProduceKeyless(const std::string& topic, const std::string& payload) {
    holder_->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                     const_cast<char*>(payload.data()), payload.size(), nullptr, 0, 0, nullptr);
    holder_->flush(10000);
  }
  KafkaConfig Config(const std::string& group = "relay") const {
    KafkaConfig c;
    c.Brokers = {bootstraps_};
    c.GroupID = group;
    return c;
  }

 private:
  std::unique_ptr<RdKafka::Producer> holder_;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string bootstraps_;
};

struct Read {
  int32_t partition;
  std::string key;
  std::string payload;
};

// Every message of `topic` from the beginning, until `n` arrived or the bound passed.
std::vector<Read> readAll(const MockCluster& mc, const std::string& topic, int partitions, size_t n) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", mc.Bootstraps(), err);
  conf->set("event_cb", KafkaLogEvents(), err);
  conf->set("group.id", "reader", err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < partitions; ++p)
    tps.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  c->assign(tps);
  RdKafka::TopicPartition::destroy(tps);
  std::vector<Read> out;
  fixtures::WaitUntil(
      [&] {
        std::unique_ptr<RdKafka::Message> m(c->consume(100));
        if (m->err() == RdKafka::ERR_NO_ERROR) {
          out.push_back(Read{m->partition(), m->key() ? *m->key() : "",
                             std::string(static_cast<const char*>(m->payload()), m->len())});
        }
        return out.size() >= n;
      },
      std::chrono::seconds(30));
  c->close();
  return out;
}

struct Client {
  std::shared_ptr<MQ> mq;
  CleanUp cleanup;
  explicit Client(const KafkaConfig& c) {
    auto [q, clean, err] = mq::testing::Split(NewKafkaClient(c));
    if (err) throw std::runtime_error(err.text());
    mq = q;
    cleanup = clean;
  }
  ~Client() {
    if (cleanup) cleanup();
  }
};

TEST(Kafka, KeyedPublishLandsOnThePartitionTheBalancerPicks) {
  SKIP_UNDER_TSAN();
  MockCluster mc;
  struct Case {
    std::string balancer, topic;
  };
  const Case cases[] = {
      {"Hash", "hash"}, {"CRC32Balancer", "crc"}, {"ReferenceHash", "ref"}, {"Murmur2Balancer", "rr"}};
  const std::vector<Parts> sent = {{"p1", "t1", "r1"}, {"p2", "t1", "r1"}, {"p1", "t1", "r1"}, {}, {"x"}, {"y", "z"}};
  for (const auto& c : cases) {
    mc.CreateTopic(c.topic, 3);
    KafkaConfig cfg = mc.Config();
    cfg.Balancer = c.balancer;
    Client k(cfg);
    Balancer expect(c.balancer);
    std::vector<std::pair<std::string, int32_t>> want;
    for (size_t i = 0; i < sent.size(); ++i) {
      Parts parts{c.topic};
      parts.insert(parts.end(), sent[i].begin(), sent[i].end());
      ASSERT_FALSE(k.mq->Publish(Context(), parts, std::to_string(i))) << c.balancer;
      std::string key = sent[i].empty() ? c.topic : joinTopic(sent[i], "/");
      want.emplace_back(key, expect.Partition(&key, 3));
    }
    auto got = readAll(mc, c.topic, 3, sent.size());
    ASSERT_EQ(got.size(), sent.size()) << c.balancer;
    for (const auto& r : got) {
      size_t i = std::stoul(r.payload);
      EXPECT_EQ(r.key, want[i].first) << c.balancer;
      EXPECT_EQ(r.partition, want[i].second) << c.balancer << " message " << i;
    }
  }
}

TEST(Kafka, ConfiguredPartitionOverridesTheBalancer) {
  SKIP_UNDER_TSAN();
  MockCluster mc;
  mc.CreateTopic("data", 3);
  KafkaConfig cfg = mc.Config();
  cfg.Partition = 2;
  Client k(cfg);
  for (const auto* key : {"p1", "p2", "p3"}) ASSERT_FALSE(k.mq->Publish(Context(), {"data", key}, "v"));
  auto got = readAll(mc, "data", 3, 3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(r.partition, 2);
}

TEST(Kafka, ContractErrors) {
  SKIP_UNDER_TSAN();
  MockCluster mc;
  mc.CreateTopic("data", 1);
  LogCapture logs;
  auto [q, clean, err] = mq::testing::Split(NewKafkaClient(mc.Config("")));
  ASSERT_FALSE(err) << err.text();
  Inbox in;
  EXPECT_EQ(q->Publish(Context(), {}, "x").text(), "topic为空");
  EXPECT_EQ(q->Consume(Context(), {}, 4, in.handler()).text(), "topic为空");
  EXPECT_EQ(q->UnSubscription(Context(), {}).text(), "topic为空");
  EXPECT_FALSE(q->UnSubscription(Context(), {"data", "p1", "#"}));

  // No group id: the consumer group cannot be created.
  auto [ctx, cancel] = WithCancel(Context());
  Error cerr = q->Consume(ctx, {"data", "p1", "#"}, 4, in.handler());
  EXPECT_EQ(cerr.text().rfind("创建消费者错误:", 0), 0u) << cerr.text();
  cancel();

  clean();
  EXPECT_EQ(logs.Count("关闭kafka客户端"), 1u);
  EXPECT_EQ(q->Publish(Context(), {"data", "p1"}, "x").text(), "客户端为空");
}

TEST(Kafka, UnreachableClusterFailsConstructionAndItsLibraryLinesAreRecords) {
  SKIP_UNDER_TSAN();
  LogCapture logs;
  fixtures::StderrCapture stderrText;
  KafkaConfig c;
  c.Brokers = {"127.0.0.1:" + std::to_string(fixtures::FreeLoopbackPort())};
  auto [q, clean, err] = mq::testing::Split(NewKafkaClient(c));
  EXPECT_EQ(err.text().rfind("创建kafka客户端错误:", 0), 0u) << err.text();
  EXPECT_EQ(q, nullptr);
  // librdkafka's own report of the refused connection arrives as a record of the logger, with
  // its facility, and nothing goes past the logger to standard error.
  EXPECT_GE(logs.Count("library=librdkafka"), 1u);
  EXPECT_GE(logs.Count("Connection refused"), 1u);
  EXPECT_EQ(stderrText.Take(), "");
}

// Counts connection events in order.
class Recorder : public Callback {
 public:
  Error Connect(MQ&) override { return record("Connect"); }
  Error Lost(MQ&) override { return record("Lost"); }
  bool WaitEvents(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  Error record(const std::string& e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Publishes warm-up messages until the subscription receives one: a new group starts at the
// newest offset, so anything written before its first fetch position is settled is not seen.
void warmUp(MQ& q, Inbox& in) {
  bool ok = fixtures::WaitUntil(
      [&] {
        q.Publish(Context(), {"data", "p1", "warm", "up"}, "w");
        return in.WaitSize(1, std::chrono::milliseconds(300));
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(ok);
}

std::vector<int64_t> endOffsets(const MockCluster& mc, int partitions) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", mc.Bootstraps(), err);
  conf->set("event_cb", KafkaLogEvents(), err);
  conf->set("group.id", "watermarks", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<int64_t> out;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = -1;
    c->query_watermark_offsets("data", p, &low, &high, 5000);
    out.push_back(high);
  }
  c->close();
  return out;
}

std::vector<int64_t> committedOffsets(const MockCluster& mc, const std::string& group, int partitions) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", mc.Bootstraps(), err);
  conf->set("event_cb", KafkaLogEvents(), err);
  conf->set("group.id", group, err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < partitions; ++p) tps.push_back(RdKafka::TopicPartition::create("data", p));
  c->committed(tps, 5000);
  std::vector<int64_t> out;
  for (auto* tp : tps) out.push_back(tp->offset());
  RdKafka::TopicPartition::destroy(tps);
  c->close();
  return out;
}

TEST(Kafka, SubscriptionFiltersByPatternAndCommitsEveryMessage) {
  SKIP_UNDER_TSAN();
  MockCluster mc;
  mc.CreateTopic("data", 2);
  LogCapture logs;
  Client k(mc.Config("g-filter"));
  auto rec = std::make_shared<Recorder>();
  k.mq->Callback(rec);
  Inbox in;
  const double received = metrics::testexposition::Current("iec104_relay_queue_messages_received_total");
  auto [ctx, cancel] = WithCancel(Context());
  ASSERT_FALSE(k.mq->Consume(ctx, {"data", "p1", "#"}, 4, in.handler()));
  EXPECT_TRUE(logs.WaitCount("订阅数据,topic:data", 1, std::chrono::seconds(10)));
  ASSERT_TRUE(logs.WaitCount("kafka handler setup,topic:[data p1 #],MemberID:", 1, std::chrono::seconds(60)));
  warmUp(*k.mq, in);
  size_t warm = in.Size();

  ASSERT_FALSE(k.mq->Publish(Context(), {"data", "p1", "t1", "r1"}, R"({"v":1})"));
  ASSERT_FALSE(k.mq->Publish(Context(), {"data", "p1", "t", "r", "extra"}, "deep"));
  ASSERT_TRUE(in.WaitSize(warm + 2));
  // Written last, so that only their own marks can move the committed offsets to the end.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(k.mq->Publish(Context(), {"data", "p2", "t" + std::to_string(i), "r1"}, "skipped"));
    ASSERT_FALSE(k.mq->Publish(Context(), {"data", "p10", "t" + std::to_string(i)}, "skipped too"));
    mc.ProduceKeyless("data", "keyless");  // topic "data/": no match
  }

  std::map<std::string, testing::Received> byTopic;
  for (auto& m : in.Messages()) byTopic[m.topic] = m;
  for (auto& [topic, m] : byTopic) EXPECT_EQ(topic.rfind("data/p1/", 0), 0u) << topic;
  ASSERT_TRUE(byTopic.count("data/p1/t1/r1"));
  EXPECT_EQ(byTopic["data/p1/t1/r1"].parts, (Parts{"data", "p1", "t1", "r1"}));
  EXPECT_EQ(byTopic["data/p1/t1/r1"].payload, R"({"v":1})");
  EXPECT_EQ(byTopic["data/p1/t/r/extra"].parts, (Parts{"data", "p1", "t", "r/extra"}));

  // Skipped messages are marked too: the group's committed offsets reach the end of the log.
  auto ends = endOffsets(mc, 2);
  EXPECT_TRUE(
      fixtures::WaitUntil([&] { return committedOffsets(mc, "g-filter", 2) == ends; }, std::chrono::seconds(30)));
  EXPECT_EQ(in.Size(), warm + 2);
  // Every delivered message counts as received, the twelve that matched no subscription too.
  EXPECT_EQ(metrics::testexposition::Current("iec104_relay_queue_messages_received_total") - received,
            static_cast<double>(in.Size() + 12));

  // Cancelling the caller's context ends the subscription and runs the restart sequence.
  cancel();
  ASSERT_TRUE(rec->WaitEvents(2));
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_EQ(logs.Count("订阅数据,上下文消费错误停止,topic:data"), 1u);
  EXPECT_EQ(logs.Count("订阅数据,发起停止,topic:[data p1 #]"), 1u);
  EXPECT_EQ(logs.Count("kafka handler cleanup,topic:[data p1 #]"), 1u);
}

TEST(Kafka, RebalanceEndsTheSubscriptionAndRestarts) {
  SKIP_UNDER_TSAN();
  MockCluster mc;
  mc.CreateTopic("data", 2);
  LogCapture logs;
  Client k(mc.Config("g-rebalance"));
  auto rec = std::make_shared<Recorder>();
  k.mq->Callback(rec);
  Inbox in;
  ASSERT_FALSE(k.mq->Consume(Context(), {"data", "p1", "#"}, 4, in.handler()));
  ASSERT_TRUE(logs.WaitCount("kafka handler setup,topic:[data p1 #]", 1, std::chrono::seconds(60)));
  EXPECT_EQ(logs.Count("GenerationID:-1"), 0u);

  // A second member joins the group: the coordinator rebalances.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("bootstrap.servers", mc.Bootstraps(), err);
    conf->set("event_cb", KafkaLogEvents(), err);
    conf->set("group.id", "g-rebalance", err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    c->subscribe({"data"});
    while (!stop) delete c->consume(100);
    c->close();
  });

  ASSERT_TRUE(rec->WaitEvents(2));
  stop = true;
  other.join();
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"Lost", "Connect"}));
  int setup = logs.IndexOf("kafka handler setup");
  int cleanup = logs.IndexOf("kafka handler cleanup,topic:[data p1 #]");
  int stopping = logs.IndexOf("订阅数据,发起停止,topic:[data p1 #]");
  int lost = logs.IndexOf("lost callback");
  int connect = logs.IndexOf("connect callback");
  EXPECT_TRUE(setup >= 0 && setup < cleanup && cleanup < stopping && stopping < lost && lost < connect)
      << setup << " " << cleanup << " " << stopping << " " << lost << " " << connect;
}

}  // namespace
}  // namespace relay::mq
