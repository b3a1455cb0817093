// The link of the standard profile: the link layer of IEC 60870-5-104 (STARTDT/STOPDT, the k and
// w windows, t1-t3) over the session, with the requests served by a worker of their own so that
// the reader always reads (U- and S-frames and every N(R) are acted on at once, whatever the
// services are doing), the answers worded as the standard has them (qualifiers echoed, every
// object at its own address, NT for values that are not topical) and spontaneous data sent as the
// window allows.
#pragma once

#include <deque>
#include <memory>

#include <asio/steady_timer.hpp>

#include "service/answer.h"
#include "service/event_sender.h"
#include "service/link.h"
#include "service/link_layer.h"
#include "service/notifier.h"

namespace relay::service {

class StandardLink : public Link {
 public:
  StandardLink(const LinkSettings& settings, Client& session, Station& station);

  asio::awaitable<Error> received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) override;
  std::pair<int, int> numbers() const override { return {layer_.receiveNumber(), layer_.sendNumber()}; }
  void run(const std::shared_ptr<Client>& self) override;
  void stop() override;
  void offer(std::shared_ptr<const std::vector<Event>> events) override;
  // The link's own timers watch a standard master: the deadline only backs them up, and must
  // not close a session that t3's test frames keep alive.
  Duration idleLimit(Duration contextTimeout) const override;
  LinkStatus status() const override;

  asio::awaitable<void> confirm(const Request& req, bool negative) override;
  asio::awaitable<void> terminate(const Request& req) override;
  asio::awaitable<void> refuse(const Request& req, iec104::Cot cause) override;
  asio::awaitable<void> send(const Request& req, iec104::TypeId type, iec104::Cot cause,
                             std::span<const models::DeviceFloatValueItem> values) override;
  double element(iec104::TypeId type, double value, double scale, bool& fits) const override;

  // Data transfer is started: STARTDT con sent, no STOPDT act since.
  bool dataTransferStarted() const { return layer_.started() && !layer_.stopping(); }
  // Resumes once data transfer is started (true) or the session ends (false), without polling.
  asio::awaitable<bool> waitDataTransferStarted();
  // Numbers, logs and queues one I-frame: waits, before it numbers its frame, until data
  // transfer is started, no stop is pending and fewer than k frames are unacknowledged; frames
  // are numbered one at a time in the order their senders came, so that they go out in the order
  // of their N(S) whoever builds them. Returns without sending once the session ends.
  asio::awaitable<void> sendI(Answer answer);

 private:
  asio::awaitable<void> sendUFrame(iec104::UCode cmd);
  // An S-frame acknowledging what may be acknowledged now, or everything received (`all`).
  asio::awaitable<void> sendSFrame(bool all = false);
  // Logs and queues a built frame.
  asio::awaitable<void> emit(const FrameTexts& texts, iec104::Frame frame);
  asio::awaitable<void> serveRequests(std::shared_ptr<Client> self);
  asio::awaitable<void> runTimers(std::shared_ptr<Client> self);
  // STOPDT con once a pending stop has every sent I-frame acknowledged.
  asio::awaitable<void> confirmStopWhenDue();
  // The link state changed: wake the senders and re-arm the timers.
  void changed();
  bool over() const;

  LinkSettings settings_;
  Client& session_;
  Station& station_;
  LinkLayer layer_;
  Notifier changed_;        // link state changed (window, start, stop, session end)
  Notifier numberingFree_;  // the I-frame numbering turn is free
  bool numbering_ = false;  // a sender holds the numbering turn
  // Requests taken off the reader, in order, for the worker. Not bounded here: the link withholds
  // the acknowledgement of those beyond w, so a master's own k bounds them.
  std::deque<Request> requests_;
  Notifier requestArrived_;
  bool stopped_ = false;
  asio::steady_timer timer_;
  EventSender events_;
};

}  // namespace relay::service
