#include "service/client.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace relay::service {

Client::Client(const asio::any_io_executor& ex)
    : sendQueue(ex), conn(ex), deadline(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Notifier::wait() {
  co_await t_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool Client::dataTransferStarted() const {
  return !linked_ || (linked_->layer.started() && !linked_->layer.stopping());
}

asio::awaitable<bool> Client::waitDataTransferStarted() {
  while (!sendQueue.closed() && !dataTransferStarted()) co_await linked_->changed.wait();
  co_return !sendQueue.closed();
}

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
