#include "service/client.h"

namespace relay::service {

Client::Client(const asio::any_io_executor& ex)
    : sendQueue(ex), conn(ex), dataChan(ex, 1), deadline(ex, asio::steady_timer::time_point::max()) {}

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
  return sendQueue.tryTake();
}

void Client::closeSendQueue() {
  sendQueue.close();
}

}  // namespace relay::service
