/*
 * Publishes record values from one thread, over either a message queue client or MQTT, whichever
 * the constructor set up. Other threads never publish: they leave a snapshot flag or a change
 * under mu_ and signal cv_. run() collects these, applies changes to its own copy of the values
 * and hands each message to publish(), which picks the transport. Start() follows construction,
 * and Stop() joins the thread before it releases the transport the thread uses.
 */
#include "live_publisher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <mqtt/async_client.h>

#include "json/json.h"
#include "mq/kafka.h"
#include "mq/rabbit.h"
#include "models/live_cache.h"

namespace relay::sim {

namespace {

using namespace std::chrono_literals;

// Wall-clock time for message stamps; run() schedules by the steady clock, so setting the system
// clock does not shift the walk.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

nlohmann::json WalkStep(const nlohmann::json& current, const nlohmann::json& start, std::mt19937& rng) {
  if (current.is_boolean()) return !current.get<bool>();
  if (current.is_number_integer() || current.is_number_unsigned()) {
    const int64_t v = current.get<int64_t>();
    return std::bernoulli_distribution(0.5)(rng) ? v + 1 : v - 1;
  }
  const double v = current.get<double>();
  const double s = start.is_number() ? start.get<double>() : v;
  // The starting value picks the range, so a value that began at 20 and drifted to 0.9 is not
  // confined to [-1, 1] from then on.
  if (std::fabs(s) <= 1.0) {
    const double next = v + std::uniform_real_distribution<double>(-0.05, 0.05)(rng);
    // For example, 0.98 with a step of 0.04 gives 1.02, which is cut to 1.0.
    return std::clamp(next, -1.0, 1.0);
  }
  // 250 moves by up to 2.5; the floor of 0.01 keeps a value that has reached 0 moving.
  const double size = std::max(std::fabs(v) * 0.01, 0.01);
  return v + std::uniform_real_distribution<double>(-size, size)(rng);
}

std::string DataMessageJson(const std::string& table, const std::string& record,
                            const std::map<std::string, nlohmann::json>& fields, int64_t timeMillis) {
  models::DataMessage m;
  m.TableID = table;
  m.DataID = record;
  m.Fields = fields;
  m.Source = "platform-sim";
  m.Time = timeMillis;
  auto text = json::Marshal(m);
  // Every value came from a parsed file or a finite step, so it always has a JSON form.
  return text ? *text : std::string("{}");
}

KafkaMockHost::KafkaMockHost() {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  // This setting makes librdkafka start the mock cluster inside the producer handle, so holder_
  // has to live as long as anyone uses the brokers.
  conf->set("test.mock.num.brokers", "3", err);
  conf->set("log_level", "0", err);
  holder_.reset(RdKafka::Producer::create(conf.get(), err));
  if (!holder_) throw UsageError("--kafka-mock: " + err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_handle_mock_cluster(holder_->c_ptr());
  rd_kafka_mock_topic_create(mc, "data", 4, 3);
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc);
}

// Defined here because the header only forward-declares RdKafka::Producer, and unique_ptr needs
// the complete type to delete it.
KafkaMockHost::~KafkaMockHost() = default;

// Sets up exactly one transport: RabbitMQ first, then Kafka, where kafkaBrokers wins over the
// option, otherwise MQTT. A failure in either branch surfaces as UsageError. opts and console are
// kept by reference and must outlive this object.
LivePublisher::LivePublisher(const Options& opts, Console& console, std::string kafkaBrokers)
    : opts_(opts), console_(console), current_(opts.live), rng_(std::random_device{}()) {
  if (!opts_.rabbit.empty() || !opts_.kafka.empty() || !kafkaBrokers.empty()) {
    Result<mq::Opened> made;
    if (!opts_.rabbit.empty()) {
      mq::RabbitMQConfig c;
      // "host:5673" splits into host and 5673. Without a colon, substr takes the whole text and
      // the port is 5672.
      const auto colon = opts_.rabbit.rfind(':');
      c.Host = opts_.rabbit.substr(0, colon);
      c.Port = colon == std::string::npos ? 5672 : std::atoi(opts_.rabbit.c_str() + colon + 1);
      c.Username = opts_.rabbitUser;
      c.Password = opts_.rabbitPassword;
      c.VHost = "/";
      made = mq::NewRabbitClient(c);
    } else {
      mq::KafkaConfig c;
      c.Brokers = {kafkaBrokers.empty() ? opts_.kafka : kafkaBrokers};
      made = mq::NewKafkaClient(c);
    }
    if (!made) throw UsageError("live data queue: " + made.error().text());
    // From here on a non-null queue_ is what marks queue mode; client_ stays null.
    queue_ = made->mq;
    queueCleanup_ = made->cleanUp;
    return;
  }
  try {
    // The process id keeps client ids of simulators on one machine apart; an MQTT broker drops the
    // older connection when an id is used twice.
    client_ = std::make_unique<mqtt::async_client>(opts_.mqtt, "platform-sim-" + std::to_string(::getpid()),
                                                   static_cast<mqtt::iclient_persistence*>(nullptr));
  } catch (const std::exception& e) {
    throw UsageError("--mqtt: " + opts_.mqtt + ": " + e.what());
  }
  // Called on a Paho thread after the first connection and each reconnection, so it only raises a
  // flag and leaves the blocking publishes to run().
  client_->set_connected_handler([this](const std::string&) { PublishAll(); });
}

LivePublisher::~LivePublisher() { Stop(); }

void LivePublisher::Start() {
  thread_ = std::thread([this] { run(); });
}

void LivePublisher::Stop() {
  {
    // Setting the flag under mu_ keeps it from slipping in between run()'s check and its sleep,
    // where the wake-up would be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // run() checks stop_ only between rounds, so this can wait for the publishes of the current one.
  if (thread_.joinable()) thread_.join();
  // The exchange empties the function, so the destructor's call after an explicit Stop() does not
  // clean up twice.
  if (queueCleanup_) std::exchange(queueCleanup_, nullptr)();
  if (client_ && client_->is_connected()) {
    try {
      client_->disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }
}

void LivePublisher::PublishAll() {
  {
    std::lock_guard lock(mu_);
    // A flag, not a counter: several requests before the thread wakes yield one snapshot.
    snapshotPending_ = true;
  }
  cv_.notify_all();
}

void LivePublisher::Set(const std::string& table, const std::string& record, const std::string& field,
                        nlohmann::json value) {
  {
    std::lock_guard lock(mu_);
    changes_.push_back({table, record, field, std::move(value), unixMillis()});
  }
  cv_.notify_all();
}

bool LivePublisher::connectOnce() {
  if (queue_) return true;  // connected when made
  auto builder = mqtt::connect_options_builder();
  if (!opts_.mqttUser.empty()) builder.user_name(opts_.mqttUser).password(opts_.mqttPassword);
  auto opts = builder.mqtt_version(MQTTVERSION_3_1_1)
                  .clean_session(true)
                  .keep_alive_interval(20s)
                  .connect_timeout(5s)
                  .automatic_reconnect(1s, 5s)
                  .finalize();
  try {
    client_->connect(opts)->wait();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void LivePublisher::run() {
  // The first connection is not retried by Paho: retry it here until the broker answers.
  while (true) {
    if (connectOnce()) break;
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, 1s, [this] { return stop_; })) return;
  }
  // Decided once, so a record added later by Set() does not start a walk. It also guarantees
  // walkOnce() a non-empty map, since records are never removed.
  const bool walking = opts_.rate > 0 && !current_.empty();
  const bool repeating = !walking && opts_.snapshotEvery > 0;
  // A rate of 4 gives 250 ms. With neither mode on, the one-second tick does nothing.
  const auto interval = walking ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(1.0 / opts_.rate))
                        : repeating ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(opts_.snapshotEvery))
                                    : std::chrono::steady_clock::duration(1s);
  auto next = std::chrono::steady_clock::now() + interval;
  std::vector<Change> changes;
  while (true) {
    bool snapshot = false;
    bool tick = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [this] { return stop_ || snapshotPending_ || !changes_.empty(); });
      if (stop_) return;
      // Work is taken under the lock but published without it, so Set() and PublishAll() never
      // wait for the broker.
      snapshot = std::exchange(snapshotPending_, false);
      changes.swap(changes_);
      // Checked separately because a change or snapshot can wake the thread before the deadline.
      tick = std::chrono::steady_clock::now() >= next;
    }
    // The snapshot goes first with the values before these changes; the single-field messages
    // after it bring receivers up to date.
    if (snapshot) publishSnapshot();
    for (auto& c : changes) {
      auto& rec = current_[c.table + "/" + c.record];
      rec.table = c.table;
      rec.record = c.record;
      rec.fields[c.field] = c.value;
      publish(c.table, c.record, {{c.field, c.value}}, c.timeMillis);
    }
    changes.clear();
    if (tick) {
      if (walking) walkOnce();
      if (repeating) publishSnapshot();
      // Counting from the previous deadline, not from now, keeps publishing time from slowing the
      // rate.
      next += interval;
      // After a long stall (broker away) start afresh rather than publish a burst.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
    }
  }
}

void LivePublisher::publishSnapshot() {
  for (const auto& [key, rec] : current_) publish(rec.table, rec.record, rec.fields);
}

void LivePublisher::walkOnce() {
  auto rec = current_.begin();
  // The distribution includes both ends, hence size() - 1.
  std::advance(rec, std::uniform_int_distribution<size_t>(0, current_.size() - 1)(rng_));
  auto& fields = rec->second.fields;
  if (fields.empty()) return;
  auto field = fields.begin();
  std::advance(field, std::uniform_int_distribution<size_t>(0, fields.size() - 1)(rng_));
  // A field set from standard input may be one the --live file does not list.
  nlohmann::json start = field->second;
  if (auto known = opts_.live.find(rec->first); known != opts_.live.end()) {
    if (auto f = known->second.fields.find(field->first); f != known->second.fields.end()) start = f->second;
  }
  // Stored before publishing, so a message that fails to go out is still reflected in the next
  // snapshot.
  field->second = WalkStep(field->second, start, rng_);
  publish(rec->second.table, rec->second.record, {{field->first, field->second}});
}

void LivePublisher::publish(const std::string& table, const std::string& record,
                            const std::map<std::string, nlohmann::json>& fields, int64_t timeMillis) {
  const std::string topic = "data/" + opts_.project + "/" + table + "/" + record;
  const std::string payload = DataMessageJson(table, record, fields, timeMillis ? timeMillis : unixMillis());
  if (queue_) {
    const Context ctx = Context::Background().WithValue("exchange", opts_.rabbitExchange);
    // Before the gateway has declared the exchange RabbitMQ refuses; the snapshot after its
    // start publishes again.
    if (Error err = queue_->Publish(ctx, {"data", opts_.project, table, record}, payload)) {
      if (opts_.verbose) console_.Line("not published: " + topic + ": " + err.text());
      return;
    }
    if (opts_.verbose) console_.Line("published: " + topic + " " + payload);
    return;
  }
  // Messages are dropped while disconnected; the snapshot after reconnection carries the current
  // values instead.
  if (!client_->is_connected()) return;
  try {
    // QoS 1 and a bounded wait for the broker's acknowledgement: a message is either delivered
    // or visibly skipped, and the walk never outruns the broker.
    if (!client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(5s)) return;
  } catch (const std::exception&) {
    return;
  }
  if (opts_.verbose) console_.Line("published: " + topic + " " + payload);
}

}  // namespace relay::sim
