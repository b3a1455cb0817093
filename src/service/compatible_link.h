// The link of the compatible profile: every octet as masters tuned to this station have always
// seen it. The station numbers its frames from the master's sequence numbers (receive counter
// `rsn` from the master's N(S), send counter `ssn` from its N(R), stepped as each frame is
// built), answers STARTDT act and TESTFR act, and acknowledges with an S-frame every request that
// no service answers. It keeps no data transfer state, window or timer and sends no spontaneous
// data; requests are served on the reader, one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

#include "iec104/frames.h"
#include "models/control_confirm.h"
#include "models/device_float_value_item.h"
#include "service/answer.h"
#include "service/link.h"

namespace relay::service {

class CompatibleLink : public Link {
 public:
  CompatibleLink(Client& session, Station& station) : session_(session), station_(station) {}

  asio::awaitable<Error> received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) override;
  std::pair<int, int> numbers() const override;
  void run(const std::shared_ptr<Client>&) override {}
  void stop() override {}
  void offer(std::shared_ptr<const std::vector<Event>>) override {}
  Duration idleLimit(Duration contextTimeout) const override { return contextTimeout; }
  LinkStatus status() const override {
    LinkStatus s;
    s.started = started_;
    return s;
  }

  asio::awaitable<void> confirm(const Request& req, bool negative) override;
  asio::awaitable<void> terminate(const Request& req) override;
  asio::awaitable<void> refuse(const Request& req, iec104::Cot cause) override;
  asio::awaitable<void> send(const Request& req, iec104::TypeId type, iec104::Cot cause,
                             std::span<const models::DeviceFloatValueItem> values) override;
  // Single points, normalised values and integrated totals keep the platform's value as their
  // frames write it (the integer part as the SIQ octet or the 16-bit field, the counter as a
  // float); the other types carry the standard element.
  double element(iec104::TypeId type, double value, double scale, bool& fits) const override;

  // Receive and send counters, each 0..32767: N(R) and N(S) of the next frame sent.
  struct Counters {
    int16_t rsn = 0;
    int16_t ssn = 0;
  };
  Counters counters();
  // Sets both counters, as from a received I-frame's N(S) and N(R).
  void setCounters(int16_t recv, int16_t send);

  // The frame builders. Each steps its counter (none for U-frames; the first frame of an answer
  // steps rsn, every further one ssn), builds one frame, logs it at info level and queues it,
  // suspending while the queue is full. A frame that cannot be built (a value or address out of
  // range, or more objects than one frame holds: 60 single points, 40 normalised values, 48
  // integrated totals, 240 time octets) is not sent: the counter is put back to what it was, the
  // failure is logged where the frame type defines a message, and the builder returns. Arguments
  // are read before the builder first suspends; co_await the builder at once. The answers carry
  // the originator address of the request being answered (`originator`).
  asio::awaitable<void> sendUFrame(iec104::UCode cmd);
  asio::awaitable<void> sendSFrame();
  asio::awaitable<void> sendTotalCallConfirm(uint16_t rtuPort, uint8_t originator = 0);
  // The data of an interrogation: `cause` 20 (station) or 21-36 (group 1-16).
  asio::awaitable<void> sendSinglePointYX(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                          iec104::Cot cause = iec104::Cot::Interrogated, uint8_t originator = 0);
  asio::awaitable<void> sendtNormalizeYC(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                         iec104::Cot cause = iec104::Cot::Interrogated, uint8_t originator = 0);
  asio::awaitable<void> sendTotalCallEnd(uint16_t rtuPort, uint8_t originator = 0);
  asio::awaitable<void> sendElectricityTotalCallConfirm(uint16_t rtuPort, uint8_t originator = 0);
  // `valueList` sorted by PointNo: the frame carries only the first item's address.
  // `cause` 37 (general counter request) or 38-41 (counter group 1-4).
  asio::awaitable<void> sendElectricityCumu(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                            iec104::Cot cause = iec104::Cot::CounterInterrogated,
                                            uint8_t originator = 0);
  asio::awaitable<void> sendElectricityTotalCallEnd(uint16_t rtuPort, uint8_t originator = 0);
  asio::awaitable<void> sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte, uint8_t originator = 0);
  asio::awaitable<void> sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);
  asio::awaitable<void> sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);
  // Objects of a standard type (iec104::encodeMeasured).
  asio::awaitable<void> sendMeasured(uint16_t rtuPort, iec104::TypeId type, iec104::Cot cause,
                                     std::span<const iec104::Measured> items, uint8_t originator = 0);

 private:
  enum class Step { None, Rsn, Ssn };
  // The one step behind every frame: step the counter, encode with both counters as they stand
  // after it, put the counter back and log the failure if the frame cannot be built, otherwise
  // log and queue it.
  asio::awaitable<void> build(Step step, Answer answer);
  // The N(S) to number the answer to an I-frame from, given the master's N(R).
  int16_t nextSendNumber(int16_t masterRecv);
  // Records the N(S) of an I-frame about to be queued.
  void noteSent(const iec104::Frame& frame);

  Client& session_;
  Station& station_;
  // A frame of the answer to the request being served has stepped rsn: every further frame
  // steps ssn (an answer per common address to the global address is still one answer).
  bool answerBegun_ = false;
  bool serving_ = false;  // a received request is being served
  // Guards rsn, ssn, sentCount_ and ackedFloor_.
  mutable std::mutex lock;
  int16_t rsn = 0;
  int16_t ssn = 0;
  // Own send count: N(S) of the next I-frame; and the master's N(R) last seen.
  int16_t sentCount_ = 0;
  int16_t ackedFloor_ = 0;
  bool started_ = false;  // a STARTDT act was answered (on the session's strand)
};

}  // namespace relay::service
