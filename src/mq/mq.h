// The message queue: one publish/subscribe contract over MQTT, RabbitMQ (AMQP 0-9-1) and Kafka.
//
// Callers name a topic as a list of parts ("data", project id, "#"). Each transport maps the
// parts onto its own addressing (an MQTT topic, an AMQP routing key, a Kafka topic plus message
// key) and hands received messages back to a `Handler` with the topic and its parts. "+" (one
// level) and "#" (the rest) are understood by every transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace relay::mq {

// MQTT settings. KeepAlive, ConnectTimeout and ProtocolVersion are read and kept but the client
// always uses 60 s, 20 s and protocol level 4 (MQTT 3.1.1).
struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 60;
  uint64_t ConnectTimeout = 20;
  uint64_t ProtocolVersion = 4;
  RELAY_FIELDS(Host, Port, Username, Password, KeepAlive, ConnectTimeout, ProtocolVersion)

  // "tcp://host:port": the host text unchanged (an IPv6 address is not bracketed).
  std::string DNS() const;
};

// RabbitMQ settings. Exchange and Queue name the topic exchange and the queue of every
// subscription, and Exchange the exchange every message is published to, unless the call
// context of the operation names them (its text values "exchange" and "queue").
struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  RELAY_FIELDS(Host, Port, Username, Password, VHost, Exchange, Queue)

  // "amqp://user:password@host:port/vhost", without percent-encoding. For display and logs:
  // the connection itself takes each member as a field, so any character works in a password.
  std::string DNS() const;
};

// Kafka settings; configuration keys are the member names, any letter case.
struct KafkaConfig {
  std::vector<std::string> Brokers;  // host:port, at least one
  std::string Version;               // dotted cluster version; empty means 0.10.2.0
  std::string GroupID;               // consumer group of every subscription
  std::string ClientID;              // empty keeps the client's default
  int64_t MaxOpenRequests = 0;       // in-flight requests per connection; 0 means 5
  std::string Balancer;              // "Hash", "CRC32Balancer", "ReferenceHash", "Murmur2Balancer"
  std::optional<int32_t> Partition;  // written into every produced message when set
  std::optional<bool> AutoCommit;    // automatic offset commit; on when unset
  RELAY_FIELDS(Brokers, Version, GroupID, ClientID, MaxOpenRequests, Balancer, Partition, AutoCommit)
};

// The queue settings, the "mq" member of the program's configuration.
struct Config {
  std::string Type;                     // "mqtt", "rabbit" or "kafka", any letter case
  std::chrono::nanoseconds Timeout{0};  // carried only
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  RELAY_FIELDS(Type, Timeout, MQTT, Rabbit, Kafka)
};

// Receives one message: the topic as the transport names it, that topic split into at most the
// subscription's splitN parts, and the payload (any octets). The references are valid for the
// call only. Handlers run on the process's shared worker pool or, with MQTT, on the transport's
// receiving thread itself; they must be safe to call from several threads at once, and must not
// wait for the transport (a Publish, Consume or UnSubscription from a handler could wait for an
// acknowledgement that only the blocked thread would read).
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ;

// Connection events. Both run one after another, in registration order, on a thread of the
// transport (never on a message-handling thread) while the transport's callback lock is held:
// they may call Consume, Publish and UnSubscription but must not register callbacks. An error
// from either ends the process with status 1.
class Callback {
 public:
  virtual ~Callback() = default;
  // The transport is (re)connected, or a Kafka subscription has been restarted.
  virtual Error Connect(MQ& mq) = 0;
  // The connection or the subscription was lost.
  virtual Error Lost(MQ& mq) = 0;
};

// The contract. Every operation may be called from any thread.
class MQ {
 public:
  virtual ~MQ() = default;
  // Appends `cb` to the transport's callback list; there is no removal. MQTT and RabbitMQ
  // report each loss of the connection and each reconnection (RabbitMQ has made its
  // subscriptions again by then; consuming the same subscription again replaces its handler).
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes to `topicParams`. Each received message goes to `handler` with its topic split
  // into at most `splitN` parts (negative: at every separator; 0: no parts).
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                        Handler handler) = 0;
  // Sends `payload` to `topicParams`; returns once the transport has handed the message over.
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) = 0;
  // Ends the subscription made with the same `topicParams`.
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) = 0;
};

// Called once at shutdown; closes the transport.
using CleanUp = std::function<void()>;

// Builds the transport that `c.Type` names. On failure: no queue, no clean-up, the error
// ("未知mq类型" for an unknown type, otherwise the transport's own error unchanged).
// A connected transport and what releases it.
struct Opened {
  std::shared_ptr<MQ> mq;
  CleanUp cleanUp;
};

Result<Opened> NewMQ(const Config& c);

}  // namespace relay::mq
