// The session's side of spontaneous transmission: changes offered by the service join the
// session's event buffer, and one coroutine sends them as the link allows.
#include <asio/post.hpp>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/client.h"

namespace relay::service {

void Client::offerEvents(std::shared_ptr<const std::vector<Event>> events) {
  if (!settings.link.standard()) return;
  asio::post(executor(), [self = shared_from_this(), events = std::move(events)] {
    // Before STARTDT and after STOPDT nothing is kept: a master that starts interrogates first.
    if (self->ended_ || !self->dataTransferStarted()) return;
    std::size_t dropped = 0;
    for (const auto& e : *events) dropped += self->linked_->events.push(e);
    if (dropped > 0) {
      metrics::EventsDropped(dropped);
      if (self->linked_->droppedInBurst == 0) {
        logger::Warnf("事件缓冲已满, 丢弃最早的事件: 地址=%s,容量=%d", self->address, self->settings.link.eventBuffer);
      }
      self->linked_->droppedInBurst += dropped;
    }
    self->linked_->eventSignal.notify();
  });
}

asio::awaitable<void> Client::sendEvents(std::shared_ptr<Client> self) {
  // `self` keeps the session alive while the sender waits; it ends when the session does.
  std::vector<iec104::Measured> items;
  const bool cp56 = settings.link.timeTags == TimeTags::CP56;
  while (!self->ended_ && !cancelled_) {
    if (!dataTransferStarted()) {
      linked_->events.clear();
      if (!co_await waitDataTransferStarted()) co_return;
      continue;
    }
    if (linked_->events.empty()) {
      co_await linked_->eventSignal.wait();
      continue;
    }
    // One frame at a time leaves the buffer, so that what waits for the window stays in it and
    // the oldest can still be dropped when it overflows.
    const iec104::TypeId plain = linked_->events.front().type;
    const iec104::TypeId wire = cp56 ? iec104::WithTimeTag(plain) : plain;
    uint16_t rtu = 0;
    iec104::TypeId type{};
    linked_->events.takeRun(items, rtu, type, iec104::MaxMeasured(wire));
    co_await sendMeasured(rtu, wire, iec104::Cot::Spontaneous, items);
    if (linked_->events.empty() && linked_->droppedInBurst > 0) {
      logger::Warnf("事件缓冲已恢复: 地址=%s,丢弃=%d", address, linked_->droppedInBurst);
      linked_->droppedInBurst = 0;
    }
  }
}

}  // namespace relay::service
