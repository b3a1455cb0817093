// Redundancy groups of the standard profile: the connections of one duplicated controlling
// station, of which at most one is started at a time, sharing one queue of spontaneous events.
//
// The group's queue is fed whether or not one of its connections is started, or exists at all:
// a master that starts gets every change since the station started (within the bound). Events
// leave the queue only when the master acknowledges the I-frame that carried them; what the
// active connection sent and the master had not acknowledged when it stopped, broke or was
// replaced goes out again, oldest first and before newer events, on the next connection of the
// group that starts. With a journal the queue survives the station's own restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "service/allow_list.h"
#include "service/event_journal.h"
#include "service/spontaneous.h"

namespace relay::service {

// One configured group: its name (what the journal and the metrics know it by) and the masters
// whose connections belong to it.
struct RedundancyGroupSettings {
  std::string name;
  std::vector<AllowedNetwork> masters;
};

// A group as the metrics and the status page show it.
struct GroupStatus {
  std::string name;
  std::size_t queued = 0;  // events waiting or sent and not acknowledged
  uint64_t resent = 0;     // events sent again after the connection that carried them stopped
  uint64_t switchovers = 0;
  uint64_t dropped = 0;  // events dropped from the full queue
  std::string active;    // the address of the connection events go out on; empty: none
  struct Connection {
    std::string address;
    bool started = false;
  };
  std::vector<Connection> connections;
};

class RedundancyGroup {
 public:
  // `capacity` bounds the queue (the oldest go first); with a journal the queue is restored from
  // it and kept in it.
  RedundancyGroup(RedundancyGroupSettings settings, std::size_t capacity, std::shared_ptr<EventJournal> journal = {});

  const std::string& name() const { return settings_.name; }
  bool contains(const asio::ip::address& peer) const;

  // Any thread: queues `events` behind those waiting (written to the journal first), drops the
  // oldest beyond the bound (counted, logged once per burst) and wakes the active connection.
  void offer(const std::vector<Event>& events);

  // A connection of the group. Its calls come from its own executor; the group calls `wake` and
  // `displace` outside its lock, from any thread.
  struct Member {
    std::string peer;
    std::function<void()> wake;      // events wait for this connection
    std::function<void()> displace;  // another connection started while this one was started
  };
  // Returns the member's id for the calls below.
  uint64_t join(Member member);
  // The connection ended: what it sent unacknowledged waits again, and it is forgotten.
  void leave(uint64_t id);
  // STARTDT took effect: the member becomes the connection events go out on, from the oldest
  // unacknowledged one. A member that was started (no STOPDT) is displaced: it gets no further
  // I-frames, and its `displace` is called.
  void started(uint64_t id);
  // STOPDT act: the member is sent nothing new; its acknowledgements still count.
  void stopping(uint64_t id);
  // STOPDT con: the member is stopped (every frame it sent was acknowledged).
  void stopped(uint64_t id);

  // Whether events wait for member `id` (it is the one events go out on).
  bool waiting(uint64_t id) const;
  // For the active member `id`: takes the oldest waiting events that share the first one's common
  // address and type, at most what one frame of their type holds, as wire objects (AppendWire,
  // time-tagged when `cp56`) appended to `objects` (cleared first); `count` says how many, `last`
  // is the sequence number of the last one taken. An event that cannot be encoded is skipped and
  // counted in `unencodable`. False when `id` is not the active member or nothing waits.
  bool take(uint64_t id, bool cp56, std::vector<uint8_t>& objects, std::size_t& count, uint16_t& rtu,
            iec104::TypeId& type, uint64_t& last, std::size_t& unencodable);
  // A master of the group acknowledged the events up to sequence number `last`.
  void acknowledged(uint64_t last);
  // Drops the waiting (not yet sent) events of common address `common`; returns how many.
  std::size_t dropWaiting(uint16_t common);

  GroupStatus status() const;

 private:
  // An event with its place in the group's sequence, as the journal keeps it too.
  using Entry = JournalEntry;
  enum class State : uint8_t { Stopped, Started, Stopping };
  struct Connection {
    uint64_t id;
    Member member;
    State state = State::Stopped;
  };
  Connection* find(uint64_t id);
  const Connection* find(uint64_t id) const;
  // The active connection stopped being the one events go out on: what it sent waits again.
  void rewind();

  const RedundancyGroupSettings settings_;
  const std::size_t capacity_;
  const std::shared_ptr<EventJournal> journal_;

  std::mutex offerLock_;  // one offer at a time: sequence numbers reach the journal in order
  uint64_t nextSeq_ = 1;  // under offerLock_

  mutable std::mutex lock_;  // everything below
  std::deque<Entry> entries_;
  std::size_t inFlight_ = 0;  // of entries_, the oldest were sent on the active connection
  uint64_t highestSent_ = 0;  // sequence number of the newest event ever sent
  std::vector<Connection> connections_;
  uint64_t nextId_ = 1;
  uint64_t active_ = 0;      // the member events go out on; 0: none
  uint64_t lastActive_ = 0;  // the last member that was active, for counting switchovers
  uint64_t resent_ = 0;
  uint64_t switchovers_ = 0;
  uint64_t dropped_ = 0;
  uint64_t droppedInBurst_ = 0;
  bool journalFailing_ = false;  // a journal write failed and has not succeeded since
};

// The groups of the service, in configuration order.
class RedundancyGroups {
 public:
  // Opens the journal in `journalFolder` when set (its groups that are no longer configured are
  // removed) and restores each group's queue from it. A journal that cannot be opened is logged and
  // the groups run without it.
  RedundancyGroups(std::vector<RedundancyGroupSettings> groups, std::size_t capacity, const std::string& journalFolder);

  bool empty() const { return groups_.empty(); }
  // The group a connection from `peer` belongs to: the first that contains it; null for none.
  std::shared_ptr<RedundancyGroup> find(const asio::ip::address& peer) const;
  // Queues `events` in every group.
  void offer(const std::vector<Event>& events) const;
  std::vector<GroupStatus> status() const;

 private:
  std::vector<std::shared_ptr<RedundancyGroup>> groups_;
};

}  // namespace relay::service
