/*
 * Answers the master's frames on one IEC 60870-5-104 session and sends this side's data within the
 * link's window. Received frames go through the link layer, which keeps the sequence numbers;
 * I-frames then queue for a worker that lets the station serve them one by one. Answers, events
 * and periodic data all meet in one numbering turn, which gives a frame its N(S) and queues it
 * before the next sender may number. The coroutines wait on a shared notifier or on the timer and
 * recheck the link state when woken, so a state change that could let a sender go on has to be
 * notified.
 */
#include "service/standard_link.h"

#include <algorithm>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "service/client.h"
#include "service/station.h"

namespace relay::service {

namespace {
// With this token a cancelled timer wait returns its error code as a value. With plain
// use_awaitable, moving or cancelling the deadline would throw inside runTimers and end it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using iec104::Cot;
using iec104::TypeId;

// These two commands are answered from the request's ASDU with the qualifier echoed, others from
// the object they carried; confirm() and terminate() must choose alike.
bool interrogation(const Request& req) { return req.type == +TypeId::C_IC_NA_1 || req.type == +TypeId::C_CI_NA_1; }
}  // namespace

// With a group given, the session must already be owned by a shared_ptr, since shared_from_this()
// throws otherwise.
StandardLink::StandardLink(const LinkSettings& settings, Client& session, Station& station,
                           std::shared_ptr<RedundancyGroup> group)
    : grouped_(group != nullptr),
      settings_(settings),
      session_(session),
      station_(station),
      layer_(settings),
      changed_(session.executor()),
      timer_(session.executor(), asio::steady_timer::time_point::max()),
      countsDue_(asio::steady_timer::clock_type::now() + settings.countsEvery),
      events_(settings),
      periodic_(session.executor(), settings.reporting) {
  // Joined before the session reads its first frame, so that its first STARTDT finds it a member.
  if (group) events_.joinGroup(std::move(group), session.shared_from_this(), *this);
}

void StandardLink::run(const std::shared_ptr<Client>& self) {
  asio::co_spawn(session_.executor(), runTimers(self), asio::detached);
  asio::co_spawn(session_.executor(), periodic_.runCyclic(self, *this, station_.parts()), asio::detached);
  asio::co_spawn(session_.executor(), periodic_.runBackground(self, *this, station_.parts()), asio::detached);
}

// The flag is set before anything is woken, so that runTimers and the waiting senders find over()
// true when they resume and leave instead of waiting again.
void StandardLink::stop() {
  stopped_ = true;
  timer_.cancel();
  changed_.notify();
  periodic_.stop();
  events_.ended();
}

bool StandardLink::routine(std::span<const uint8_t> body) const {
  return std::holds_alternative<iec104::SFrame>(ControlField(body));
}

bool StandardLink::over() const { return stopped_ || session_.closing(); }

// Only the first event's type decides for a grouped connection, so a batch passes or is dropped
// whole. The empty test has to come before front().
void StandardLink::offer(std::shared_ptr<const std::vector<Event>> events) {
  // A connection of a group is sent the group's changes; only its end of initialisation is its own.
  if (grouped_ && (events->empty() || events->front().type != iec104::TypeId::M_EI_NA_1)) return;
  events_.offer(session_.shared_from_this(), *this, std::move(events));
}

// An idle link sends its test frame after t3 and may wait t1 for the answer. With t1 = 15 s, t3 =
// 20 s and a context timeout of 30 s the limit is 35 s; 30 s would cut off a test still in
// progress.
Link::Duration StandardLink::idleLimit(Duration contextTimeout) const {
  return std::max(contextTimeout, settings_.t1 + settings_.t3);
}

LinkStatus StandardLink::status() const {
  LinkStatus s;
  s.started = dataTransferStarted();
  s.windows = true;
  s.unacknowledgedSent = static_cast<int>(layer_.unacknowledged());
  s.k = settings_.k;
  s.unacknowledgedReceived = layer_.unacknowledgedReceived();
  s.w = settings_.w;
  s.eventsQueued = events_.queued();
  s.eventsDropped = events_.dropped();
  return s;
}

std::string StandardLink::redundancyGroup() const { return events_.groupName(); }

asio::awaitable<bool> StandardLink::waitDataTransferStarted() {
  while (!over() && !dataTransferStarted()) co_await changed_.wait();
  co_return !over();
}

// Only an earlier deadline touches the timer. Armed for second 20, a new deadline at 15 moves it;
// one at 25 leaves it, and runTimers wakes at 20, finds nothing due and arms 25.
void StandardLink::changed() {
  changed_.notify();
  // An earlier deadline cancels the timers' wait, which then waits for it.
  if (const auto at = nextDeadline(); at < armed_) {
    armed_ = at;
    timer_.expires_at(at);
  }
}

asio::steady_timer::time_point StandardLink::nextDeadline() const {
  return std::min(layer_.nextDeadline(), countsDue_);
}

asio::awaitable<Error> StandardLink::received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) {
  const auto now = LinkLayer::Clock::now();
  const iec104::CtrValue ctr = ControlField(body);
  Error err;
  // Taken before the layer sees the N(R), with no co_await until acknowledged() compares: a frame
  // sent in between would distort the difference.
  const std::size_t unackedBefore = layer_.unacknowledged();
  if (const auto* i = std::get_if<iec104::IFrame>(&ctr)) {
    err = layer_.receivedI(static_cast<uint16_t>(i->Send), static_cast<uint16_t>(i->Recv), now);
    acknowledged(unackedBefore);
    if (!err) {
      changed();
      // An N(R) arrives in I-frames as well as S-frames, so either may acknowledge the last frame
      // a pending stop waits for.
      co_await confirmStopWhenDue();
      if (layer_.ackDue()) co_await sendSFrame();
      // Served by the worker, so that the reader goes on reading (U- and S-frames answered, every
      // N(R) taken) while a request waits for the platform or for the window.
      if (!requests_) requests_ = std::make_unique<std::deque<Request>>();
      requests_->push_back(MakeRequest(std::move(apdu), body));
      // The layer needs the backlog to withhold acknowledgement of requests beyond w;
      // serveRequests lowers it again as it takes each one.
      layer_.setWaiting(static_cast<int>(requests_->size()));
      if (!serving_) {
        // Set before the spawn, so that a further request arriving before the worker has run does
        // not start a second one, which could answer out of order.
        serving_ = true;
        asio::co_spawn(session_.executor(), serveRequests(session_.shared_from_this()), asio::detached);
      }
    }
  } else if (const auto* s = std::get_if<iec104::SFrame>(&ctr)) {
    logger::Debugf("接收到S帧");
    err = layer_.receivedS(static_cast<uint16_t>(s->Recv), now);
    acknowledged(unackedBefore);
    if (!err) {
      changed();
      co_await confirmStopWhenDue();
      if (apdu) session_.handOver(std::move(*apdu));
    }
  } else if (const auto* u = std::get_if<iec104::UFrame>(&ctr)) {
    logger::Debugf("接收到U帧");
    layer_.receivedU(now);
    const bool quiet = session_.QuietFrame();
    if (u->cmd == iec104::startDtAct) {
      if (!quiet) logger::Infof("U帧为启动激活帧，发送启动确认帧");
      // Started only once the confirmation is queued: no I-frame may overtake it.
      co_await sendUFrame(iec104::startDtCon);
      // From here the layer may let I-frames go; the kick below offers events held until now, and
      // changed() at the end wakes senders already waiting for the start.
      layer_.startRequested();
      events_.started();
      events_.kick(session_.shared_from_this(), *this);
    } else if (u->cmd == iec104::stopDtAct) {
      if (!quiet) logger::Infof("U帧为停止激活帧，全部I帧确认后发送停止确认帧");
      layer_.stopRequested();
      events_.stopping();
      // With nothing outstanding the stop is confirmed at once; otherwise a later I- or S-frame
      // that acknowledges the rest brings it about.
      co_await confirmStopWhenDue();
    } else if (u->cmd == iec104::testFrAct) {
      if (!quiet) logger::Infof("U帧为测试激活帧,发送测确认帧");
      co_await sendUFrame(iec104::testFrCon);
    } else if (u->cmd == iec104::testFrCon) {
      if (!quiet) logger::Infof("收到测试确认帧");
      layer_.testConfirmed();
    }
    changed();
  }
  if (err) logger::Errorf("链路层错误: 地址=%s, %v", session_.peer(), err);
  co_return err;
}

// Turns the drop in unacknowledged frames into a running total. From 5 down to 2 gives n = 3, and
// a total of 10 becomes 13: the frames with places 0 to 12, as numbered() handed them to builders,
// are acknowledged.
void StandardLink::acknowledged(std::size_t unackedBefore) {
  const std::size_t n = unackedBefore - layer_.unacknowledged();
  if (n == 0) return;
  framesAcked_ += n;
  framesAckedTotal_ += n;
  events_.framesAcknowledged(framesAckedTotal_);
}

asio::awaitable<void> StandardLink::confirmStopWhenDue() {
  if (!layer_.stopConDue()) co_return;
  // The layer and the events are stopped before the co_await, so that whatever runs while the
  // confirmation is being queued already sees the stop.
  layer_.stopConfirmed();
  events_.stopped();
  logger::Infof("全部I帧已确认，发送停止确认帧");
  co_await sendUFrame(iec104::stopDtCon);
}

asio::awaitable<void> StandardLink::serveRequests(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (!over() && requests_ && !requests_->empty()) {
    Request req = std::move(requests_->front());
    requests_->pop_front();
    layer_.setWaiting(static_cast<int>(requests_->size()));
    // The request has been moved out and the empty deque freed before the wait below, during which
    // received() may add requests and make a new deque.
    if (requests_->empty()) requests_.reset();
    Station::Outcome out = co_await station_.serve(std::move(req), *this);
    if (out.unanswered) session_.handOverIFrame(std::move(*out.unanswered));
    if (out.err) {
      // serving_ stays true on this path, which is what keeps received() from spawning another
      // worker while the session ends.
      if (!session_.cancelled()) co_await session_.endAfterQueued(out.err);
      co_return;  // the session ends: the worker is not started again
    }
  }
  // No co_await lies between the loop's last test and this line, so a request is either seen by
  // that test or finds the worker stopped and starts it.
  serving_ = false;
}

asio::awaitable<void> StandardLink::runTimers(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (!over()) {
    armed_ = nextDeadline();
    timer_.expires_at(armed_);
    // The wait's result is ignored: it may end because the deadline moved, so the clock and the
    // layer decide below what is due.
    co_await timer_.async_wait(kTuple);
    if (over()) co_return;
    const auto now = LinkLayer::Clock::now();
    if (now >= countsDue_) {
      reportCounts();
      // Counted from now, not from the missed deadline, so a late wake-up gives one line and not a
      // series to catch up.
      countsDue_ = now + settings_.countsEvery;
    }
    switch (layer_.due(now)) {
      case LinkLayer::Due::T1:
        logger::Errorf("链路层错误: 地址=%s, %s", session_.peer(), layer_.t1Text(now));
        session_.close();
        co_return;
      case LinkLayer::Due::T2: co_await sendSFrame(true); break;
      case LinkLayer::Due::T3:
        logger::Infof("链路空闲超过t3，发送测试激活帧");
        layer_.sentTest(now);
        co_await sendUFrame(iec104::testFrAct);
        break;
      case LinkLayer::Due::Nothing: break;
    }
  }
}

void StandardLink::reportCounts() {
  const EventSender::Counts events = events_.takeCounts();
  if (framesSent_ == 0 && framesAcked_ == 0 && events.dropped == 0) return;
  logger::Infof("会话统计: 地址=%s,发送帧=%d,发送事件=%d,确认帧=%d,打包事件=%d,丢弃事件=%d", session_.peer(),
                framesSent_, events.sent, framesAcked_, events.packed, events.dropped);
  // Only the per-period counts restart; the totals must run on, because builders and
  // framesAcknowledged() identify frames by them.
  framesSent_ = 0;
  framesAcked_ = 0;
}

asio::awaitable<void> StandardLink::emit(const FrameTexts& texts, iec104::Frame frame) {
  // log.frames off: not even the level check or the hex of the octets.
  if (logger::FrameLines()) {
    if (texts.routine) {
      logger::Debugf(texts.sent, frame);
    } else {
      logger::Infof(texts.sent, frame);
    }
  }
  co_await session_.queue(std::move(frame));
}

// U-frames carry no sequence number and skip the numbering turn, so they are answered even when
// the window is shut.
asio::awaitable<void> StandardLink::sendUFrame(iec104::UCode cmd) {
  // The answer to a U-frame of a storm goes unlogged like the frame it answers.
  if (session_.QuietFrame()) co_return co_await session_.queue(iec104::encodeUFrame(cmd));
  co_await emit({"发送启动U帧: [% X]"}, iec104::encodeUFrame(cmd));
}

asio::awaitable<void> StandardLink::sendSFrame(bool all) {
  // The t2 timer acknowledges everything received; otherwise receiveNumber() leaves out what is
  // being withheld.
  const uint16_t nr = all ? layer_.receivedAll() : layer_.receiveNumber();
  layer_.sentS(nr);
  changed();
  co_await emit({"发送启动S帧: [% X]"}, iec104::encodeSFrame(static_cast<int16_t>(nr)));
}

// Finds two candidates in one pass: the best by priority and arrival, and the most passed over
// among those at the limit, who wins if there is one. A Background waiter passed over 4 times goes
// before a fresh Request; at 3 it still waits.
StandardLink::TurnWaiter* StandardLink::nextInTurn() const {
  TurnWaiter* next = nullptr;
  TurnWaiter* starved = nullptr;
  for (TurnWaiter* w : turnWaiters_) {
    if (!next || w->priority < next->priority || (w->priority == next->priority && w->order < next->order)) next = w;
    if (w->passedOver >= kMostPassedOver &&
        (!starved || w->passedOver > starved->passedOver ||
         (w->passedOver == starved->passedOver &&
          (w->priority < starved->priority || (w->priority == starved->priority && w->order < starved->order))))) {
      starved = w;
    }
  }
  return starved ? starved : next;
}

asio::awaitable<void> StandardLink::sendI(Answer answer, Priority priority) {
  return numbered(priority, std::move(answer), nullptr);
}

// Keeps only the address of `build`, which is called once the turn comes, so the Builder must live
// until the returned awaitable has finished.
asio::awaitable<void> StandardLink::sendBuilt(const Builder& build, Priority priority) {
  return numbered(priority, std::nullopt, &build);
}

asio::awaitable<void> StandardLink::numbered(Priority priority, std::optional<Answer> answer, const Builder* build) {
  if (over()) co_return;
  // The turn is decided when it can be used (free, and the window open), among every frame that
  // waits for it then: a sender that comes back with its next frame while others wait joins them.
  TurnWaiter me{priority, turnOrder_++};
  // The list points into this coroutine's own frame, so the entry must be erased before any
  // return.
  turnWaiters_.push_back(&me);
  while (!over() && (numbering_ || !layer_.canSendI() || nextInTurn() != &me)) co_await changed_.wait();
  std::erase(turnWaiters_, &me);
  if (over()) {
    // Passes the end on, so that other waiting senders wake and leave too.
    changed_.notify();
    co_return;
  }
  numbering_ = true;
  // The turn counts against those left waiting even if it then yields no frame.
  for (TurnWaiter* w : turnWaiters_) ++w->passedOver;
  if (build) answer = (*build)(framesSentTotal_);
  std::optional<iec104::Frame> built;
  if (answer) {
    iec104::Encoded f =
        answer->encode(static_cast<int16_t>(layer_.sendNumber()), static_cast<int16_t>(layer_.receiveNumber()));
    if (f) {
      // Recorded only after encoding succeeded: a failed frame uses up no N(S) and leaves no gap
      // in the sequence.
      layer_.sentI(LinkLayer::Clock::now());
      ++framesSent_;
      ++framesSentTotal_;
      changed();
      built = std::move(*f);
    } else {
      LogEncodeFailure(answer->texts, f.error());
    }
  }
  // Queued before the turn is free again, so that frames go out in the order of their N(S).
  if (built) co_await emit(answer->texts, std::move(*built));
  // Reached also when nothing was built or encoding failed; otherwise the remaining senders would
  // wait until the session ends.
  numbering_ = false;
  changed_.notify();
}

asio::awaitable<void> StandardLink::confirm(const Request& req, bool negative) {
  if (interrogation(req)) co_return co_await sendI(QualifierEchoAnswer(req.asdu, Cot::ActivationCon, negative));
  co_await sendI(ConfirmationAnswer(req, negative));
}

asio::awaitable<void> StandardLink::terminate(const Request& req) {
  // A command's termination echoes its object as the confirmation did.
  if (!interrogation(req)) co_return co_await sendI(MirrorAnswer(req.echo, Cot::ActivationTerm, false));
  co_await sendI(QualifierEchoAnswer(req.asdu, Cot::ActivationTerm, false));
}

asio::awaitable<void> StandardLink::refuse(const Request& req, Cot cause) {
  co_await sendI(MirrorAnswer(req.echo, cause, true));
}

asio::awaitable<void> StandardLink::send(const Request& req, TypeId type, Cot cause,
                                         std::span<const models::DeviceFloatValueItem> values) {
  // Every object at its own address, in frames of what one holds.
  const std::size_t most = iec104::MaxMeasured(type);
  // If a frame holds 60, 150 values go as 60, 60 and 30; no values send nothing. Each chunk takes
  // a turn of its own, so other frames may go between them.
  for (std::size_t at = 0; at < values.size(); at += most) {
    auto chunk = values.subspan(at, std::min(most, values.size() - at));
    co_await sendI(
        MeasuredAnswer(req.common, type, cause, MeasuredItems(chunk, iec104::kQualityNotTopical), req.originator));
  }
}

double StandardLink::element(TypeId type, double value, double scale, bool& fits) const {
  return ElementValue(type, value, scale, fits);
}

}  // namespace relay::service
