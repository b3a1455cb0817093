// The session record of one master connection: its sequence counters and its outgoing queue,
// and the frame builders that number frames from the counters and queue them.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "models/control_confirm.h"
#include "models/device_float_value_item.h"
#include "service/apdu.h"

namespace relay::service {

// One complete frame, start octet first.
using Frame = std::vector<uint8_t>;
// The one-frame queue between the frame builders (reading coroutine) and the writing coroutine.
// The writer ends it with Client::closeSendQueue when it stops, so that a builder never waits
// for a writer that is gone.
using SendChannel = asio::experimental::channel<void(asio::error_code, Frame)>;

class Client {
 public:
  // A session with both counters at 0 and an empty queue bound to `ex`.
  explicit Client(const asio::any_io_executor& ex);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The master's network address, for the I/O failure logs.
  std::string address;

  // Guards every change of rsn and ssn.
  std::mutex lock;
  // Receive sequence counter, 0..32767: N(R) of the frames this session sends.
  int16_t rsn = 0;
  // Send sequence counter, 0..32767: N(S) of the next I-frame this session sends.
  int16_t ssn = 0;

  // Capacity 1: a builder suspends (never blocks its thread) while a frame is still waiting.
  SendChannel sendChan;

  // +1 under the lock, 32767 wrapping to 0.
  void incrRsn();
  void incrSsn();
  // -1 under the lock, stopping at 0.
  void decrRsn();
  void decrSsn();
  // Sets both counters under the lock, as from a received I-frame's N(S) and N(R).
  void setCounters(int16_t recv, int16_t send);

  // Ends the send queue: a builder waiting on it resumes at once and later frames are dropped.
  // (Closing the channel alone would wake only receivers; a parked sender needs the cancel.)
  void closeSendQueue();

  // Frame builders. Each steps its counter (none for U-frames), builds one frame, logs it at
  // info level and queues it, suspending while the queue is full. A frame that cannot be built
  // (a value or address out of range, or more objects than one frame holds: 60 single points,
  // 40 normalised values, 48 integrated totals, 240 time octets) is not sent: the counter is put
  // back to what it was, the failure is logged where the frame type defines a message, and the
  // builder returns. A frame for a closed queue is dropped. Only the session's reading coroutine
  // calls builders, one at a time.
  // Arguments are read before the builder first suspends; co_await the builder at once.
  asio::awaitable<void> sendUFrame(UCode cmd);
  asio::awaitable<void> sendSFrame();
  asio::awaitable<void> sendTotalCallConfirm(uint16_t rtuPort);
  asio::awaitable<void> sendSinglePointYX(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList);
  asio::awaitable<void> sendtNormalizeYC(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList);
  asio::awaitable<void> sendTotalCallEnd(uint16_t rtuPort);
  asio::awaitable<void> sendElectricityTotalCallConfirm(uint16_t rtuPort);
  // `valueList` sorted by PointNo: the frame carries only the first item's address.
  asio::awaitable<void> sendElectricityCumu(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList);
  asio::awaitable<void> sendElectricityTotalCallEnd(uint16_t rtuPort);
  asio::awaitable<void> sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte);
  asio::awaitable<void> sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);
  asio::awaitable<void> sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);

 private:
  // Both counters as they stand after a step, and the stepped counter's value before it.
  struct Step {
    int16_t before;
    int16_t ssn;
    int16_t rsn;
  };
  Step stepRsn();
  Step stepSsn();
  // Puts a counter back after a step whose frame was not built. Unlike decr this also undoes
  // the wrap from 32767 to 0.
  void restoreRsn(int16_t before);
  void restoreSsn(int16_t before);
  asio::awaitable<void> queue(Frame frame);
};

}  // namespace relay::service
