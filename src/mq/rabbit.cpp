#include "mq/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <amqp.h>
#include <fmt/format.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "mq/topic.h"
#include "mq/worker_pool.h"

namespace relay::mq {

std::string RabbitMQConfig::DNS() const {
  return Format("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kDialTimeoutSeconds = 30;
// A reconnection attempt is bounded apart from the first dial: the owning thread runs it, and
// operations (the stop among them) wait meanwhile.
constexpr int kRedialTimeoutSeconds = 5;
// Broker answers to the login and to each declaration; a broker that accepts a connection and
// then stays silent counts as lost.
constexpr int kRpcTimeoutSeconds = 30;
// Pauses between reconnection attempts: the first after 1 s, then doubling up to this.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(60);
// Deliveries waiting for one subscription's handler; beyond it the connection's reading waits
// (the broker holds the rest) rather than growing memory.
constexpr size_t kDeliveryBacklog = 8192;

amqp_bytes_t bytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

Error serverError(uint16_t code, amqp_bytes_t text) {
  return errs::New(Format("Exception (%d) Reason: \"%s\"", static_cast<int>(code), textOf(text)));
}

// A subscription as asked for: made again on every new connection until it is cancelled. Its
// deliveries go, in order, to its handler, also across a reconnection.
struct subscription {
  std::string tag;  // the binding key, also the consumer tag
  std::string queue;
  std::string exchange;
  int splitN;
  Handler handler;
  std::shared_ptr<Strand> strand;
};

// Opens a connection and logs in; `timeoutSeconds` bounds the TCP connect and the handshake.
// A broker that cannot be reached is a neighbour away; one that refuses the login is not.
Error openConnection(amqp_connection_state_t conn, const RabbitMQConfig& c, int timeoutSeconds) {
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock) return errs::New("creating the TCP socket failed");
  timeval tv{timeoutSeconds, 0};
  amqp_set_handshake_timeout(conn, &tv);
  timeval rpc{kRpcTimeoutSeconds, 0};
  amqp_set_rpc_timeout(conn, &rpc);
  int rc = amqp_socket_open_noblock(sock, c.Host.c_str(), static_cast<int>(c.Port), &tv);
  if (rc != AMQP_STATUS_OK) return errs::Unreachable(amqp_error_string2(rc));
  amqp_rpc_reply_t r = amqp_login(conn, c.VHost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                  AMQP_SASL_METHOD_PLAIN, c.Username.c_str(), c.Password.c_str());
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      // The connection ended or timed out during the handshake (a broker still starting).
      return errs::Unreachable(amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return serverError(m->reply_code, m->reply_text);
      }
      return errs::New(Format("unexpected server reply %d", static_cast<int>(r.reply.id)));
    default: return errs::New("missing RPC reply type");
  }
}

class rabbit final : public MQ, public std::enable_shared_from_this<rabbit> {
 public:
  explicit rabbit(const RabbitMQConfig& c)
      : cfg_(c),
        exchange_(c.Exchange),
        queue_(c.Queue),
        conn_(amqp_new_connection()),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~rabbit() override {
    stop();
    if (conn_) amqp_destroy_connection(conn_);
    if (wake_ >= 0) ::close(wake_);
  }

  Error dial() {
    if (Error err = openConnection(conn_, cfg_, kDialTimeoutSeconds)) return err;
    connected();
    events_ = std::thread([this] { runEvents(); });
    owner_ = std::thread([this] { run(); });
    return {};
  }

  void cleanup() {
    Error err = call([this]() -> Error {
      closing_ = true;       // our own close is no loss worth a record ("rabbitmq close error" tells a failure)
      if (dead_) return {};  // lost earlier (and not back): nothing left to close
      amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      Error closeErr = replyError(r, 0);
      connectionFailed(errs::New("connection closed"));
      return closeErr;
    });
    if (err) logger::Errorf("rabbitmq close error: %s", err);
    stop();
  }

  // A loss and a return are reported in order on a thread of the transport's own (a callback
  // may call back into the transport, whose owning thread saw the event).
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(callbackMu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override {
    std::optional<std::string> ex = named(ctx, "exchange", exchange_);
    std::string key = joinTopic(topicParams, ".");
    std::string body(payload);
    auto confirmed = std::make_shared<std::promise<Error>>();
    auto outcome = confirmed->get_future();
    Error err = call([&]() -> Error {
      if (Error e = publishChannel()) return e;
      if (!ex) return errs::New("context exchange not found");
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.delivery_mode = 1;
      props.content_type = amqp_cstring_bytes("text/plain");
      int rc = amqp_basic_publish(conn_, pubChannel_, bytesOf(*ex), bytesOf(key), 0, 0, &props, bytesOf(body));
      if (rc != AMQP_STATUS_OK) return connectionFailed(errs::New(amqp_error_string2(rc)));
      pending_[++pubSeq_] = confirmed;
      return {};
    });
    if (err) return err;
    // The broker confirms (or the channel or connection fails) on the owning thread.
    return outcome.get();
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override {
    std::optional<std::string> queue = named(ctx, "queue", queue_);
    std::optional<std::string> exchange = named(ctx, "exchange", exchange_);
    std::string key = joinTopic(topicParams, ".");
    return call([&]() -> Error {
      if (dead_) return dead_;
      if (!queue) return errs::New("context queue not found");
      if (!exchange) return errs::New("context exchange not found");
      // The same subscription again (a callback that subscribes after a reconnection, which
      // made it again already): the new handler takes over, the consumer stays.
      for (auto& sub : wanted_) {
        if (sub->tag != key || sub->queue != *queue || sub->exchange != *exchange) continue;
        sub->splitN = splitN;
        sub->handler = std::move(handler);
        for (const auto& [ch, active] : consumers_) {
          if (active == sub) return {};
        }
        return consume(sub);  // the broker refused it on this connection so far
      }
      auto sub = std::make_shared<subscription>();
      sub->tag = key;
      sub->queue = *queue;
      sub->exchange = *exchange;
      sub->splitN = splitN;
      sub->handler = std::move(handler);
      sub->strand = std::make_shared<Strand>(WorkerPool::Shared(), SIZE_MAX);
      if (Error err = consume(sub)) return err;
      wanted_.push_back(std::move(sub));
      return {};
    });
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& topicParams) override {
    std::string tag = joinTopic(topicParams, ".");
    return call([&]() -> Error {
      if (dead_) return dead_;
      // Not made again on the next connection.
      std::erase_if(wanted_, [&](const std::shared_ptr<subscription>& s) { return s->tag == tag; });
      // A broker applies BASIC.CANCEL only on the channel that started the consumer.
      for (auto& [ch, c] : consumers_) {
        if (c->tag != tag) continue;
        amqp_basic_cancel_t cancel{};
        cancel.consumer_tag = bytesOf(tag);
        cancel.nowait = 0;
        int rc = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel);
        if (rc != AMQP_STATUS_OK) return connectionFailed(errs::New(amqp_error_string2(rc)));
      }
      return {};
    });
  }

 private:
  // The context's text value `key`, else the configured name; none when neither names one.
  static std::optional<std::string> named(const Context& ctx, const char* key, const std::string& configured) {
    if (const std::string* v = ctx.Value<std::string>(key)) return *v;
    if (!configured.empty()) return configured;
    return std::nullopt;
  }

  // ---- the owning thread ------------------------------------------------------------------

  // Runs `fn` on the owning thread and waits for its result.
  Error call(const std::function<Error()>& fn) {
    std::promise<Error> done;
    auto result = done.get_future();
    {
      std::lock_guard lk(cmdMu_);
      if (stopped_) return errs::New("connection closed");
      cmds_.push_back([&] { done.set_value(fn()); });
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    return result.get();
  }

  void stop() {
    {
      std::lock_guard lk(cmdMu_);
      if (stopped_) return;
      stopped_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (owner_.joinable()) owner_.join();
    stopEvents();
  }

  void run() {
    while (true) {
      std::deque<std::function<void()>> cmds;
      bool stopping;
      {
        std::lock_guard lk(cmdMu_);
        cmds.swap(cmds_);
        stopping = stopped_;
      }
      for (auto& c : cmds) c();
      if (stopping) break;
      if (dead_ && !closing_ && std::chrono::steady_clock::now() >= nextAttempt_) reconnect();
      bool reading = !dead_ && !backlogged();
      if (reading) readIncoming();
      if (!dead_ && !reading) keepAlive();
      pollfd fds[2] = {{wake_, POLLIN, 0}, {reading ? amqp_get_sockfd(conn_) : -1, POLLIN, 0}};
      bool buffered = reading && (amqp_data_in_buffer(conn_) || amqp_frames_enqueued(conn_));
      int wait = buffered ? 0 : (reading ? 1000 : 10);
      if (dead_ && !closing_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
      }
      ::poll(fds, 2, wait);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
    }
    // Commands posted after the stop flag were not taken: answer them.
    std::deque<std::function<void()>> late;
    {
      std::lock_guard lk(cmdMu_);
      late.swap(cmds_);
    }
    for (auto& c : late) c();
    failPending(dead_ ? dead_ : errs::New("connection closed"));
    // No handler runs once the clean-up has returned. A handler that calls an operation now
    // gets an error at once (the stop flag is set), so this cannot wait on itself.
    for (auto& s : wanted_) s->strand->Drain();
    for (auto& [ch, c] : consumers_) c->strand->Drain();
    for (auto& s : retired_) s->Drain();
    consumers_.clear();
    wanted_.clear();
    retired_.clear();
  }

  // ---- reconnection -----------------------------------------------------------------------

  // A fresh connection's state; the channels of the last one are gone with it.
  void connected() {
    channelMax_ = amqp_get_channel_max(conn_);
    if (channelMax_ == 0) channelMax_ = 65535;
    nextChannel_ = 1;
    freeChannels_.clear();
    pubChannel_ = 0;
    pubSeq_ = 0;
    lastBeat_ = std::chrono::steady_clock::now();
  }

  // One attempt to connect again and make every subscription again. A failed attempt is
  // written at debug level only: the outage has its record, and its end will have one.
  void reconnect() {
    ++attempts_;
    amqp_connection_state_t fresh = amqp_new_connection();
    Error err = openConnection(fresh, cfg_, kRedialTimeoutSeconds);
    if (err) {
      amqp_destroy_connection(fresh);
      retryLater(err);
      return;
    }
    amqp_destroy_connection(conn_);
    conn_ = fresh;
    connected();
    dead_ = {};
    restoring_ = true;
    for (const auto& sub : wanted_) {
      err = consume(sub);
      if (dead_) break;
      // The connection stands, the broker refused this one (a queue now declared otherwise):
      // it is tried again with the next connection.
      if (err) logger::Errorf("rabbitmq恢复订阅错误: 绑定键=%s. %v", sub->tag, err);
    }
    restoring_ = false;
    if (dead_) {
      retryLater(dead_);
      return;
    }
    auto down = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lostAt_);
    logger::Infof("rabbitmq已重新连接: 中断=%s, 尝试次数=%d", fmt::format("{:.1f}s", down.count() / 1000.0), attempts_);
    postEvent(true);
  }

  void retryLater(const Error& err) {
    logger::Debugf("rabbitmq重新连接失败: 尝试次数=%d. %v", attempts_, err);
    nextAttempt_ = std::chrono::steady_clock::now() + retry_;
    retry_ = std::min(retry_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetry));
  }

  // Makes `sub` a consumer on a channel of its own.
  Error consume(const std::shared_ptr<subscription>& sub) {
    amqp_channel_t ch = 0;
    if (Error err = openChannel(ch)) return err;
    Error err = subscribe(ch, sub->queue, sub->exchange, sub->tag);
    if (err) {
      closeChannel(ch);
      return err;
    }
    consumers_[ch] = sub;
    return {};
  }

  // ---- connection events ------------------------------------------------------------------

  void postEvent(bool up) {
    {
      std::lock_guard lk(evMu_);
      evQueue_.push_back(up);
    }
    evCv_.notify_one();
  }

  void runEvents() {
    while (true) {
      bool up;
      {
        std::unique_lock lk(evMu_);
        evCv_.wait(lk, [&] { return evStop_ || !evQueue_.empty(); });
        if (evQueue_.empty()) return;
        up = evQueue_.front();
        evQueue_.pop_front();
      }
      std::lock_guard lk(callbackMu_);
      for (auto& cb : callbacks_) {
        if (up) {
          if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
        } else {
          if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
        }
      }
    }
  }

  // Events already posted are still reported.
  void stopEvents() {
    {
      std::lock_guard lk(evMu_);
      evStop_ = true;
    }
    evCv_.notify_all();
    if (!events_.joinable()) return;
    if (events_.get_id() == std::this_thread::get_id()) {
      events_.detach();
    } else {
      events_.join();
    }
  }

  // Whether a subscription's handler has fallen so far behind that reading must wait: the
  // broker keeps what is not read, and commands still run meanwhile.
  bool backlogged() const {
    for (const auto& [ch, c] : consumers_) {
      if (c->strand->Pending() >= kDeliveryBacklog) return true;
    }
    return false;
  }

  // While reading waits, the library sends no heartbeats: send them here.
  void keepAlive() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastBeat_ < std::chrono::seconds(kHeartbeatSeconds / 2)) return;
    lastBeat_ = now;
    amqp_frame_t hb{};
    hb.frame_type = AMQP_FRAME_HEARTBEAT;
    hb.channel = 0;
    int rc = amqp_send_frame(conn_, &hb);
    if (rc != AMQP_STATUS_OK) connectionFailed(errs::New(amqp_error_string2(rc)));
  }

  // Takes every complete frame that has arrived; also sends heartbeats when due.
  void readIncoming() {
    while (!dead_ && !backlogged()) {
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      timeval zero{0, 0};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        deliver(env);
        amqp_destroy_envelope(&env);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame;
        int rc = amqp_simple_wait_frame(conn_, &frame);
        if (rc != AMQP_STATUS_OK) {
          connectionFailed(errs::New(amqp_error_string2(rc)));
          return;
        }
        handleFrame(frame);
        continue;
      }
      connectionFailed(replyError(r, 0));
      return;
    }
  }

  void deliver(const amqp_envelope_t& env) {
    auto it = consumers_.find(env.channel);
    if (it == consumers_.end()) return;
    subscription& c = *it->second;
    metrics::QueueReceived();
    std::string key = textOf(env.routing_key);
    std::string body = textOf(env.message.body);
    c.strand->Post([h = c.handler, n = c.splitN, key = std::move(key), body = std::move(body)] {
      h(key, splitTopic(key, ".", n), body);
    });
  }

  // Methods that arrive outside a request of ours.
  void handleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_channel_t ch = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        if (ch == pubChannel_) confirm(m->delivery_tag, m->multiple, {});
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        if (ch == pubChannel_) confirm(m->delivery_tag, m->multiple, errs::New("message rejected by the broker"));
        break;
      }
      case AMQP_BASIC_CANCEL_OK_METHOD:
      case AMQP_BASIC_CANCEL_METHOD:
        // Our cancel went through, or the broker cancelled the consumer (its queue is gone).
        if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
          auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
          if (!m->nowait) {
            amqp_basic_cancel_ok_t ok{m->consumer_tag};
            sendOrFail(ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
          }
        }
        retire(ch);
        closeChannel(ch);
        break;
      case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t returned;
        amqp_rpc_reply_t r = amqp_read_message(conn_, ch, &returned, 0);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
          amqp_destroy_message(&returned);
        } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
          connectionFailed(errs::New(amqp_error_string2(r.library_error)));
        }
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        channelClosedByBroker(ch, serverError(m->reply_code, m->reply_text));
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        Error err = serverError(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);  // the broker's error is the one to report
        connectionFailed(err);
        break;
      }
      default: break;
    }
  }

  // Settles the publish `tag`, or every one up to it when `multiple`.
  void confirm(uint64_t tag, bool multiple, const Error& err) {
    auto end = pending_.upper_bound(tag);
    auto begin = multiple ? pending_.begin() : pending_.find(tag);
    if (begin == pending_.end()) return;
    for (auto it = begin; it != end; ++it) it->second->set_value(err);
    pending_.erase(begin, end);
  }

  // Ends a consumer; its strand still runs what it was handed (the broker has already counted
  // those messages as delivered) and is kept until then, also when nobody wants it any more.
  void retire(amqp_channel_t ch) {
    auto it = consumers_.find(ch);
    if (it == consumers_.end()) return;
    retired_.push_back(it->second->strand);
    consumers_.erase(it);
    std::erase_if(retired_, [](const std::shared_ptr<Strand>& s) { return s->Pending() == 0; });
  }

  void failPending(const Error& err) {
    for (auto& [tag, p] : pending_) p->set_value(err);
    pending_.clear();
  }

  // Sends a method whose reply nobody waits for; a failure to send means the connection is gone.
  void sendOrFail(amqp_channel_t ch, amqp_method_number_t method, void* decoded) {
    int rc = amqp_send_method(conn_, ch, method, decoded);
    if (rc != AMQP_STATUS_OK) connectionFailed(errs::New(amqp_error_string2(rc)));
  }

  void channelClosedByBroker(amqp_channel_t ch, const Error& err) {
    amqp_channel_close_ok_t ok{};
    sendOrFail(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (ch == pubChannel_) {
      pubChannel_ = 0;
      failPending(err);
    }
    retire(ch);
    freeChannels_.insert(ch);
  }

  // The connection is unusable from now on; it is made again after a pause. The failure is
  // logged once per outage, since rabbitmq-c itself reports failures only as return codes (a
  // connection lost again while the subscriptions are being made again is part of the same
  // outage).
  Error connectionFailed(Error err) {
    if (!dead_) {
      const bool outage = !closing_ && !restoring_;
      if (outage) logger::Errorf("rabbitmq连接断开: %v", err);
      dead_ = err;
      if (outage) {
        lostAt_ = std::chrono::steady_clock::now();
        attempts_ = 0;
        retry_ = kFirstRetry;
        nextAttempt_ = lostAt_ + retry_;
        postEvent(false);
      }
      failPending(err);
      while (!consumers_.empty()) retire(consumers_.begin()->first);
      pubChannel_ = 0;
    }
    return err;
  }

  // The error of an RPC's reply; answers a broker's channel or connection close.
  Error replyError(const amqp_rpc_reply_t& r, amqp_channel_t ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL: return {};
      case AMQP_RESPONSE_NONE: return errs::New("missing RPC reply type");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: return errs::New(amqp_error_string2(r.library_error));
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error err = serverError(m->reply_code, m->reply_text);
          if (ch != 0) channelClosedByBroker(ch, err);
          return err;
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error err = serverError(m->reply_code, m->reply_text);
          if (owner_.joinable()) {
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connectionFailed(err);
          }
          return err;
        }
        return errs::New(Format("unexpected server reply %d", static_cast<int>(r.reply.id)));
    }
    return errs::New("unknown RPC reply type");
  }

  // An RPC's error; a library failure there means the connection is gone.
  Error rpcError(amqp_channel_t ch) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    Error err = replyError(r, ch);
    if (err && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) connectionFailed(err);
    return err;
  }

  Error openChannel(amqp_channel_t& ch) {
    if (dead_) return dead_;
    if (!freeChannels_.empty()) {
      ch = *freeChannels_.begin();
      freeChannels_.erase(freeChannels_.begin());
    } else if (nextChannel_ <= channelMax_) {
      ch = static_cast<amqp_channel_t>(nextChannel_++);
    } else {
      return errs::New("channel id space exhausted");
    }
    amqp_channel_open(conn_, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      Error err = replyError(r, ch);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) connectionFailed(err);
      return err;
    }
    return {};
  }

  // Closes a channel that is still open (one the broker closed has been freed already).
  void closeChannel(amqp_channel_t ch) {
    if (dead_ || freeChannels_.count(ch) || ch == 0) return;
    amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      connectionFailed(errs::New(amqp_error_string2(r.library_error)));
      return;
    }
    freeChannels_.insert(ch);
  }

  Error publishChannel() {
    if (pubChannel_ != 0) return {};
    amqp_channel_t ch = 0;
    if (Error err = openChannel(ch)) return err;
    amqp_confirm_select(conn_, ch);
    if (Error err = rpcError(ch)) return err;
    pubChannel_ = ch;
    pubSeq_ = 0;
    return {};
  }

  // QUEUE.DECLARE: durable, auto-delete, not exclusive; the name the broker confirms.
  Result<std::string> NewQueue(amqp_channel_t ch, const std::string& name) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, ch, bytesOf(name), 0, 1, 0, 1, amqp_empty_table);
    if (Error err = rpcError(ch)) return Fail(err);
    // The reply lives in a pool the next call reuses.
    return textOf(ok->queue);
  }

  // EXCHANGE.DECLARE: topic, durable, not auto-delete, not internal.
  Error NewExchange(amqp_channel_t ch, const std::string& name) {
    amqp_exchange_declare(conn_, ch, bytesOf(name), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    return rpcError(ch);
  }

  Error subscribe(amqp_channel_t ch, const std::string& queue, const std::string& exchange, const std::string& key) {
    auto declared = NewQueue(ch, queue);
    if (!declared) return declared.error();
    if (Error err = NewExchange(ch, exchange)) return err;
    amqp_queue_bind(conn_, ch, bytesOf(*declared), bytesOf(exchange), bytesOf(key), amqp_empty_table);
    if (Error err = rpcError(ch)) return err;
    amqp_basic_qos(conn_, ch, 0, 1, 0);
    if (Error err = rpcError(ch)) return err;
    amqp_basic_consume(conn_, ch, bytesOf(*declared), bytesOf(key), 0, 1, 0, amqp_empty_table);
    return rpcError(ch);
  }

  const RabbitMQConfig cfg_;
  // The exchange and the queue of the settings, for operations whose context names none.
  const std::string exchange_;
  const std::string queue_;
  amqp_connection_state_t conn_;
  int wake_;
  std::thread owner_;

  std::mutex cmdMu_;
  std::deque<std::function<void()>> cmds_;
  bool stopped_ = false;

  // Owned by the owning thread.
  Error dead_;
  bool closing_ = false;
  bool restoring_ = false;
  std::chrono::steady_clock::time_point lostAt_{};
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::milliseconds retry_{kFirstRetry};
  int attempts_ = 0;
  std::vector<std::shared_ptr<subscription>> wanted_;

  std::mutex callbackMu_;  // held while the callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::mutex evMu_;
  std::condition_variable evCv_;
  std::deque<bool> evQueue_;  // true: connected again; false: lost
  bool evStop_ = false;
  std::thread events_;
  int channelMax_ = 0;
  int nextChannel_ = 1;
  std::set<amqp_channel_t> freeChannels_;
  amqp_channel_t pubChannel_ = 0;
  uint64_t pubSeq_ = 0;
  std::map<uint64_t, std::shared_ptr<std::promise<Error>>> pending_;
  std::map<amqp_channel_t, std::shared_ptr<subscription>> consumers_;
  std::vector<std::shared_ptr<Strand>> retired_;
  std::chrono::steady_clock::time_point lastBeat_{};
};

}  // namespace

Result<Opened> NewRabbitClient(const RabbitMQConfig& c) {
  auto r = std::make_shared<rabbit>(c);
  if (Error err = r->dial()) {
    Error wrapped = errs::Errorf("创建AMQP客户端错误: %+v", err);
    return Fail(errs::IsUnreachable(err) ? errs::Unreachable(wrapped.text(), err) : wrapped);
  }
  CleanUp clean = [r] { r->cleanup(); };
  return Opened{r, clean};
}

}  // namespace relay::mq
