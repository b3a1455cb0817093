// The station fed by the real queue transports: live data published on RabbitMQ (a real broker)
// and on Kafka (librdkafka's mock cluster) reaches a master's general interrogation, and
// repeated start requests keep one subscription.
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "fixtures/log_capture.h"
#include "fixtures/rabbitmq_fixture.h"
#include "fixtures/server_process.h"
#include "json/json.h"
#include "mq/kafka.h"
#include "mq/rabbit.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"
#include "mq/opened_test_util.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::RawMaster;

using testsupport::QueueApp;

std::string liveMessage(double value) {
  return json::Value{{"tableId", "t1"}, {"tableDataId", "r1"}, {"time", 1000}, {"fields", {{"level", value}}}}.dump();
}

// The value of normalised point 0 (address 25089) in one general interrogation, or -1 when it
// is not there or invalid.
double interrogate(uint16_t port) {
  RawMaster m(port);
  m.send(RawMaster::IFrame(0, 0, {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0, 0, 0, 0x14}));
  double value = -1;
  for (int i = 0; i < 10; ++i) {
    Frame f = Frame::Parse(m.readFrame());
    if (f.type == 9 && f.count() == 1 && f.objects[0] == 0x01 && f.objects[1] == 0x62 && f.objects[5] == 0) {
      value = f.objects[3] | (f.objects[4] << 8);
    }
    if (f.type == 0x64 && (f.cause & 0x3F) == 10) break;
  }
  return value;
}

const std::string kDocument = testsupport::ServiceDocument().tag(1, 9, 0, "t1", "r1", "level").text();

// Publishes `value` on the queue until an interrogation shows it, at most `bound`.
template <class Publish>
bool valueReachesTheMaster(DriverIEC104Server& server, double value, Publish publish, std::chrono::seconds bound) {
  return fixtures::WaitUntil(
      [&] {
        publish(liveMessage(value));
        return interrogate(server.ListenPort()) == value;
      },
      bound);
}

TEST(QueueFeeds, RabbitMQSubscriptionCarriesTheConfiguredExchangeAndQueue) {
  fixtures::RabbitMQServer broker;
  mq::RabbitMQConfig rc;
  rc.Host = broker.host();
  rc.Port = broker.port();
  rc.Username = broker.username();
  rc.Password = broker.password();
  rc.VHost = "/";
  rc.Exchange = "relay-live";
  rc.Queue = "relay-live-p1";
  auto [q, cleanup, err] = mq::testing::Split(mq::NewRabbitClient(rc));
  ASSERT_FALSE(err) << err.text();
  QueueApp app(q);
  auto server = NewDriverIEC104Server();
  Error started = server->Start(Context::Background(), app, kDocument);
  ASSERT_FALSE(started) << started.text();

  const Context names = Context::Background().WithValue("exchange", std::string("relay-live"));
  EXPECT_TRUE(valueReachesTheMaster(
      *server, 321,
      [&](const std::string& payload) {
        q->Publish(names, {"data", "p1", "t1", "r1"}, payload);
      },
      60s));
  server.reset();
  cleanup();
}

// librdkafka's mock cluster, hosted in a producer handle of its own.
struct MockKafka {
  MockKafka() {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    conf->set("test.mock.num.brokers", "3", err);
    conf->set("log_level", "0", err);
    holder.reset(RdKafka::Producer::create(conf.get(), err));
    if (!holder) throw std::runtime_error(err);
    auto* mc = rd_kafka_handle_mock_cluster(holder->c_ptr());
    rd_kafka_mock_topic_create(mc, "data", 4, 3);
    bootstraps = rd_kafka_mock_cluster_bootstraps(mc);
  }
  std::unique_ptr<RdKafka::Producer> holder;
  std::string bootstraps;
};

TEST(QueueFeeds, KafkaKeepsOneConsumerAcrossStartRequests) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "librdkafka threads crash the thread sanitizer runtime";
#endif
  fixtures::LogCapture logs;
  MockKafka cluster;
  mq::KafkaConfig kc;
  kc.Brokers = {cluster.bootstraps};
  kc.GroupID = "relay-p1";
  auto [q, cleanup, err] = mq::testing::Split(mq::NewKafkaClient(kc));
  ASSERT_FALSE(err) << err.text();
  QueueApp app(q);
  auto server = NewDriverIEC104Server();
  for (int i = 0; i < 3; ++i) {
    Error started = server->Start(Context::Background(), app, kDocument);
    ASSERT_FALSE(started) << started.text();
  }
  ASSERT_TRUE(logs.WaitCount("kafka handler setup,topic:[data p1 #]", 1, 60s));
  EXPECT_TRUE(valueReachesTheMaster(
      *server, 654,
      [&](const std::string& payload) {
        q->Publish(Context(), {"data", "p1", "t1", "r1"}, payload);
      },
      60s));
  // One consumer joined the group, once: no second member made the coordinator rebalance.
  EXPECT_EQ(logs.Count("订阅数据,topic:data"), 1u);
  EXPECT_EQ(logs.Count("kafka handler setup"), 1u);
  EXPECT_EQ(logs.Count("kafka handler cleanup"), 0u);
  server.reset();
  cleanup();
}

}  // namespace
}  // namespace relay::service
