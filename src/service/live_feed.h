// The live data feed: the service's subscription on the platform's queue, what the queue's
// connection events do to the live value cache, and (in the standard profile) the changes it
// hands to the open sessions.
//
// Messages arrive on the queue's worker threads; each goes into the cache of the generation that
// is current when it is handled. A change of a configured point becomes an event for every open
// session: mapped through the generation's point index, with no cache lock held, and handed to
// the sessions without waiting for any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "data_relay/contract.h"
#include "entity/point_index.h"
#include "models/live_cache.h"
#include "service/generation.h"
#include "service/redundancy.h"
#include "service/session_registry.h"

namespace relay::service {

// The subscription as the status page shows it.
struct QueueStatus {
  // "not subscribed" (before the first start, or the last subscription failed), "subscribed",
  // "lost" (the queue reported its connection lost; a reconnection subscribes again).
  std::string state = "not subscribed";
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  uint64_t messages = 0;                                             // messages handled
  std::optional<std::chrono::system_clock::time_point> lastMessage;  // when the last one was
};

class LiveFeed {
 public:
  using CurrentGeneration = std::function<std::shared_ptr<const Generation>()>;

  // `sessions` receive the changes, and so do the redundancy `groups` (whether or not a
  // connection of theirs is open); `current` names the generation a message feeds. All must
  // outlive every handled message (see Subscribe).
  LiveFeed(const SessionRegistry& sessions, CurrentGeneration current,
           std::shared_ptr<const RedundancyGroups> groups = {})
      : sessions_(sessions), current_(std::move(current)), groups_(std::move(groups)) {
    if (groups_ && groups_->empty()) groups_.reset();
  }

  // The application whose queue and project id the feed uses. Every start sets it; the
  // application object lives as long as the process.
  void Attach(data_relay::App& app) { app_ = &app; }

  // Subscribes data/<project>/# on the application's queue, split into 4 topic parts. A message
  // is handled only while `owner` (what holds this feed, the sessions and the generations) can
  // be locked, and is dropped once it is gone. Errors: "服务未启动" before Attach,
  // "消息队列未配置" when the application has no queue, otherwise the queue's own.
  Error Subscribe(const std::weak_ptr<const void>& owner);
  // The queue is (re)connected: logs "连接后订阅实时数据" and subscribes again; a failure is
  // "再次启动实时数据订阅错误: %w".
  Error Resubscribe(const std::weak_ptr<const void>& owner);
  // The queue's connection is lost: every value of the current cache stops being topical (logged
  // with their count), and in the standard profile the sessions are sent the changed ones. Nothing
  // before the first start.
  void Lost();
  QueueStatus status() const;

 private:
  void receive(const std::vector<std::string>& parts, const std::string& payload);
  // Maps changed cache values to the configured points behind them and offers the events to
  // every open session. Any thread; holds no cache lock.
  // A change of a measured value that stays within its deadband is left out (and counted).
  void fanOut(const Generation& gen, const std::vector<models::GeneralTagInfo>& changed, int64_t arrivalMillis);

  const SessionRegistry& sessions_;
  CurrentGeneration current_;
  std::shared_ptr<const RedundancyGroups> groups_;  // null: none configured
  std::atomic<data_relay::App*> app_{nullptr};
  void setState(const char* state);
  mutable std::mutex stateLock_;  // guards state_
  QueueStatus state_;
  std::atomic<uint64_t> messages_{0};
  std::atomic<int64_t> lastMessageMillis_{0};
};

}  // namespace relay::service
