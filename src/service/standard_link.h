// The link of the standard profile: the link layer of IEC 60870-5-104 (STARTDT/STOPDT, the k and
// w windows, t1-t3) over the session, with the requests served by a worker of their own so that
// the reader always reads (U- and S-frames and every N(R) are acted on at once, whatever the
// services are doing), the answers worded as the standard has them (qualifiers echoed, every
// object at its own address, NT for values that are not topical) and spontaneous data sent as the
// window allows.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>

#include "service/answer.h"
#include "service/event_sender.h"
#include "service/link.h"
#include "service/link_layer.h"
#include "service/notifier.h"
#include "service/periodic.h"

namespace relay::service {

class StandardLink : public Link {
 public:
  // A connection of a redundancy group (`group` set) sends the group's events instead of its own.
  StandardLink(const LinkSettings& settings, Client& session, Station& station,
               std::shared_ptr<RedundancyGroup> group = {});

  asio::awaitable<Error> received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) override;
  std::pair<int, int> numbers() const override { return {layer_.receiveNumber(), layer_.sendNumber()}; }
  void run(const std::shared_ptr<Client>& self) override;
  void stop() override;
  void offer(std::shared_ptr<const std::vector<Event>> events) override;
  // The link's own timers watch a standard master: the deadline only backs them up, and must
  // not close a session that t3's test frames keep alive.
  Duration idleLimit(Duration contextTimeout) const override;
  bool routine(std::span<const uint8_t> body) const override;
  LinkStatus status() const override;
  std::string redundancyGroup() const override;

  asio::awaitable<void> confirm(const Request& req, bool negative) override;
  asio::awaitable<void> terminate(const Request& req) override;
  asio::awaitable<void> refuse(const Request& req, iec104::Cot cause) override;
  asio::awaitable<void> send(const Request& req, iec104::TypeId type, iec104::Cot cause,
                             std::span<const models::DeviceFloatValueItem> values) override;
  double element(iec104::TypeId type, double value, double scale, bool& fits) const override;
  std::size_t dropTimeTagged(uint16_t common) override { return events_.dropTimeTagged(common); }

  // Data transfer is started: STARTDT con sent, no STOPDT act since.
  bool dataTransferStarted() const { return layer_.started() && !layer_.stopping(); }
  // Resumes once data transfer is started (true) or the session ends (false), without polling.
  asio::awaitable<bool> waitDataTransferStarted();
  // Who a frame is for, in the order frames that wait for the numbering turn get it: the
  // answers to the master's requests (confirmations, terminations, refusals and the data they
  // carry), spontaneous data (the end of initialisation included), cyclic data, background scan.
  enum class Priority : uint8_t { Request, Spontaneous, Cyclic, Background };
  // A waiting frame that has been passed over this often goes next, whatever its priority, so
  // that no kind of data starves while the master's window is the bottleneck.
  static constexpr int kMostPassedOver = 4;

  // Numbers, logs and queues one I-frame: waits, before it numbers its frame, until data
  // transfer is started, no stop is pending and fewer than k frames are unacknowledged; frames
  // are numbered one at a time, so that they go out in the order of their N(S) whoever builds
  // them. When several wait for the turn, the one of the highest priority (of those of one
  // priority, the first that came) gets it next, unless one has been passed over
  // kMostPassedOver times: then the one passed over most (of those, by priority). Returns without sending once the
  // session ends.
  asio::awaitable<void> sendI(Answer answer, Priority priority = Priority::Request);
  // sendI for a frame made only once it has the turn: `build` gets the frame's place in the
  // session's I-frames (0 for the first sent; see framesAcknowledged) and gives the answer, or
  // nothing when there is nothing to send any more. What waits for the window stays where it is
  // (a redundancy group's queue) until the frame can go.
  using Builder = std::function<std::optional<Answer>(uint64_t frame)>;
  asio::awaitable<void> sendBuilt(const Builder& build, Priority priority);

 private:
  // sendI and sendBuilt: the frame is `answer`, or what `build` gives once the turn is held.
  asio::awaitable<void> numbered(Priority priority, std::optional<Answer> answer, const Builder* build);
  asio::awaitable<void> sendUFrame(iec104::UCode cmd);
  // An S-frame acknowledging what may be acknowledged now, or everything received (`all`).
  asio::awaitable<void> sendSFrame(bool all = false);
  // Logs and queues a built frame.
  asio::awaitable<void> emit(const FrameTexts& texts, iec104::Frame frame);
  // Serves the waiting requests in order, then ends: started by the first request that finds it
  // stopped, so that an idle session carries no worker.
  asio::awaitable<void> serveRequests(std::shared_ptr<Client> self);
  // The link layer's timers, and once per countsEvery a line with what the session sent, had
  // acknowledged, packed and dropped (none for a quiet period).
  asio::awaitable<void> runTimers(std::shared_ptr<Client> self);
  void reportCounts();
  // The master's N(R) acknowledged what was unacknowledged beyond layer_.unacknowledged().
  void acknowledged(std::size_t unackedBefore);
  // When the timers' loop must wake next.
  asio::steady_timer::time_point nextDeadline() const;
  // STOPDT con once a pending stop has every sent I-frame acknowledged.
  asio::awaitable<void> confirmStopWhenDue();
  // The link state changed: wake the senders and re-arm the timers.
  void changed();
  bool over() const;

  const bool grouped_;  // a connection of a redundancy group
  LinkSettings settings_;
  Client& session_;
  Station& station_;
  LinkLayer layer_;
  Notifier changed_;        // link state changed (window, start, stop, session end)
  bool numbering_ = false;  // a sender holds the numbering turn
  struct TurnWaiter {
    Priority priority;
    uint64_t order;  // when it came
    int passedOver = 0;
  };
  // Senders waiting for the numbering turn (one per coroutine that sends: a handful).
  std::vector<TurnWaiter*> turnWaiters_;
  uint64_t turnOrder_ = 0;
  // The waiter that gets the turn next (see sendI); the list must not be empty.
  TurnWaiter* nextInTurn() const;
  // Requests taken off the reader, in order, for the worker; made by the first of a burst. Not
  // bounded here: the link withholds the acknowledgement of those beyond w, so a master's own k
  // bounds them.
  std::unique_ptr<std::deque<Request>> requests_;
  bool serving_ = false;  // the worker runs
  bool stopped_ = false;
  asio::steady_timer timer_;
  // When the timers' wait ends. Moved only to an earlier deadline: a wait that ends before the
  // first deadline (which most changes move later) just waits again, which costs less than
  // re-arming the timer on every frame.
  asio::steady_timer::time_point armed_ = asio::steady_timer::time_point::max();
  asio::steady_timer::time_point countsDue_;
  uint64_t framesSent_ = 0;   // I-frames sent since the last counts line
  uint64_t framesAcked_ = 0;  // of them acknowledged
  // I-frames sent and acknowledged over the session's life.
  uint64_t framesSentTotal_ = 0;
  uint64_t framesAckedTotal_ = 0;
  EventSender events_;
  PeriodicSender periodic_;
};

}  // namespace relay::service
