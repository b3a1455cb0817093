#include "service/event_sender.h"

#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/answer.h"
#include "service/client.h"
#include "service/standard_link.h"

namespace relay::service {

void EventSender::offer(std::shared_ptr<Client> session, StandardLink& link,
                        std::shared_ptr<const std::vector<Event>> events) {
  auto ex = session->executor();
  asio::post(ex, [this, &link, session = std::move(session), events = std::move(events)] {
    if (session->ended()) return;
    if (!events->empty() && events->front().type == iec104::TypeId::M_EI_NA_1) {
      // Kept, started or not, until it is sent.
      initialisation_ = events;
      kick(session, link);
      return;
    }
    // A connection of a group gets its events from the group.
    if (group_ || !link.dataTransferStarted()) return;
    std::size_t dropped = 0;
    for (const auto& e : *events) dropped += buffer_.push(e);
    if (dropped > 0) {
      counts_.dropped += dropped;
      metrics::EventsDropped(dropped);
      if (droppedInBurst_ == 0) {
        logger::Warnf("事件缓冲已满, 丢弃最早的事件: 地址=%s,容量=%d", session->peer(), capacity_);
      }
      droppedInBurst_ += dropped;
      droppedTotal_ += dropped;
    }
    kick(session, link);
  });
}

void EventSender::kick(const std::shared_ptr<Client>& session, StandardLink& link) {
  if (running_ || session->ended() || !link.dataTransferStarted()) return;
  if (!initialisation_ && (group_ ? !group_->waiting(member_) : buffer_.empty())) return;
  running_ = true;
  asio::co_spawn(session->executor(), run(session, link), asio::detached);
}

asio::awaitable<void> EventSender::run(std::shared_ptr<Client> session, StandardLink& link) {
  std::vector<uint8_t> objects;
  while (!session->ended() && !session->cancelled() && link.dataTransferStarted()) {
    if (initialisation_) {
      const auto initialisation = std::move(initialisation_);
      initialisation_.reset();
      for (const auto& e : *initialisation) {
        co_await link.sendI(EndOfInitialisationAnswer(e.rtu, static_cast<uint8_t>(e.item.Value)),
                            StandardLink::Priority::Spontaneous);
      }
      continue;
    }
    if (group_ ? !group_->waiting(member_) : buffer_.empty()) break;
    co_await sendFrame(link, objects);
    if (!group_ && buffer_.empty() && droppedInBurst_ > 0) {
      logger::Warnf("事件缓冲已恢复: 地址=%s,丢弃=%d", session->peer(), droppedInBurst_);
      droppedInBurst_ = 0;
    }
  }
  // Stopped: what waits is dropped (a master that starts again interrogates first). A group keeps
  // its events for the next connection that starts.
  if (!link.dataTransferStarted()) buffer_.clear();
  running_ = false;
}

asio::awaitable<void> EventSender::sendFrame(StandardLink& link, std::vector<uint8_t>& objects) {
  // The frame's events leave the buffer (or the group's queue) only once the frame has its turn
  // and the window is open: what waits meanwhile stays there, where the oldest can still be
  // dropped when it overflows, and a master that falls behind gets its events packed as densely
  // as a frame allows. Each event's object was encoded once, when the change arrived.
  co_await link.sendBuilt(
      [this, &objects](uint64_t frame) -> std::optional<Answer> {
        uint16_t rtu = 0;
        iec104::TypeId type{};
        std::size_t count = 0, unencodable = 0;
        if (group_) {
          uint64_t last = 0;
          if (!group_->take(member_, cp56_, objects, count, rtu, type, last, unencodable)) return std::nullopt;
          marks_.push_back({frame, last});
        } else {
          buffer_.takeObjects(objects, count, rtu, type, cp56_, unencodable);
        }
        if (unencodable > 0)
          logger::Warnf("事件无法编码, 已丢弃: 公共地址=%d,类型=%d,数量=%d", rtu, +type, unencodable);
        if (count == 0) return std::nullopt;
        counts_.sent += count;
        counts_.packed += count - 1;
        return SpontaneousAnswer(rtu, WireType(type, cp56_), objects, count);
      },
      StandardLink::Priority::Spontaneous);
}

std::size_t EventSender::dropTimeTagged(uint16_t common) {
  if (!cp56_) return 0;
  return group_ ? group_->dropWaiting(common) : buffer_.drop(common);
}

void EventSender::joinGroup(std::shared_ptr<RedundancyGroup> group, const std::shared_ptr<Client>& session,
                            StandardLink& link) {
  group_ = std::move(group);
  std::weak_ptr<Client> weak = session;
  RedundancyGroup::Member m;
  m.peer = session->peer();
  // The link lives as long as its session: holding the session holds the link.
  m.wake = [weak, &link, this] {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->executor(), [s, &link, this] { kick(s, link); });
  };
  m.displace = [weak] {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->executor(), [s] { s->close(); });
  };
  member_ = group_->join(std::move(m));
}

const std::string& EventSender::groupName() const {
  static const std::string none;
  return group_ ? group_->name() : none;
}

void EventSender::started() {
  if (group_) group_->started(member_);
}

void EventSender::stopping() {
  if (group_) group_->stopping(member_);
}

void EventSender::stopped() {
  if (!group_) return;
  marks_.clear();
  group_->stopped(member_);
}

void EventSender::ended() {
  if (!group_ || member_ == 0) return;
  group_->leave(member_);
  member_ = 0;
  marks_.clear();
}

void EventSender::framesAcknowledged(uint64_t frames) {
  if (!group_ || marks_.empty() || marks_.front().frame >= frames) return;
  const auto done = std::find_if(marks_.begin(), marks_.end(), [frames](const Mark& m) { return m.frame >= frames; });
  const uint64_t last = std::prev(done)->last;
  marks_.erase(marks_.begin(), done);
  group_->acknowledged(last);
}

std::size_t EventSender::queued() const { return group_ ? group_->status().queued : buffer_.size(); }

uint64_t EventSender::dropped() const { return group_ ? group_->status().dropped : droppedTotal_; }

}  // namespace relay::service
