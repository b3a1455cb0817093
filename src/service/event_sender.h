// Spontaneous transmission of one session of the standard profile: the changes offered to the
// session wait in a bounded buffer while data transfer is started, and one coroutine sends them,
// consecutive changes of one type and common address packed into one frame, as the link allows.
// The coroutine runs while there is something to send and data transfer is started: an idle
// session carries none.
//
// A connection of a redundancy group keeps no buffer of its own: it sends the group's events
// while it is the group's active connection, takes each frame's events from the group only once
// the frame can go, and tells the group which of them the master acknowledged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "service/redundancy.h"
#include "service/spontaneous.h"
#include "service/station_options.h"

namespace relay::service {

class Client;
class StandardLink;

class EventSender {
 public:
  explicit EventSender(const LinkSettings& settings)
      : buffer_(settings.eventBuffer), capacity_(settings.eventBuffer), cp56_(settings.timeTags == TimeTags::CP56) {}
  // A connection of a group leaves it, if the session's end has not made it leave already.
  ~EventSender() { ended(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // From any thread: the changes join the buffer on the session's executor when data transfer is
  // started, and are dropped otherwise (a master that starts interrogates first). When the buffer
  // is full the oldest go, counted and logged once per burst.
  void offer(std::shared_ptr<Client> session, StandardLink& link, std::shared_ptr<const std::vector<Event>> events);
  // On the session's executor: starts the sender when something waits and data transfer is
  // started (the link calls it when a STARTDT takes effect).
  void kick(const std::shared_ptr<Client>& session, StandardLink& link);
  // Drops the waiting time-tagged events of `common` (none when events carry no time tag).
  std::size_t dropTimeTagged(uint16_t common);

  // --- a connection of a redundancy group ---
  // Joins `group` as `peer`; on the session's executor, before data transfer can start.
  void joinGroup(std::shared_ptr<RedundancyGroup> group, const std::shared_ptr<Client>& session, StandardLink& link);
  bool grouped() const { return group_ != nullptr; }
  const std::string& groupName() const;
  // Data transfer started, a stop was asked for, the stop was confirmed, the session ended.
  void started();
  void stopping();
  void stopped();
  void ended();
  // The master has acknowledged the session's first `frames` I-frames.
  void framesAcknowledged(uint64_t frames);

  // What the sender did since the last call: events sent, events that shared a frame with an
  // earlier one, events dropped from the full buffer.
  struct Counts {
    uint64_t sent = 0;
    uint64_t packed = 0;
    uint64_t dropped = 0;
  };
  Counts takeCounts() { return std::exchange(counts_, {}); }
  // Changes waiting to be sent, and those dropped over the session's life.
  // (For a connection of a group: the group's.)
  std::size_t queued() const;
  uint64_t dropped() const;

 private:
  // Sends until nothing waits, data transfer stops or the session ends; `session` keeps it alive.
  asio::awaitable<void> run(std::shared_ptr<Client> session, StandardLink& link);

  // Sends the next frame of spontaneous data: of the group's events while this connection is the
  // group's active one, of the session's own buffer otherwise.
  asio::awaitable<void> sendFrame(StandardLink& link, std::vector<uint8_t>& objects);

  EventBuffer buffer_;
  std::shared_ptr<RedundancyGroup> group_;
  uint64_t member_ = 0;
  // The group's events in flight: per I-frame that carried some (its place among the session's
  // I-frames), the sequence number of the last of them. Oldest first.
  struct Mark {
    uint64_t frame;
    uint64_t last;
  };
  // At most k of them; a vector holds no memory while empty (a deque would, in every session).
  std::vector<Mark> marks_;
  // The end of initialisation waiting for data transfer, one event per common address (the COI
  // as the value); a later start's replaces it. Sent before any other spontaneous data.
  std::shared_ptr<const std::vector<Event>> initialisation_;
  bool running_ = false;  // the sender's coroutine runs
  std::size_t capacity_;
  bool cp56_;
  uint64_t droppedInBurst_ = 0;  // events dropped since the buffer last ran empty
  Counts counts_;
  uint64_t droppedTotal_ = 0;
};

}  // namespace relay::service
