#include "service/client.h"

namespace relay::service {
namespace {

int16_t raised(int16_t v) {
  const auto r = static_cast<int16_t>(static_cast<uint16_t>(v) + 1);
  return r < 0 ? int16_t{0} : r;  // 32767 + 1 sets the top bit: wrap to 0
}

int16_t lowered(int16_t v) { return v <= 0 ? int16_t{0} : static_cast<int16_t>(v - 1); }

}  // namespace

Client::Client(const asio::any_io_executor& ex)
    : sendChan(ex, 1), conn(ex), dataChan(ex, 1), deadline(ex, asio::steady_timer::time_point::max()) {}

void Client::incrRsn() {
  std::lock_guard g(lock);
  rsn = raised(rsn);
}

void Client::incrSsn() {
  std::lock_guard g(lock);
  ssn = raised(ssn);
}

void Client::decrRsn() {
  std::lock_guard g(lock);
  rsn = lowered(rsn);
}

void Client::decrSsn() {
  std::lock_guard g(lock);
  ssn = lowered(ssn);
}

void Client::setCounters(int16_t recv, int16_t send) {
  std::lock_guard g(lock);
  rsn = recv;
  ssn = send;
}

void Client::closeSendQueue() {
  // cancel() first: it tells a parked sender from a parked receiver by the send state, which
  // close() overwrites, so the other order would complete a sender as if it were a receiver.
  sendChan.cancel();
  sendChan.close();
}

Client::Step Client::stepRsn() {
  std::lock_guard g(lock);
  const int16_t before = rsn;
  rsn = raised(rsn);
  return Step{before, ssn, rsn};
}

Client::Step Client::stepSsn() {
  std::lock_guard g(lock);
  const int16_t before = ssn;
  ssn = raised(ssn);
  return Step{before, ssn, rsn};
}

void Client::restoreRsn(int16_t before) {
  std::lock_guard g(lock);
  rsn = before;
}

void Client::restoreSsn(int16_t before) {
  std::lock_guard g(lock);
  ssn = before;
}

}  // namespace relay::service
