// Live data of the simulated platform: the --live records published as DataMessage JSON on
// data/<project>/<tableId>/<recordId> over MQTT, then changed by a random walk.
//
// Every record is published whole after each (re)connection to the broker and after each
// successful start of the gateway (which subscribes during its start); then, at --rate messages
// per second in total, one random field of one random record takes a step and is published
// alone. Reconnection is Paho's automatic reconnect; the first connection is retried every
// second until the broker answers. Publishing runs on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.h"
#include "sim_options.h"

namespace mqtt {
class async_client;
}
namespace RdKafka {
class Producer;
}
namespace relay::mq {
class MQ;
}

namespace relay::sim {

// The next value of a random walk from `current`: booleans flip; integers move by one; numbers
// that start within [-1, 1] (normalised values) move by up to 0.05 and stay within [-1, 1];
// other numbers move by up to 1 % of their size (at least 0.01).
nlohmann::json WalkStep(const nlohmann::json& current, const nlohmann::json& start, std::mt19937& rng);

// The DataMessage JSON of `fields` of a record.
std::string DataMessageJson(const std::string& table, const std::string& record,
                            const std::map<std::string, nlohmann::json>& fields, int64_t timeMillis);

// librdkafka's mock cluster (3 brokers, topic "data" with 4 partitions) on loopback ports, for
// as long as this object lives; other processes connect to Bootstraps() as to a real cluster.
class KafkaMockHost {
 public:
  KafkaMockHost();
  ~KafkaMockHost();
  const std::string& Bootstraps() const { return bootstraps_; }

 private:
  std::unique_ptr<RdKafka::Producer> holder_;
  std::string bootstraps_;
};

class LivePublisher {
 public:
  // `kafkaBrokers` (when not empty) replaces --kafka, for a mock cluster of the simulator's own.
  LivePublisher(const Options& opts, Console& console, std::string kafkaBrokers);
  LivePublisher(const Options& opts, Console& console);
  ~LivePublisher();
  LivePublisher(const LivePublisher&) = delete;
  LivePublisher& operator=(const LivePublisher&) = delete;

  void Start();
  // Stops the walk and disconnects. Idempotent.
  void Stop();
  // Publishes every record whole at the next opportunity.
  void PublishAll();
  // Sets one field of a record (a record the --live file does not list is added) and publishes
  // that field alone at the next opportunity, with the time of the change. Safe from any thread;
  // changes are published in the order they were set.
  void Set(const std::string& table, const std::string& record, const std::string& field, nlohmann::json value);

 private:
  void run();
  bool connectOnce();
  // `timeMillis` 0: now.
  void publish(const std::string& table, const std::string& record, const std::map<std::string, nlohmann::json>& fields,
               int64_t timeMillis = 0);
  void publishSnapshot();
  void walkOnce();

  const Options& opts_;
  Console& console_;
  Values current_;  // the walk's values; only the publishing thread touches them
  std::unique_ptr<mqtt::async_client> client_;
  // RabbitMQ or Kafka instead of MQTT: the gateway's own transport, and its clean-up.
  std::shared_ptr<mq::MQ> queue_;
  std::function<void()> queueCleanup_;
  std::mt19937 rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool snapshotPending_ = false;
  struct Change {
    std::string table, record, field;
    nlohmann::json value;
    int64_t timeMillis = 0;
  };
  std::vector<Change> changes_;  // set, not yet published
  std::thread thread_;
};

}  // namespace relay::sim
