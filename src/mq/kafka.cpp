/*
 * Publishes to and consumes from Kafka through librdkafka. NewKafkaClient opens one producer;
 * Publish sends through it and blocks until the delivery report arrives. Consume gives each
 * subscription its own consumer and two threads: one polls and passes messages to a strand per
 * partition, where the handler runs and the offset is then stored, the other waits for an error or
 * cancellation. After either, the watcher runs the registered callbacks, Lost before Connect,
 * unless the client has been closed. The clean-up marks the client closed first, then joins the
 * subscriptions, then destroys the producer.
 */
#include "mq/kafka.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>
#include <zlib.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "mq/topic.h"
#include "mq/worker_pool.h"

namespace relay::mq {

// ---- settings ------------------------------------------------------------------------------

Result<std::string> parseKafkaVersion(std::string_view v) {
  if (v.empty()) return std::string("0.10.2.0");
  static const RE2 modern(R"(\d+\.\d+\.\d+)");
  static const RE2 legacy(R"(0\.\d+\.\d+\.\d+)");
  re2::StringPiece sp(v.data(), v.size());
  bool ok = v.size() >= 5 && (v[0] == '0' ? RE2::FullMatch(sp, legacy) : RE2::FullMatch(sp, modern));
  if (!ok) return Fail(errs::New(Format("invalid version `%s`", std::string(v))));
  return std::string(v);
}

// The client map configures the producer and the consumers alike; the consumer map is added for
// consumers alone.
Result<kafkaSettings> getConfig(const KafkaConfig& c) {
  if (c.Brokers.empty()) return Fail(errs::New("kafka地址为空"));
  auto version = parseKafkaVersion(c.Version);
  if (!version) return Fail(errs::Errorf("解析kafka的version错误:%w", version.error()));

  kafkaSettings s;
  s.client["bootstrap.servers"] = joinTopic(c.Brokers, ",");
  s.client["broker.version.fallback"] = *version;
  // Brokers before 0.10 do not answer ApiVersion requests.
  if ((*version).rfind("0.", 0) == 0) {
    int minor = std::atoi((*version).c_str() + 2);
    if (minor < 10) s.client["api.version.request"] = "false";
  }
  s.client["max.in.flight.requests.per.connection"] = std::to_string(c.MaxOpenRequests != 0 ? c.MaxOpenRequests : 5);
  if (!c.ClientID.empty()) s.client["client.id"] = c.ClientID;

  s.consumer["group.id"] = c.GroupID;
  s.consumer["enable.auto.commit"] = c.AutoCommit.value_or(true) ? "true" : "false";
  s.consumer["auto.commit.interval.ms"] = "1000";
  s.consumer["auto.offset.reset"] = "latest";
  // Offsets are stored by the transport once a message's handler has returned.
  s.consumer["enable.auto.offset.store"] = "false";

  s.balancer = c.Balancer;
  s.partition = c.Partition;
  return s;
}

// ---- partitioning --------------------------------------------------------------------------

uint32_t fnv1a32(std::string_view data) {
  // The unsigned product wraps modulo 2^32, which the hash relies on, and unsigned char keeps
  // bytes above 127 from being sign-extended.
  uint32_t h = 2166136261u;
  for (unsigned char ch : data) {
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

Balancer::Balancer(std::string_view name) {
  if (name == "CRC32Balancer") {
    kind_ = Kind::CRC32;
  } else if (name == "ReferenceHash") {
    kind_ = Kind::Reference;
  } else if (name == "Murmur2Balancer") {
    kind_ = Kind::RoundRobin;
  } else {
    kind_ = Kind::Hash;
  }
}

int32_t Balancer::Partition(const std::string* key, int32_t partitions) {
  // Guards the modulo operations below against zero; otherwise the result lies in 0 to partitions
  // - 1.
  if (partitions <= 0) return 0;
  // The key plays no part here. fetch_add gives concurrent senders different counts, so with 3
  // partitions successive sends go round 0, 1, 2.
  if (kind_ == Kind::RoundRobin) return static_cast<int32_t>(next_.fetch_add(1) % static_cast<uint32_t>(partitions));
  if (key == nullptr) {
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<int32_t>(rng() % static_cast<uint32_t>(partitions));
  }
  switch (kind_) {
    case Kind::CRC32: {
      uint32_t h = static_cast<uint32_t>(
          ::crc32(0L, reinterpret_cast<const Bytef*>(key->data()), static_cast<uInt>(key->size())));
      return static_cast<int32_t>(h % static_cast<uint32_t>(partitions));
    }
    case Kind::Reference: {
      // Clearing the sign bit keeps the remainder from being negative: hash 0xFFFFFFFB becomes
      // 0x7FFFFFFB, which gives 3 for 4 partitions.
      int32_t h = static_cast<int32_t>(fnv1a32(*key)) & 0x7fffffff;
      return h % partitions;
    }
    default: {
      // Here the sign is dropped after the division: 0xFFFFFFFB is -5 as a signed number, -5 % 4
      // is -1, and the result is 1 where Reference gives 3. Changing one formula for the other
      // would send existing keys to other partitions.
      int32_t p = static_cast<int32_t>(fnv1a32(*key)) % partitions;
      return p < 0 ? -p : p;
    }
  }
}

namespace {

// ---- librdkafka glue -----------------------------------------------------------------------

Result<std::unique_ptr<RdKafka::Conf>> makeConf(const std::map<std::string, std::string>& a,
                                                const std::map<std::string, std::string>& b = {}) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  // b is applied after a, so a key in both ends with b's value. The first setting librdkafka
  // refuses ends the build with its message.
  for (const auto* m : {&a, &b}) {
    for (const auto& [k, v] : *m) {
      if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) return Fail(errs::New(errstr));
    }
  }
  return conf;
}

// One synchronous send's outcome, completed by the delivery report.
struct delivery {
  std::promise<RdKafka::ErrorCode> done;
};

class deliveryReports : public RdKafka::DeliveryReportCb {
 public:
  // Frees the delivery that Publish made. The waiting sender keeps the future, whose shared state
  // outlives the promise.
  void dr_cb(RdKafka::Message& m) override {
    auto* d = static_cast<delivery*>(m.msg_opaque());
    if (!d) return;
    d->done.set_value(m.err());
    delete d;
  }
};

class partitionerCb : public RdKafka::PartitionerCb {
 public:
  explicit partitionerCb(std::string_view balancer) : balancer_(balancer) {}
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partitionCnt, void*) override {
    return balancer_.Partition(key, partitionCnt);
  }

 private:
  Balancer balancer_;
};

void logKafkaEvent(RdKafka::Event& e) {
  logger::Logger l = logger::Default();
  switch (e.type()) {
    case RdKafka::Event::EVENT_LOG: {
      int level = e.severity();
      if (level >= RdKafka::Event::EVENT_SEVERITY_DEBUG && !l.IsLevelEnabled(5)) return;
      logger::Logger w = l.WithField("library", "librdkafka", "facility", e.fac());
      if (level <= RdKafka::Event::EVENT_SEVERITY_ERROR) {
        w.Errorf("%s", e.str());
      } else if (level == RdKafka::Event::EVENT_SEVERITY_WARNING) {
        w.Warnf("%s", e.str());
      } else if (level < RdKafka::Event::EVENT_SEVERITY_DEBUG) {
        w.Infof("%s", e.str());
      } else {
        w.Debugf("%s", e.str());
      }
      return;
    }
    case RdKafka::Event::EVENT_ERROR: {
      logger::Logger w = l.WithField("library", "librdkafka", "error", RdKafka::err2str(e.err()));
      if (e.fatal()) {
        w.Errorf("%s", e.str());
      } else {
        w.Warnf("%s", e.str());
      }
      return;
    }
    default: return;  // statistics and throttling are not asked for
  }
}

class logEvents : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override { logKafkaEvent(e); }
};

// The generation the group coordinator assigned; -1 when unknown. librdkafka offers it only
// inside the serialised group metadata ("CGMDv2:" then the 32-bit generation id).
int32_t generationOf(rd_kafka_t* rk) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (!md) return -1;
  void* buf = nullptr;
  size_t size = 0;
  int32_t gen = -1;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(e);
  } else {
    static constexpr char kMagic[] = "CGMDv2:";
    // The buffer needs at least 11 bytes, 7 of prefix and 4 of id. memcpy is used because the id
    // starts at offset 7, which is not aligned for an int32_t.
    if (size >= 7 + sizeof gen && std::memcmp(buf, kMagic, 7) == 0)
      std::memcpy(&gen, static_cast<char*>(buf) + 7, sizeof gen);
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

class kafka;

// One subscription: a consumer group session on one Kafka topic.
struct kafkaHandler : RdKafka::RebalanceCb, RdKafka::EventCb {
  int splitN = 0;
  Handler handler;
  // The client lists its subscriptions and each points back, so neither is freed until
  // reapFinished or cleanup takes the subscription off the list.
  std::shared_ptr<kafka> k;
  std::vector<std::string> topicParams;
  std::string topicString;
  WildcardMatcher matcher{""};
  Context ctx;
  std::function<void()> cancel;

  // The error hand-off: one error, dropped once the watcher has finished.
  std::mutex errMu;
  std::condition_variable errCv;
  Error handed;
  bool watcherDone = false;

  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
  std::map<int32_t, std::unique_ptr<Strand>> strands;  // touched by the consuming thread only
  bool assigned = false;
  std::atomic<bool> finished{false};
  std::thread watcher, consuming;

  const std::string& kafkaTopic() const { return topicParams.front(); }

  void handOver(const Error& err) {
    {
      std::lock_guard lk(errMu);
      // The first error wins; one that comes after the watcher stopped waiting has nobody to read
      // it.
      if (watcherDone || handed) return;
      handed = err;
    }
    errCv.notify_all();
  }

  void drain() {
    for (auto& [p, s] : strands) s->Drain();
  }

  // Session start and end, mapped onto librdkafka's assignment and revocation.
  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      if (!assigned) {
        assigned = true;
        logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams, c->memberid(),
                      generationOf(c->c_ptr()));
      }
      // With a rebalance callback set, librdkafka leaves the assignment to it, so without this
      // call no partition would be fetched.
      c->assign(partitions);
      return;
    }
    // Revocation (or an error during the rebalance): finish what was handed out, so that every
    // stored offset belongs to a handled message, then end the session.
    drain();
    if (assigned) {
      assigned = false;
      logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams, c->memberid(),
                    generationOf(c->c_ptr()));
      // Losing the assignment ends the whole subscription: the cancelled context stops the polling
      // loop and wakes the watcher.
      cancel();
    }
    c->unassign();
  }

  void event_cb(RdKafka::Event& e) override {
    if (e.type() != RdKafka::Event::EVENT_ERROR) {
      logKafkaEvent(e);
      return;
    }
    if (e.fatal()) {
      groupError(errs::New(RdKafka::err2str(e.err()) + ": " + e.str()));
    } else if (e.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
      // Not handed over: librdkafka keeps reconnecting, so the session goes on.
      logger::Warnf("订阅数据,收到错误,topic:%s,错误:%v", kafkaTopic(), e.str());
    } else {
      logKafkaEvent(e);
    }
  }

  bool groupErrorSeen = false;
  void groupError(const Error& err) {
    if (groupErrorSeen) return;
    groupErrorSeen = true;
    logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", kafkaTopic(), err);
    // The error goes in before the cancellation: in the other order the watcher could wake on the
    // cancelled context, find no error and finish as if asked to stop.
    handOver(err);
    cancel();
  }

  void dispatch(RdKafka::Message* raw) {
    metrics::QueueReceived();
    // Takes ownership of the raw message; the posted task's copy keeps it alive until the handler
    // is done.
    std::shared_ptr<RdKafka::Message> msg(raw);
    // A stored offset covers the earlier messages of its partition too, so a partition's messages
    // go through one strand.
    auto& strand = strands[msg->partition()];
    if (!strand) strand = std::make_unique<Strand>(WorkerPool::Shared());
    strand->Post([this, msg] {
      // Topic "plant" with key "a/b" is matched as "plant/a/b"; without a key it is matched as
      // "plant/".
      std::string topic = msg->topic_name() + "/" + (msg->key() ? *msg->key() : std::string());
      if (matcher.Match(topic)) {
        std::string payload(static_cast<const char*>(msg->payload()), msg->len());
        handler(topic, splitTopic(topic, "/", splitN), payload);
      }
      // Marked consumed whether or not it matched, so the group does not see it again.
      std::unique_ptr<RdKafka::TopicPartition> tp(
          RdKafka::TopicPartition::create(msg->topic_name(), msg->partition(), msg->offset() + 1));
      // The offset is that of the next message to read: after message 41 it is 42. tps borrows
      // tp's pointer, so tp must outlive the call.
      std::vector<RdKafka::TopicPartition*> tps{tp.get()};
      consumer->offsets_store(tps);
    });
  }

  // One group session; the error that ended it abnormally, if any.
  Error session() {
    RdKafka::ErrorCode rc = consumer->subscribe({kafkaTopic()});
    if (rc != RdKafka::ERR_NO_ERROR) return errs::New(RdKafka::err2str(rc));
    while (!ctx.Done()) {
      // The call also serves the rebalance and error callbacks, so they run on this thread. Its
      // 100 ms limit bounds how long an idle loop takes to notice cancellation.
      RdKafka::Message* m = consumer->consume(100);
      switch (m->err()) {
        // dispatch now owns the message, so continue skips the delete below.
        case RdKafka::ERR_NO_ERROR: dispatch(m); continue;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF: break;
        default: groupError(errs::New(m->errstr())); break;
      }
      delete m;
    }
    if (!groupErrorSeen) logger::Infof("订阅数据,上下文消费错误停止,topic:%s", kafkaTopic());
    // Posted tasks still store offsets through the consumer, so they have to finish before it
    // closes.
    drain();
    // Leaves the group; the revocation it triggers logs the session end. Offsets stored so far
    // are committed on the way out when automatic commit is on.
    rc = consumer->close();
    // close can call rebalance_cb, which goes through the strands, so they are cleared afterwards.
    strands.clear();
    if (rc != RdKafka::ERR_NO_ERROR) return errs::New(RdKafka::err2str(rc));
    return {};
  }

  void runConsuming() {
    logger::Infof("订阅数据,topic:%s", kafkaTopic());
    if (Error err = session()) {
      logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", kafkaTopic(), err);
      // A failed subscribe does not cancel the context, so this error is what wakes the watcher.
      handOver(err);
    }
  }

  void runWatcher();
};

class kafka final : public MQ, public std::enable_shared_from_this<kafka> {
 public:
  explicit kafka(KafkaConfig c) : config_(std::move(c)) {}

  Error open() {
    std::lock_guard lk(lock_);
    auto s = getConfig(config_);
    if (!s) return s.error();
    settings_ = *s;
    auto conf = makeConf(settings_.client);
    if (!conf) return errs::Errorf("创建kafka客户端错误:%w", conf.error());
    std::string errstr;
    (*conf)->set("dr_cb", &reports_, errstr);
    (*conf)->set("event_cb", &events_, errstr);
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf->get(), errstr));
    if (!p) return errs::Errorf("创建kafka客户端错误:%w", errs::New(errstr));
    // Contact the cluster now, as a client that fails early should.
    RdKafka::Metadata* md = nullptr;
    // Waits up to 10 seconds. client_ is set only after an answer, so a failed open leaves no
    // client behind.
    RdKafka::ErrorCode rc = p->metadata(false, nullptr, &md, 10000);
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) {
      // No broker answered in time: a neighbour away, unlike a refusal.
      const bool away = rc == RdKafka::ERR__TRANSPORT || rc == RdKafka::ERR__ALL_BROKERS_DOWN ||
                        rc == RdKafka::ERR__TIMED_OUT || rc == RdKafka::ERR__RESOLVE;
      Error cause = away ? errs::Unreachable(RdKafka::err2str(rc)) : errs::New(RdKafka::err2str(rc));
      return errs::Errorf("创建kafka客户端错误:%w", cause);
    }
    client_ = std::move(p);
    return {};
  }

  void cleanup() {
    logger::Infof("关闭kafka客户端");
    {
      // Closing comes first, so that a watcher woken by the cancellations below leaves clean
      // without running the callbacks.
      std::lock_guard lk(cbLock_);
      closed_ = true;
    }
    closedCv_.notify_all();
    std::list<std::shared_ptr<kafkaHandler>> subs;
    {
      std::lock_guard lk(subsMu_);
      // Taken off under the lock and joined outside it: the joins can be long, and Consume needs
      // subsMu_.
      subs.swap(subs_);
    }
    for (auto& h : subs) {
      h->cancel();
      joinHandler(*h);
    }
    Error closeErr;
    {
      // Waits for the senders that hold the lock shared; those that come later find client_ null
      // and get an error.
      std::unique_lock lk(clientMu_);
      if (client_) {
        RdKafka::ErrorCode rc = client_->flush(5000);
        if (rc != RdKafka::ERR_NO_ERROR) closeErr = errs::New(RdKafka::err2str(rc));
        // Topic handles belong to the producer and have to go before it.
        topics_.clear();
        client_.reset();
      }
    }
    if (closeErr) logger::Errorf("关闭kafka客户端错误:%v", closeErr);
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(cbLock_);
    callbacks_.push_back(std::move(cb));
  }

  Error Publish(const Context&, const std::vector<std::string>& topicParams, std::string_view payload) override {
    if (topicParams.empty()) return errs::New("topic为空");
    // Held until the delivery report has come, so that cleanup cannot destroy the producer during
    // a send.
    std::shared_lock lk(clientMu_);
    auto topic = getProducer(topicParams.front());
    if (!topic) return topic.error();
    // The first part names the Kafka topic and the rest form the key: {"t", "a", "b"} sends key
    // "a/b" to t, {"t"} sends key "t".
    std::string key = topicParams.size() == 1
                          ? topicParams.front()
                          : joinTopic(std::vector<std::string>(topicParams.begin() + 1, topicParams.end()), "/");
    // PARTITION_UA lets the partitioner choose; a configured partition bypasses it.
    int32_t partition = settings_.partition.value_or(RdKafka::Topic::PARTITION_UA);
    auto* d = new delivery;
    auto outcome = d->done.get_future();
    RdKafka::ErrorCode rc = client_->produce(*topic, partition, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<char*>(payload.data()), payload.size(), &key, d);
    if (rc != RdKafka::ERR_NO_ERROR) {
      // A refused message gets no delivery report, so dr_cb will not free d.
      delete d;
      return errs::Errorf("发送消息错误:%w", errs::New(RdKafka::err2str(rc)));
    }
    // librdkafka reports every message within its message time-out; each waiting sender serves
    // the reports (its own and others') until its own has come.
    while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) client_->poll(50);
    rc = outcome.get();
    if (rc != RdKafka::ERR_NO_ERROR) return errs::Errorf("发送消息错误:%w", errs::New(RdKafka::err2str(rc)));
    return {};
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override {
    if (topicParams.empty()) return errs::New("topic为空");
    reapFinished();
    auto h = std::make_shared<kafkaHandler>();
    h->splitN = splitN;
    h->handler = std::move(handler);
    h->k = shared_from_this();
    h->topicParams = topicParams;
    h->topicString = joinTopic(topicParams, "/");
    h->matcher = WildcardMatcher(h->topicString);
    std::tie(h->ctx, h->cancel) = WithCancel(ctx);
    h->watcher = std::thread([h] { h->runWatcher(); });
    {
      std::lock_guard lk(subsMu_);
      subs_.push_back(h);
    }

    Error err;
    if (closedNow()) {
      err = errs::Errorf("创建消费者错误:%w", errs::New("kafka client closed"));
    } else {
      auto conf = makeConf(settings_.client, settings_.consumer);
      std::string errstr;
      if (!conf) {
        err = errs::Errorf("创建消费者错误:%w", conf.error());
      } else {
        (*conf)->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(h.get()), errstr);
        (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(h.get()), errstr);
        h->consumer.reset(RdKafka::KafkaConsumer::create(conf->get(), errstr));
        if (!h->consumer) err = errs::Errorf("创建消费者错误:%w", errs::New(errstr));
      }
    }
    if (err) return err;  // the watcher waits for the caller's context
    h->consuming = std::thread([h] { h->runConsuming(); });
    return {};
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topicParams) override {
    if (topicParams.empty()) return errs::New("topic为空");
    return {};
  }

  // The restart sequence after a subscription has stopped.
  void clean() {
    {
      std::unique_lock lk(cbLock_);
      if (closedCv_.wait_for(lk, std::chrono::seconds(1), [&] { return closed_; })) return;
    }
    logger::Infof("lost callback");
    {
      std::lock_guard lk(cbLock_);
      if (closed_) return;
      for (auto& cb : callbacks_) {
        if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
      }
    }
    logger::Infof("connect callback");
    std::lock_guard lk(cbLock_);
    // The lock was released after the Lost callbacks, so the client may have been closed since.
    if (closed_) return;
    for (auto& cb : callbacks_) {
      if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

 private:
  // The producer's view of a Kafka topic, with the configured partitioner. Caller holds
  // clientMu_ (shared).
  Result<RdKafka::Topic*> getProducer(const std::string& name) {
    if (!client_) return Fail(errs::New("客户端为空"));
    // Senders hold clientMu_ shared, so two may ask for a new topic at once; lock_ lets one create
    // it and the other find it.
    std::lock_guard lk(lock_);
    auto& t = topics_[name];
    if (!t) {
      // One partitioner serves the topics together, so a round-robin count runs on from one topic
      // to the next.
      if (!partitioner_) partitioner_ = std::make_unique<partitionerCb>(settings_.balancer);
      std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
      std::string errstr;
      tconf->set("partitioner_cb", partitioner_.get(), errstr);
      t.reset(RdKafka::Topic::create(client_.get(), name, tconf.get(), errstr));
      if (!t) {
        // Removes the null entry that the lookup inserted; t dangles from here on.
        topics_.erase(name);
        return Fail(errs::Errorf("创建生产者错误:%w", errs::New(errstr)));
      }
    }
    return t.get();
  }

  bool closedNow() {
    std::lock_guard lk(cbLock_);
    return closed_;
  }

  static void joinHandler(kafkaHandler& h) {
    // A thread that joins itself gets a std::system_error, so the calling thread is left out.
    auto self = std::this_thread::get_id();
    if (h.consuming.joinable() && h.consuming.get_id() != self) h.consuming.join();
    if (h.watcher.joinable() && h.watcher.get_id() != self) h.watcher.join();
  }

  // Joins the threads of subscriptions that have run their course.
  void reapFinished() {
    std::list<std::shared_ptr<kafkaHandler>> done;
    {
      std::lock_guard lk(subsMu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if ((*it)->finished.load()) {
          done.push_back(*it);
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& h : done) joinHandler(*h);
  }

  std::mutex lock_;  // producer creation
  KafkaConfig config_;
  kafkaSettings settings_;
  std::shared_mutex clientMu_;  // exclusive only while the clean-up closes the client
  std::unique_ptr<RdKafka::Producer> client_;
  std::unique_ptr<partitionerCb> partitioner_;
  // Declared after client_ and partitioner_, so destroyed before them: the topics use both.
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;
  deliveryReports reports_;
  logEvents events_;

  std::mutex cbLock_;  // callbacks_ and closed_; held while the callbacks run
  std::condition_variable closedCv_;
  bool closed_ = false;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex subsMu_;
  std::list<std::shared_ptr<kafkaHandler>> subs_;
};

void kafkaHandler::runWatcher() {
  // Taking errMu before the notify closes the gap between the watcher's check and its sleep, where
  // a wake-up would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lk(errMu);
    errCv.notify_all();
  });
  Error err;
  {
    std::unique_lock lk(errMu);
    errCv.wait(lk, [&] { return handed || ctx.Done(); });
    err = handed;
    // Set under the lock that read handed, so an error is either seen here or dropped by handOver.
    watcherDone = true;
  }
  if (err) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topicParams, err);
  } else {
    logger::Infof("订阅数据,发起停止,topic:%+v", topicParams);
  }
  wake.reset();
  k->clean();
  // Set last: reapFinished joins subscriptions with this flag, and the join then has no callbacks
  // to wait for.
  finished = true;
}

}  // namespace

RdKafka::EventCb* KafkaLogEvents() {
  static logEvents* events = new logEvents;  // librdkafka threads may log during static destruction
  return events;
}

Result<Opened> NewKafkaClient(const KafkaConfig& c) {
  auto k = std::make_shared<kafka>(c);
  if (Error err = k->open()) return Fail(err);
  CleanUp clean = [k] { k->cleanup(); };
  return Opened{k, clean};
}

}  // namespace relay::mq
