/*
 * Checks, with no broker running, which transport NewMQ picks for a type string and what URL text
 * RabbitMQConfig builds. The choice is read off the error, because every configuration here is
 * bound to fail: an empty Kafka address, an unknown type, or a loopback port nobody listens on.
 */
#include "mq/mq.h"

#include <gtest/gtest.h>

#include "fixtures/server_process.h"
#include "mq/opened_test_util.h"

namespace relay::mq {
namespace {

TEST(NewMQ, SelectsTheTransportByTypeInAnyLetterCase) {
  const int closedPort = fixtures::FreeLoopbackPort();
  struct Case {
    std::string type;
    std::string wantPrefix;  // each transport fails in its own words: that shows which ran
  };
  const Case cases[] = {
      {"kafka", "kafka地址为空"},
      {"KaFkA", "kafka地址为空"},
      {"rabbit", "创建AMQP客户端错误: "},
      {"RABBIT", "创建AMQP客户端错误: "},
      {"amqp", "未知mq类型"},
      {"", "未知mq类型"},
      {"mqtt5", "未知mq类型"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = c.type;
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = closedPort;
    auto [q, clean, err] = mq::testing::Split(NewMQ(cfg));
    ASSERT_TRUE(err) << c.type;
    // rfind from position 0 can match only at the very start, so 0u means "begins with"; the
    // client's own words after the prefix are not compared.
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << c.type << ": " << err.text();
    EXPECT_EQ(q, nullptr);
    EXPECT_FALSE(clean);
  }
  // MQTT: refused at the TCP level, which is neither of the texts above.
  Config cfg;
  cfg.Type = "Mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = closedPort;
  auto [q, clean, err] = mq::testing::Split(NewMQ(cfg));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text(), "未知mq类型");
  EXPECT_EQ(q, nullptr);
  EXPECT_FALSE(clean);
}

TEST(RabbitMQConfig, DNSIsNotEscaped) {
  RabbitMQConfig c;
  c.Username = "relay";
  c.Password = "p@ss/w:rd";
  c.Host = "rabbit";
  c.Port = 5672;
  c.VHost = "iot";
  EXPECT_EQ(c.DNS(), "amqp://relay:p@ss/w:rd@rabbit:5672/iot");
  // An empty virtual host still leaves the closing slash.
  c.VHost = "";
  EXPECT_EQ(c.DNS(), "amqp://relay:p@ss/w:rd@rabbit:5672/");
}

}  // namespace
}  // namespace relay::mq
