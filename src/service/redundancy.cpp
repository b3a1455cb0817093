/*
 * Keeps each group's events in one queue ordered by sequence number and split by inFlight_:
 * entries before it are sent and unacknowledged, the rest wait. offer() appends, take() moves the
 * split forward, acknowledged() removes from the front, and rewind() puts the split back to zero
 * so that the next started connection sends everything left. Journal writes and member callbacks
 * happen outside lock_, so a slow disk does not hold up sending. Where both locks are needed,
 * offerLock_ is taken first.
 */
#include "service/redundancy.h"

#include <algorithm>
#include <iterator>

#include "logger/logger.h"
#include "metrics/metrics.h"

namespace relay::service {

// The capacity is at least 1, because with 0 offer() would pop from an empty queue.
RedundancyGroup::RedundancyGroup(RedundancyGroupSettings settings, std::size_t capacity,
                                 std::shared_ptr<EventJournal> journal)
    : settings_(std::move(settings)), capacity_(std::max<std::size_t>(capacity, 1)), journal_(std::move(journal)) {
  if (!journal_) return;
  auto loaded = journal_->Load(settings_.name, capacity_);
  if (!loaded) {
    logger::Errorf("冗余组事件日志读取失败: 组=%s, %v", settings_.name, loaded.error());
    return;
  }
  // Sequence numbers must keep rising across a restart, since take() and acknowledged() compare
  // them.
  nextSeq_ = loaded->nextSeq;
  entries_.assign(std::make_move_iterator(loaded->events.begin()), std::make_move_iterator(loaded->events.end()));
  // Whatever was stored may have been sent before the restart: sending it again is "again".
  if (!entries_.empty()) highestSent_ = entries_.back().seq;
  logger::Infof("冗余组事件已从日志恢复: 组=%s,事件=%d", settings_.name, entries_.size());
}

// A group without masters contains nobody, whatever Allowed makes of an empty list.
bool RedundancyGroup::contains(const asio::ip::address& peer) const {
  return !settings_.masters.empty() && Allowed(settings_.masters, peer);
}

void RedundancyGroup::offer(const std::vector<Event>& events) {
  if (events.empty()) return;
  // Held to the end of the call, so events enter the journal and the queue in the order they were
  // numbered. The wake callback below also runs under it and must not call offer().
  std::lock_guard order(offerLock_);
  std::vector<Entry> batch;
  batch.reserve(events.size());
  for (const auto& e : events) batch.push_back({nextSeq_++, e});
  if (journal_) {
    // On disk before any master can see it: a restart finds every event a master may have got.
    Error err = journal_->Append(settings_.name, batch, capacity_);
    std::lock_guard g(lock_);
    // Logs only the change between failing and working. The events are queued in memory either
    // way.
    if (err && !journalFailing_) logger::Errorf("冗余组事件日志写入失败: 组=%s, %v", settings_.name, err);
    if (!err && journalFailing_) logger::Infof("冗余组事件日志已恢复写入: 组=%s", settings_.name);
    journalFailing_ = static_cast<bool>(err);
  }
  std::function<void()> wake;
  uint64_t dropped = 0;
  {
    std::lock_guard g(lock_);
    for (auto& b : batch) {
      if (entries_.size() >= capacity_) {
        entries_.pop_front();
        // The oldest entry may be a sent one, so the split moves with it. With capacity 3, entries
        // 4 5 6 and two in flight, event 7 pushes out 4: 5 stays in flight, 6 and 7 wait.
        if (inFlight_ > 0) --inFlight_;
        ++dropped;
      }
      entries_.push_back(std::move(b));
    }
    if (dropped > 0) {
      if (droppedInBurst_ == 0) {
        logger::Warnf("冗余组事件队列已满, 丢弃最早的事件: 组=%s,容量=%d", settings_.name, capacity_);
      }
      droppedInBurst_ += dropped;
      dropped_ += dropped;
    }
    // Copied under the lock, so the callback stays valid if the connection leaves before it is
    // called.
    if (const Connection* c = find(active_)) wake = c->member.wake;
  }
  if (dropped > 0) metrics::EventsDropped(dropped);
  if (wake) wake();
}

// Needs lock_ held, and the pointer is good only that long: join() and leave() may move the
// elements.
RedundancyGroup::Connection* RedundancyGroup::find(uint64_t id) {
  if (id == 0) return nullptr;
  for (auto& c : connections_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const RedundancyGroup::Connection* RedundancyGroup::find(uint64_t id) const {
  return const_cast<RedundancyGroup*>(this)->find(id);
}

uint64_t RedundancyGroup::join(Member member) {
  std::lock_guard g(lock_);
  const uint64_t id = nextId_++;
  connections_.push_back({id, std::move(member), State::Stopped});
  return id;
}

// Needs lock_ held. highestSent_ stays as it is, which is how take() later recognises the events
// as resent.
void RedundancyGroup::rewind() {
  // Sent and not acknowledged: they go out again, first, on the next connection that starts.
  inFlight_ = 0;
  active_ = 0;
}

void RedundancyGroup::leave(uint64_t id) {
  std::lock_guard g(lock_);
  if (active_ == id) {
    if (inFlight_ > 0) {
      logger::Warnf("冗余组活动连接断开, 未确认事件将在下一个启动的连接上重发: 组=%s,事件=%d", settings_.name,
                    inFlight_);
    }
    rewind();
  }
  std::erase_if(connections_, [id](const Connection& c) { return c.id == id; });
}

void RedundancyGroup::started(uint64_t id) {
  std::function<void()> displace;
  std::string displaced, starting;
  {
    std::lock_guard g(lock_);
    Connection* c = find(id);
    if (!c) return;
    c->state = State::Started;
    starting = c->member.peer;
    // A repeated start of the active member skips this block, so its unacknowledged events are not
    // sent twice on the same connection.
    if (active_ != id) {
      if (Connection* old = find(active_)) {
        // A member already stopping also loses its place and its events are rewound, but it is not
        // displaced.
        if (old->state == State::Started) {
          displace = old->member.displace;
          displaced = old->member.peer;
        }
        old->state = State::Stopped;
        rewind();
      }
      // lastActive_ outlives a stop or a broken link, so a takeover after either still counts.
      // Starts by members 1, 2, 1 make two switchovers; 1, 1 makes none.
      if (lastActive_ != 0 && lastActive_ != id) {
        ++switchovers_;
        logger::Infof("冗余组切换: 组=%s,活动连接=%s,待发事件=%d", settings_.name, starting, entries_.size());
      }
      active_ = id;
      lastActive_ = id;
    }
  }
  if (displace) {
    logger::Warnf("冗余组中另一连接已启动, 关闭原活动连接: 组=%s,原连接=%s,新连接=%s", settings_.name, displaced,
                  starting);
    // Called after lock_ is released, since the callback may lead to leave(), which takes the same
    // lock.
    displace();
  }
}

void RedundancyGroup::stopping(uint64_t id) {
  std::lock_guard g(lock_);
  if (Connection* c = find(id); c && c->state == State::Started) c->state = State::Stopping;
}

void RedundancyGroup::stopped(uint64_t id) {
  std::lock_guard g(lock_);
  Connection* c = find(id);
  if (!c) return;
  c->state = State::Stopped;
  // With everything acknowledged this only clears the active member; anything still unacknowledged
  // would wait again.
  if (active_ == id) rewind();
}

bool RedundancyGroup::waiting(uint64_t id) const {
  std::lock_guard g(lock_);
  return id != 0 && active_ == id && inFlight_ < entries_.size();
}

bool RedundancyGroup::take(uint64_t id, bool cp56, std::vector<uint8_t>& objects, std::size_t& count, uint16_t& rtu,
                           iec104::TypeId& type, uint64_t& last, std::size_t& unencodable) {
  objects.clear();
  count = 0;
  std::lock_guard g(lock_);
  if (id == 0 || active_ != id || inFlight_ >= entries_.size()) return false;
  const Event& first = entries_[inFlight_].event;
  rtu = first.rtu;
  type = first.type;
  const iec104::TypeId wire = WireType(type, cp56);
  const std::size_t most = iec104::MaxMeasured(wire);
  uint64_t again = 0;
  const std::size_t n = RunLength(entries_, inFlight_, most, [](const Entry& e) -> const Event& { return e.event; });
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries_[inFlight_];
    // An event that cannot be encoded still moves last and inFlight_ on, or it would block the
    // queue. The call can therefore return true with count 0.
    if (AppendWire(e.event, wire, objects)) {
      ++count;
      // After a link loss with 4 to 6 sent and 7 and 8 new, highestSent_ is 6, so three of the
      // five count as resent.
      if (e.seq <= highestSent_) ++again;
    } else {
      ++unencodable;
    }
    last = e.seq;
    ++inFlight_;
  }
  // A resend may end at a lower number than was reached before, and the mark must not go back.
  highestSent_ = std::max(highestSent_, last);
  resent_ += again;
  // The burst ends only once nothing waits; until then further drops add to the count without a
  // new warning.
  if (droppedInBurst_ > 0 && inFlight_ == entries_.size()) {
    logger::Warnf("冗余组事件队列已恢复: 组=%s,丢弃=%d", settings_.name, droppedInBurst_);
    droppedInBurst_ = 0;
  }
  return true;
}

void RedundancyGroup::acknowledged(uint64_t last) {
  bool any = false;
  {
    std::lock_guard g(lock_);
    // Goes by sequence number, not by count, so a late or repeated acknowledgement removes nothing
    // newer than last. With 4 5 6 queued and last 5, only 6 remains.
    while (!entries_.empty() && entries_.front().seq <= last) {
      entries_.pop_front();
      if (inFlight_ > 0) --inFlight_;
      any = true;
    }
  }
  if (!any || !journal_) return;
  // Written after the queue has changed: a restart in between finds the events still stored and
  // sends them again rather than losing them.
  if (Error err = journal_->Acknowledge(settings_.name, last)) {
    logger::Errorf("冗余组事件日志写入失败: 组=%s, %v", settings_.name, err);
  }
}

std::size_t RedundancyGroup::dropWaiting(uint16_t common) {
  std::lock_guard g(lock_);
  // Starts behind the sent entries, which still await acknowledgement and are counted by
  // inFlight_. The gaps left in the numbering do no harm, as only the order matters.
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_);
  const auto kept = std::remove_if(from, entries_.end(), [common](const Entry& e) { return e.event.rtu == common; });
  const auto n = static_cast<std::size_t>(entries_.end() - kept);
  entries_.erase(kept, entries_.end());
  return n;
}

GroupStatus RedundancyGroup::status() const {
  std::lock_guard g(lock_);
  GroupStatus s;
  s.name = settings_.name;
  s.queued = entries_.size();
  s.resent = resent_;
  s.switchovers = switchovers_;
  s.dropped = dropped_;
  for (const auto& c : connections_) {
    // A member that is stopping still shows as started.
    s.connections.push_back({c.member.peer, c.state != State::Stopped});
    if (c.id == active_) s.active = c.member.peer;
  }
  return s;
}

RedundancyGroups::RedundancyGroups(std::vector<RedundancyGroupSettings> groups, std::size_t capacity,
                                   const std::string& journalFolder) {
  std::shared_ptr<EventJournal> journal;
  // Without groups the journal is not opened, so nothing stored in the folder is removed.
  if (!journalFolder.empty() && !groups.empty()) {
    auto opened = EventJournal::Open(journalFolder);
    if (!opened) {
      logger::Errorf("冗余组事件日志无法打开, 事件只保存在内存中: 目录=%s, %v", journalFolder, opened.error());
    } else {
      journal = std::shared_ptr<EventJournal>(std::move(*opened));
      std::vector<std::string> names;
      // The names are copied before the loop below moves the settings into the groups.
      for (const auto& g : groups) names.push_back(g.name);
      if (Error err = journal->Retain(names)) logger::Errorf("冗余组事件日志清理失败: %v", err);
    }
  }
  for (auto& g : groups) groups_.push_back(std::make_shared<RedundancyGroup>(std::move(g), capacity, journal));
}

std::shared_ptr<RedundancyGroup> RedundancyGroups::find(const asio::ip::address& peer) const {
  // contains() compares the address as given, so it is unmapped here first.
  const asio::ip::address a = Unmapped(peer);
  for (const auto& g : groups_) {
    if (g->contains(a)) return g;
  }
  return nullptr;
}

// Runs group after group on the caller's thread, so a slow journal write for one delays the next.
// Each group numbers the events on its own.
void RedundancyGroups::offer(const std::vector<Event>& events) const {
  for (const auto& g : groups_) g->offer(events);
}

// Each group is locked in turn, so the result is not a snapshot of one instant across groups.
std::vector<GroupStatus> RedundancyGroups::status() const {
  std::vector<GroupStatus> out;
  out.reserve(groups_.size());
  for (const auto& g : groups_) out.push_back(g->status());
  return out;
}

}  // namespace relay::service
