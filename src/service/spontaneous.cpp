/*
 * Turns a changed value into an Event, encodes it and buffers it until a frame can take it.
 * MakeEvent has ElementValue scale and range-check the value, then derives the quality from the
 * result. EncodeWire stores the octets inside the event, and AppendWire reuses them when the
 * frame's type matches. EventBuffer hands out the run at its front, as measured items or as
 * encoded octets, and removes it.
 */
#include "service/spontaneous.h"

#include <algorithm>

#include "service/addresses.h"

namespace relay::service {

using iec104::TypeId;

bool MonitoredType(int64_t type) {
  switch (type) {
    case +TypeId::M_SP_NA_1:
    case +TypeId::M_DP_NA_1:
    case +TypeId::M_ME_NA_1:
    case +TypeId::M_ME_NB_1:
    case +TypeId::M_ME_NC_1:
    case +TypeId::M_IT_NA_1: return true;
    default: return false;
  }
}

double ElementValue(TypeId type, double value, double scale, bool& fits) {
  // With scale 100, a normalised 50 becomes 0.5 and fits; 250 becomes 2.5, is out of range and
  // yields 0.
  const double element = type == TypeId::M_ME_NA_1 ? value / scale : value;
  fits = iec104::InMeasuredRange(type, element);
  return fits ? element : 0;
}

Event MakeEvent(const entity::PointRef& point, double value, bool notTopical, int64_t unixMillis, bool& fits) {
  Event e;
  e.rtu = static_cast<uint16_t>(point.rtu);
  e.type = static_cast<TypeId>(point.type);
  e.item.Address = MonitorAddress(point.addr);
  e.item.Value = ElementValue(e.type, value, point.scale, fits);
  // Must follow the ElementValue call, which sets `fits`. Both bits can be set at once.
  e.item.quality =
      static_cast<uint8_t>((fits ? 0 : iec104::kQualityInvalid) | (notTopical ? iec104::kQualityNotTopical : 0));
  e.item.time = iec104::cp56FromUnixMillis(unixMillis);
  return e;
}

bool EncodeWire(Event& e, TypeId wire, iec104::EncodeFailure* why) {
  iec104::Encoded object = iec104::encodeObject(wire, e.item);
  if (!object || object->size() > e.wire.octets.size()) {
    if (why && !object) *why = object.error();
    // Size 0 marks the object as not encoded, so AppendWire cannot reuse octets left from an
    // earlier encoding.
    e.wire.size = 0;
    return false;
  }
  e.wire.type = wire;
  e.wire.size = static_cast<uint8_t>(object->size());
  std::copy(object->begin(), object->end(), e.wire.octets.begin());
  return true;
}

bool AppendWire(const Event& e, TypeId wire, std::vector<uint8_t>& out) {
  if (e.wire.size > 0 && e.wire.type == wire) {
    out.insert(out.end(), e.wire.octets.begin(), e.wire.octets.begin() + e.wire.size);
    return true;
  }
  Event copy = e;
  if (!EncodeWire(copy, wire)) return false;
  out.insert(out.end(), copy.wire.octets.begin(), copy.wire.octets.begin() + copy.wire.size);
  return true;
}

void EventBuffer::takeObjects(std::vector<uint8_t>& out, std::size_t& count, uint16_t& rtu, TypeId& type, bool cp56,
                              std::size_t& unencodable) {
  out.clear();
  count = 0;
  if (empty()) return;
  auto& events = *events_;
  rtu = events.front().rtu;
  type = events.front().type;
  const TypeId wire = WireType(type, cp56);
  // The limit is that of the wire type, not the plain one: a time tag lengthens each object.
  const std::size_t n =
      RunLength(events, 0, iec104::MaxMeasured(wire), [](const Event& e) -> const Event& { return e; });
  for (std::size_t i = 0; i < n; ++i) {
    if (AppendWire(events[i], wire, out)) {
      ++count;
    } else {
      ++unencodable;
    }
  }
  // The whole run goes, unencodable events included: one left at the front would be picked again
  // by each call. So `count` can be 0 although events were taken.
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t EventBuffer::push(const Event& e) {
  if (!events_) events_ = std::make_unique<std::deque<Event>>();
  std::size_t dropped = 0;
  // With capacity 3 and events p0 to p4, p3 pushes out p0 and p4 pushes out p1, leaving p2, p3,
  // p4. Capacity is at least 1, so there is an event to pop.
  if (events_->size() >= capacity_) {
    events_->pop_front();
    dropped = 1;
  }
  events_->push_back(e);
  return dropped;
}

std::size_t EventBuffer::drop(uint16_t rtu) {
  if (empty()) return 0;
  const std::size_t before = events_->size();
  std::erase_if(*events_, [rtu](const Event& e) { return e.rtu == rtu; });
  return before - events_->size();
}

void EventBuffer::takeRun(std::vector<iec104::Measured>& out, uint16_t& rtu, TypeId& type, std::size_t most) {
  out.clear();
  if (empty()) return;
  auto& events = *events_;
  rtu = events.front().rtu;
  type = events.front().type;
  const std::size_t n = RunLength(events, 0, most, [](const Event& e) -> const Event& { return e; });
  for (std::size_t i = 0; i < n; ++i) out.push_back(events[i].item);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace relay::service
