// Spontaneous transmission: what a change of a configured point becomes on its way to a master,
// and the per-session buffer that keeps changes while the session cannot send them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "entity/point_index.h"
#include "iec104/frames.h"
#include "iec104/types.h"

namespace relay::service {

// An event's information object as it goes on the wire: encoded once per change and copied
// into the frame of every session that sends it. Empty (size 0) until encoded.
struct WireObject {
  iec104::TypeId type{};  // the wire type it was encoded for
  uint8_t size = 0;
  std::array<uint8_t, 15> octets{};  // the largest: address, short float, QDS, CP56Time2a
};

// One change of one configured point, ready for the frame: `type` is the configured (plain)
// type, `item` the element in that type's terms (see iec104::Measured) with its quality and time.
struct Event {
  uint16_t rtu = 0;
  iec104::TypeId type = iec104::TypeId::M_SP_NA_1;
  iec104::Measured item;
  WireObject wire;
};

// The type an event of plain type `type` goes out as: time-tagged when `cp56`.
inline iec104::TypeId WireType(iec104::TypeId type, bool cp56) { return cp56 ? iec104::WithTimeTag(type) : type; }
// Encodes `e.wire` for frames of `wire`; false when the item cannot be encoded (`why` says why).
bool EncodeWire(Event& e, iec104::TypeId wire, iec104::EncodeFailure* why = nullptr);
// Appends the object of `e` for frames of `wire` to `out`: its wire object when that was
// encoded for `wire`, encoded now otherwise (an event restored from the journal). False when it
// cannot be encoded: nothing is appended.
bool AppendWire(const Event& e, iec104::TypeId wire, std::vector<uint8_t>& out);

// Whether a configured type is monitored data that the standard types carry (1, 3, 9, 11, 13,
// 15).
bool MonitoredType(int64_t type);

// The element of a platform value for a point of `type` in the standard profile: a normalised
// value becomes value / scale, every other type keeps the value. `fits` tells whether the type
// can carry it; a value that does not fit is sent as 0 with IV.
double ElementValue(iec104::TypeId type, double value, double scale, bool& fits);

// The event of a changed platform value for `point`; the time is `unixMillis` in UTC.
Event MakeEvent(const entity::PointRef& point, double value, bool notTopical, int64_t unixMillis, bool& fits);

// How many of `events` from `from` on one frame takes: the consecutive events of the first one's
// common address and type, at most `most`. `eventOf` gives an element's Event. The one rule for
// a session's buffer and a redundancy group's queue, so that changes keep their order across
// frames either way.
template <class Events, class EventOf>
std::size_t RunLength(const Events& events, std::size_t from, std::size_t most, EventOf eventOf) {
  if (from >= events.size()) return 0;
  const Event& first = eventOf(events[from]);
  std::size_t n = 0;
  while (from + n < events.size() && n < most) {
    const Event& e = eventOf(events[from + n]);
    if (e.rtu != first.rtu || e.type != first.type) break;
    ++n;
  }
  return n;
}

// Changes in the order they happened, at most `capacity` of them. One session's, touched only on
// its executor.
class EventBuffer {
 public:
  explicit EventBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Appends `e`; when full the oldest is dropped first. Returns how many were dropped (0 or 1).
  std::size_t push(const Event& e);
  bool empty() const { return !events_ || events_->empty(); }
  std::size_t size() const { return events_ ? events_->size() : 0; }
  void clear() { events_.reset(); }
  // The oldest event; the buffer must not be empty.
  const Event& front() const { return events_->front(); }

  // Moves the oldest events that share the first one's common address and type, at most
  // `most`, to `out` (cleared first); `rtu` and `type` say whose they are. Events behind one of
  // another address or type wait, so that the order of changes is kept across frames.
  void takeRun(std::vector<iec104::Measured>& out, uint16_t& rtu, iec104::TypeId& type, std::size_t most);
  // takeRun as wire objects (AppendWire) of frames of WireType(type, cp56), as many as one frame
  // holds, appended to `out` (cleared first); `count` says how many. An event that cannot be
  // encoded is dropped and counted in `unencodable`.
  void takeObjects(std::vector<uint8_t>& out, std::size_t& count, uint16_t& rtu, iec104::TypeId& type, bool cp56,
                   std::size_t& unencodable);
  // Drops the events of common address `rtu`; returns how many.
  std::size_t drop(uint16_t rtu);

 private:
  std::size_t capacity_;
  // Made at the first event: an empty deque already holds a block of its own, which every
  // session of the compatible profile (and every idle one) would carry for nothing.
  std::unique_ptr<std::deque<Event>> events_;
};

}  // namespace relay::service
