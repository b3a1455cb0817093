#include "service/client.h"

namespace relay::service {

Client::Client(const asio::any_io_executor& ex)
    : sendChan(ex, 1), conn(ex), dataChan(ex, 1), deadline(ex, asio::steady_timer::time_point::max()) {}

Client::Counters Client::counters() {
  std::lock_guard g(lock);
  return Counters{rsn, ssn};
}

void Client::setCounters(int16_t recv, int16_t send) {
  std::lock_guard g(lock);
  rsn = recv;
  ssn = send;
}

std::optional<Frame> Client::takeQueued() {
  std::optional<Frame> got;
  sendChan.try_receive([&](asio::error_code, Frame f) { got = std::move(f); });
  return got;
}

void Client::closeSendQueue() {
  // cancel() first: it tells a parked sender from a parked receiver by the send state, which
  // close() overwrites, so the other order would complete a sender as if it were a receiver.
  sendChan.cancel();
  sendChan.close();
}

}  // namespace relay::service
