// The Kafka transport (librdkafka).
//
// The first topic part is the Kafka topic; the other parts, joined with "/", are the message
// key (the first part itself when there is only one). A subscription reads the whole Kafka
// topic in the consumer group `GroupID` and passes on the messages whose "topic/key" matches
// the parts joined with "/" (mqttMatch). It lasts one group session: when the session ends
// (rebalance, error, cancelled context) the transport waits a second and tells the callbacks
// Lost, then Connect; nothing consumes again unless someone calls Consume.
//
// Messages run on WorkerPool::Shared(), in order within a partition and in parallel across
// partitions. A message's offset is marked consumed once its handler has returned (matching or
// not), so offsets committed to the group never run ahead of the handling.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mq/mq.h"

namespace RdKafka {
class EventCb;
}

namespace relay::mq {

// librdkafka's log lines and error events as logger records (syslog levels 0-3 error, 4
// warning, 5-6 info, 7 debug; errors as warnings, fatal ones as errors). Set it as "event_cb"
// on every handle that has no event callback of its own, so that nothing reaches standard error;
// it keeps no state and lives as long as the process.
RdKafka::EventCb* KafkaLogEvents();

Result<Opened> NewKafkaClient(const KafkaConfig& c);

// The client settings derived from a KafkaConfig, as librdkafka properties.
struct kafkaSettings {
  std::map<std::string, std::string> client;    // every handle
  std::map<std::string, std::string> consumer;  // consumer handles only
  std::string balancer;
  std::optional<int32_t> partition;
};
// Fails with "kafka地址为空" or "解析kafka的version错误:%w".
Result<kafkaSettings> getConfig(const KafkaConfig& c);

// A dotted Kafka version: "x.y.z" from 1.0 on, "0.x.y.z" before; empty means "0.10.2.0".
// Returns the version as given; fails with "invalid version `...`".
Result<std::string> parseKafkaVersion(std::string_view v);

// Producer partitioning by Balancer name (see KafkaConfig). Safe from any thread.
class Balancer {
 public:
  // "Hash" (and anything unknown), "CRC32Balancer", "ReferenceHash" or "Murmur2Balancer".
  explicit Balancer(std::string_view name);
  // The partition in [0, partitions) for a message with `key` (null: no key).
  int32_t Partition(const std::string* key, int32_t partitions);

 private:
  enum class Kind { Hash, CRC32, Reference, RoundRobin } kind_;
  std::atomic<uint32_t> next_{0};
};

uint32_t fnv1a32(std::string_view data);

}  // namespace relay::mq
