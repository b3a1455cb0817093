#include "mq/mqtt.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "mq/topic.h"
#include "mq/worker_pool.h"

namespace relay::mq {

std::string MQTTConfig::DNS() const { return Format("tcp://%s:%d", Host, Port); }

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kMaxRetryInterval = std::chrono::minutes(10);
constexpr auto kDisconnectTimeout = std::chrono::milliseconds(250);
// Paho completes every token (with success or failure, also when the connection drops); this
// bound only keeps a caller from waiting for ever on a library fault.
constexpr auto kAckBound = std::chrono::seconds(60);
// Ordered streams received messages are spread over, by topic.
constexpr std::size_t kOrderedStreams = 16;

Error fromException(const std::exception& e) { return errs::New(e.what()); }

// Waits for a token; the client's error, if any.
Error waitToken(const ::mqtt::token_ptr& tok) {
  try {
    if (!tok->wait_for(kAckBound)) return errs::New("MQTT: no acknowledgement within 60s");
    return {};
  } catch (const ::mqtt::exception& e) {
    return fromException(e);
  }
}

// A filter's handler; delivers on Paho's receiving thread or a pool thread.
struct subscription final : Delivery {
  subscription(int n, Handler h) : splitN(n), handler(std::move(h)) {}
  void Deliver(const std::string& topic, const std::string& payload) const override {
    // The parts of one message at a time per thread: their buffers are reused.
    thread_local std::vector<std::string> parts;
    splitTopicInto(topic, "/", splitN, parts);
    handler(topic, parts, payload);
  }
  int splitN;
  Handler handler;
};

// Paho's trace lines as logger records: protocol traces (and finer) at debug, its error level as
// warnings (the transport reports the failures that matter itself), severe and fatal as errors.
void pahoTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  logger::Logger l = logger::Default();
  if (level <= MQTTASYNC_TRACE_PROTOCOL && !l.IsLevelEnabled(5)) return;
  logger::Logger w = l.WithField("library", "paho");
  // Paho starts each line with a time stamp of its own ("yyyymmdd hhmmss.mmm "); the record has one.
  std::string_view text(message);
  if (text.size() > 20 && text[8] == ' ' && text[15] == '.' && text[19] == ' ') text.remove_prefix(20);
  message = const_cast<char*>(text.data());
  if (level <= MQTTASYNC_TRACE_PROTOCOL) {
    w.Debugf("%s", message);
  } else if (level == MQTTASYNC_TRACE_ERROR) {
    w.Warnf("%s", message);
  } else {
    w.Errorf("%s", message);
  }
}

// Paho's trace is process-wide; each new client sets it from the logger's level at that time
// (the packets it sends and receives only when debug records are written).
void routePahoTrace() {
  MQTTAsync_setTraceLevel(logger::Default().IsLevelEnabled(5) ? MQTTASYNC_TRACE_PROTOCOL : MQTTASYNC_TRACE_ERROR);
  MQTTAsync_setTraceCallback(&pahoTrace);
}

class mqtt final : public MQ, public std::enable_shared_from_this<mqtt> {
 public:
  explicit mqtt(const MQTTConfig& c) : client_(c.DNS(), "", nullptr) {
    for (std::size_t i = 0; i < kOrderedStreams; ++i) {
      streams_.push_back(
          std::make_unique<MessageStream>(WorkerPool::Shared(), 1024, MessageStream::Handoff::InPlaceWhenIdle));
    }
  }
  ~mqtt() override { stopEvents(); }

  Error connect(const MQTTConfig& c) {
    auto w = weak_from_this();
    client_.set_connected_handler([w](const std::string&) {
      if (auto self = w.lock()) self->postEvent(event{true, {}});
    });
    client_.set_connection_lost_handler([w](const std::string& cause) {
      if (auto self = w.lock()) self->postEvent(event{false, cause});
    });
    client_.set_message_callback([w](::mqtt::const_message_ptr msg) {
      if (auto self = w.lock()) self->dispatch(*msg);
    });
    events_ = std::thread([this] { runEvents(); });

    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_user_name(c.Username);
    opts.set_password(c.Password);
    opts.set_keep_alive_interval(kKeepAlive);
    opts.set_connect_timeout(kConnectTimeout);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_automatic_reconnect(std::chrono::seconds(1), kMaxRetryInterval);
    try {
      auto tok = client_.connect(opts);
      // The library bounds the attempt by the connect time-out.
      tok->wait();
    } catch (const ::mqtt::exception& e) {
      // No TCP connection, a connection that ended, or a broker that says it is unavailable: a
      // neighbour away. Refused credentials and bad settings are not.
      const int rc = e.get_return_code();
      if (rc == MQTTASYNC_FAILURE || rc == MQTTASYNC_DISCONNECTED || rc == 3) return errs::Unreachable(e.what());
      return fromException(e);
    }
    return {};
  }

  void cleanup() {
    try {
      auto tok = client_.disconnect(kDisconnectTimeout);
      tok->wait_for(kDisconnectTimeout + std::chrono::seconds(5));
    } catch (const ::mqtt::exception&) {
      // Not connected (any more): nothing to close.
    }
    stopEvents();
    // No handler runs once the clean-up has returned.
    for (auto& stream : streams_) stream->Drain();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context&, const std::vector<std::string>& topicParams, int splitN, Handler handler) override {
    std::string filter = joinTopic(topicParams, "/");
    // The handler is in place before SUBSCRIBE leaves, so that a message the broker sends
    // right after its acknowledgement finds it.
    std::shared_ptr<const subscription> previous;
    {
      std::unique_lock lk(subsMu_);
      auto& slot = subs_[filter];
      previous = slot;
      slot = std::make_shared<const subscription>(splitN, std::move(handler));
    }
    Error err;
    try {
      err = waitToken(client_.subscribe(filter, 0));
    } catch (const ::mqtt::exception& e) {
      err = fromException(e);
    }
    if (err) {
      std::unique_lock lk(subsMu_);
      if (previous) {
        subs_[filter] = previous;
      } else {
        subs_.erase(filter);
      }
    }
    return err;
  }

  Error Publish(const Context&, const std::vector<std::string>& topicParams, std::string_view payload) override {
    try {
      auto tok = client_.publish(joinTopic(topicParams, "/"), payload.data(), payload.size(), 0, false);
      return waitToken(tok);
    } catch (const ::mqtt::exception& e) {
      return fromException(e);
    }
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topicParams) override {
    std::string filter = joinTopic(topicParams, "/");
    Error err;
    try {
      err = waitToken(client_.unsubscribe(filter));
    } catch (const ::mqtt::exception& e) {
      err = fromException(e);
    }
    if (!err) {
      std::unique_lock lk(subsMu_);
      subs_.erase(filter);
    }
    return err;
  }

 private:
  struct event {
    bool connected;
    std::string cause;
  };

  // Runs on Paho's receiving thread: find the handlers and deliver. The broker delivers one
  // topic's messages in order, and a handler stores what it is given last (a record's newest
  // value); so one topic's messages go through one ordered stream. A stream that is idle (this
  // thread is its only producer, so it almost always is) delivers right here: handing a message
  // to a pool thread costs a wake-up of that thread, several times what the live feed's handler
  // takes; a stream that is busy queues it in order.
  void dispatch(const ::mqtt::message& msg) {
    metrics::QueueReceived();
    const std::string& topic = msg.get_topic();
    const std::string& payload = msg.get_payload();
    // Almost always one filter matches; more are delivered in turn.
    std::shared_ptr<const subscription> first;
    std::vector<std::shared_ptr<const subscription>> more;
    {
      std::shared_lock lk(subsMu_);
      for (const auto& [filter, sub] : subs_) {
        if (!mqttFilterMatches(filter, topic)) continue;
        if (!first) {
          first = sub;
        } else {
          more.push_back(sub);
        }
      }
    }
    if (!first) return;
    MessageStream& stream = *streams_[std::hash<std::string>{}(topic) % streams_.size()];
    stream.Push(std::move(first), topic, payload);
    for (auto& sub : more) stream.Push(std::move(sub), topic, payload);
  }

  void postEvent(event ev) {
    {
      std::lock_guard lk(evMu_);
      events_q_.push_back(std::move(ev));
    }
    evCv_.notify_one();
  }

  // Connection events run here, in order, rather than on Paho's thread: a Connect callback may
  // subscribe and wait for the acknowledgement, which Paho's thread itself delivers.
  void runEvents() {
    while (true) {
      event ev;
      {
        std::unique_lock lk(evMu_);
        evCv_.wait(lk, [&] { return evStop_ || !events_q_.empty(); });
        if (events_q_.empty()) return;
        ev = std::move(events_q_.front());
        events_q_.pop_front();
      }
      if (ev.connected) {
        logger::Infof("MQTT 已连接");
        std::lock_guard lk(lock_);
        for (auto& cb : callbacks_) {
          if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
        }
      } else {
        logger::Errorf("MQTT Lost错误: %s", ev.cause);
        std::lock_guard lk(lock_);
        for (auto& cb : callbacks_) {
          if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
        }
      }
    }
  }

  void stopEvents() {
    {
      std::lock_guard lk(evMu_);
      evStop_ = true;
    }
    evCv_.notify_all();
    if (events_.joinable() && events_.get_id() != std::this_thread::get_id()) events_.join();
  }

  std::mutex lock_;  // guards callbacks_; held while the callbacks run
  ::mqtt::async_client client_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::shared_mutex subsMu_;
  std::map<std::string, std::shared_ptr<const subscription>> subs_;

  std::vector<std::unique_ptr<MessageStream>> streams_;

  std::mutex evMu_;
  std::condition_variable evCv_;
  std::deque<event> events_q_;
  bool evStop_ = false;
  std::thread events_;
};

}  // namespace

Result<Opened> NewMQTTClient(const MQTTConfig& c) {
  routePahoTrace();
  std::shared_ptr<mqtt> m;
  try {
    m = std::make_shared<mqtt>(c);
  } catch (const ::mqtt::exception& e) {
    return Fail(fromException(e));
  }
  if (Error err = m->connect(c)) {
    m->cleanup();
    return Fail(err);
  }
  CleanUp clean = [m] { m->cleanup(); };
  return Opened{m, clean};
}

}  // namespace relay::mq
