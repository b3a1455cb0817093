/*
 * Moves queue messages into the live cache and turns cache changes into encoded events for
 * sessions and redundancy groups. Subscribe registers the callback that leads to receive, while
 * Lost marks the cached values as not topical; with a point index, both end in fanOut. Each of
 * these two takes one generation and keeps it to the end, so the cache, point index and deadbands
 * it works with belong together. Attach has to come first: without an application Subscribe fails
 * and Lost does nothing.
 */
#include "service/live_feed.h"

#include <chrono>

#include "base/context.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/data_intake.h"
#include "mq/mq.h"

namespace relay::service {

namespace {
// data / project / table / record
constexpr std::size_t kTopicParts = 4;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Error LiveFeed::Subscribe(const std::weak_ptr<const void>& owner) {
  data_relay::App* a = app_.load();
  if (!a) return errs::New("服务未启动");
  const std::string project = a->GetProjectId();
  auto queue = a->GetMQ();
  if (!queue) return errs::New("消息队列未配置");
  Error err = queue->Consume(
      Context::Background(), {"data", project, "#"}, static_cast<int>(kTopicParts),
      [this, owner](const std::string&, const std::vector<std::string>& parts, const std::string& payload) {
        // The locked pointer stays in scope until receive returns, so the owner, and this feed
        // with it, cannot be destroyed halfway through a message.
        auto alive = owner.lock();
        if (!alive) return;
        receive(parts, payload);
      });
  setState(err ? "not subscribed" : "subscribed");
  return err;
}

void LiveFeed::setState(const char* state) {
  std::lock_guard g(stateLock_);
  // Reporting the same state again leaves `since` alone, so it keeps the time at which the state
  // began.
  if (state_.state == state) return;
  state_.state = state;
  state_.since = std::chrono::system_clock::now();
}

QueueStatus LiveFeed::status() const {
  QueueStatus s;
  {
    std::lock_guard g(stateLock_);
    s = state_;
  }
  s.messages = messages_.load(std::memory_order_relaxed);
  // Zero means that no message has come yet, and lastMessage stays empty. The counters are read
  // outside the lock, so the count and the time may belong to different messages.
  if (const int64_t ms = lastMessageMillis_.load(std::memory_order_relaxed); ms > 0) {
    s.lastMessage = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  return s;
}

Error LiveFeed::Resubscribe(const std::weak_ptr<const void>& owner) {
  logger::Debugf("连接后订阅实时数据");
  if (Error err = Subscribe(owner)) return errs::Errorf("再次启动实时数据订阅错误: %w", err);
  return {};
}

void LiveFeed::receive(const std::vector<std::string>& parts, const std::string& payload) {
  messages_.fetch_add(1, std::memory_order_relaxed);
  lastMessageMillis_.store(nowMillis(), std::memory_order_relaxed);
  const auto gen = current_();
  if (!gen->pointIndex) {
    models::recDataHandle(*gen->projectCacheData, kTopicParts, parts, payload);
    return;
  }
  models::recDataHandle(
      *gen->projectCacheData, kTopicParts, parts, payload,
      [&](std::vector<models::GeneralTagInfo>& changed, int64_t arrival) { fanOut(*gen, changed, arrival); });
}

void LiveFeed::Lost() {
  data_relay::App* a = app_.load();
  if (!a) return;
  setState("lost");
  const auto gen = current_();
  // What the cache holds stops being current the moment the feed stops; fresh data clears it.
  auto changed = gen->projectCacheData->MarkNotTopical(a->GetProjectId());
  logger::Warnf("实时数据连接断开, 缓存值标记为非当前值: %d", changed.size());
  // The change is of quality, now: the values' own times say when they were measured.
  for (auto& c : changed) c.Time = 0;
  // With Time at 0, fanOut falls back to the time passed here, which dates these events by the
  // loss.
  if (gen->pointIndex && !changed.empty()) fanOut(*gen, changed, nowMillis());
}

void LiveFeed::fanOut(const Generation& gen, const std::vector<models::GeneralTagInfo>& changed,
                      int64_t arrivalMillis) {
  if (sessions_.Empty() && !groups_) return;
  const entity::PointIndex& index = *gen.pointIndex;
  auto events = std::make_shared<std::vector<Event>>();
  uint64_t suppressed = 0;
  const bool cp56 = gen.link.timeTags == TimeTags::CP56;
  for (const auto& c : changed) {
    // One cache field can stand behind several points; each goes through its own type check,
    // deadband and encoding.
    for (const auto& point : index.Find(c.TableID, c.ID, c.TagID)) {
      if (!MonitoredType(point.type)) continue;
      bool fits = false;
      // A message without a time of its own is dated by its arrival.
      Event e = MakeEvent(point, c.Value, c.NotTopical, c.Time > 0 ? c.Time : arrivalMillis, fits);
      if (gen.deadbands && !gen.deadbands->Pass(point, c.Value, e.item.quality)) {
        ++suppressed;
        continue;
      }
      // Encoded here, once, for every session and group that sends it.
      if (!EncodeWire(e, WireType(e.type, cp56))) {
        logger::Warnf("事件无法编码, 已丢弃: 表=%s,记录=%s,标签=%s,地址=%d", c.TableID, c.ID, c.TagID, e.item.Address);
        continue;
      }
      events->push_back(e);
      if (!fits) {
        logger::Warnf("值无法按类型%d编码, 以无效品质发送: 表=%s,记录=%s,标签=%s,值=%v", point.type, c.TableID, c.ID,
                      c.TagID, c.Value);
      }
    }
  }
  if (suppressed > 0) metrics::DeadbandSuppressed(suppressed);
  if (events->empty()) return;
  // Groups go first because the next call gives the event list away: after the move `events` may
  // be null.
  if (groups_) groups_->offer(*events);
  sessions_.Offer(std::move(events));
}

}  // namespace relay::service
