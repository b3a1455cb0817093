/*
 * Answers the service's queue and platform calls from memory, with one mutex per fake so that a
 * test and the service can use it from different threads. Consume and Callback store what they are
 * given, and deliver and reconnect later play it back on the caller's thread. PostLatest and
 * ChangeCommand first pass a gate that a test can hold shut, then record the request and answer
 * from stored values or with a configured error.
 */
#include "service/testsupport/fakes.h"

#include <chrono>
#include <cstdlib>

namespace relay::service::testsupport {

namespace {
// A positive n gives at most n parts, the last keeping the remaining slashes: "data/p1/t1/r1" with
// 3 gives "data", "p1", "t1/r1". A negative n splits at every slash, and 0 gives no parts.
std::vector<std::string> splitTopic(const std::string& topic, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  std::size_t start = 0;
  while (true) {
    if (n > 0 && static_cast<int>(parts.size()) == n - 1) {
      parts.push_back(topic.substr(start));
      break;
    }
    const auto slash = topic.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(topic.substr(start));
      break;
    }
    parts.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}
}  // namespace

void FakeMQ::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard l(mu_);
  callbacks_.push_back(std::move(cb));
}

Error FakeMQ::Consume(const Context&, const std::vector<std::string>& topicParams, int splitN, mq::Handler handler) {
  std::lock_guard l(mu_);
  if (consumeErr_) return consumeErr_;
  subs_.push_back({topicParams, splitN, std::move(handler)});
  return {};
}

Error FakeMQ::Publish(const Context&, const std::vector<std::string>&, std::string_view) { return {}; }

Error FakeMQ::UnSubscription(const Context&, const std::vector<std::string>&) { return {}; }

int FakeMQ::deliver(const std::string& topic, const std::string& payload) {
  std::vector<Subscription> subs;
  {
    std::lock_guard l(mu_);
    subs = subs_;
  }
  // Runs on a copy without the lock, so a handler may call back into the queue. The topic is not
  // matched against the subscription.
  for (auto& s : subs) s.handler(topic, splitTopic(topic, s.splitN), payload);
  return static_cast<int>(subs.size());
}

Error FakeMQ::reconnect() {
  std::vector<std::shared_ptr<mq::Callback>> cbs;
  {
    std::lock_guard l(mu_);
    cbs = callbacks_;
  }
  // Connect may subscribe again through Consume, which takes the same non-recursive mutex; holding
  // it here would deadlock. The first error skips the remaining callbacks.
  for (auto& cb : cbs) {
    if (Error err = cb->Connect(*this)) return err;
  }
  return {};
}

std::vector<FakeMQ::Subscription> FakeMQ::subscriptions() {
  std::lock_guard l(mu_);
  return subs_;
}

std::size_t FakeMQ::callbackCount() {
  std::lock_guard l(mu_);
  return callbacks_.size();
}

void FakeMQ::failConsume(Error err) {
  std::lock_guard l(mu_);
  consumeErr_ = std::move(err);
}

void FakeAPI::gate(std::unique_lock<std::mutex>& l) {
  ++waiting_;
  cv_.notify_all();
  // The caller must hold the lock. Waiting releases it, so waiting and release can get in; after
  // 10 seconds the call goes on even if still held.
  cv_.wait_for(l, std::chrono::seconds(10), [&] { return !held_; });
  --waiting_;
}

Error FakeAPI::PostLatest(const Context&, const std::string&, const std::vector<apiclient::LatestQuery>& query,
                          std::vector<entity::LatestData>& result) {
  std::unique_lock l(mu_);
  gate(l);
  // Recorded after the gate and before the error check: a held query is not yet listed, a failed
  // one is.
  queries_.push_back(query);
  if (latestErr_) return latestErr_;
  for (const auto& q : query) {
    auto get = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    auto it = values_.find({get("tableId"), get("id"), get("tagId")});
    // Unknown values are left out, so the result can be shorter than the query.
    if (it == values_.end()) continue;
    entity::LatestData d;
    d.ID = get("id");
    d.TableID = get("tableId");
    d.TagID = get("tagId");
    d.Value = it->second;
    result.push_back(d);
  }
  return {};
}

Error FakeAPI::ChangeCommand(const Context&, const std::string& projectId, const std::string& id,
                             const entity::CmdHandlerConfig& command, json::Value&) {
  std::unique_lock l(mu_);
  gate(l);
  auto text = json::Marshal(command);
  // The command is recorded even when commandErr_ makes the call fail.
  commands_.emplace_back(projectId, id, text ? *text : "marshal failed: " + text.error().text());
  return commandErr_;
}

void FakeAPI::setValue(const std::string& table, const std::string& record, const std::string& tag, double value) {
  std::lock_guard l(mu_);
  values_[{table, record, tag}] = value;
}

void FakeAPI::failLatest(Error err) {
  std::lock_guard l(mu_);
  latestErr_ = std::move(err);
}

void FakeAPI::failCommand(Error err) {
  std::lock_guard l(mu_);
  commandErr_ = std::move(err);
}

void FakeAPI::hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeAPI::release() {
  std::lock_guard l(mu_);
  held_ = false;
  cv_.notify_all();
}

std::vector<std::vector<apiclient::LatestQuery>> FakeAPI::queries() {
  std::lock_guard l(mu_);
  return queries_;
}

std::vector<std::tuple<std::string, std::string, std::string>> FakeAPI::commands() {
  std::lock_guard l(mu_);
  return commands_;
}

int FakeAPI::waiting() {
  std::lock_guard l(mu_);
  return waiting_;
}

void FakeApp::Start(std::shared_ptr<data_relay::DataRelay>) { std::abort(); }

void QueueApp::Start(std::shared_ptr<data_relay::DataRelay>) { std::abort(); }

}  // namespace relay::service::testsupport
