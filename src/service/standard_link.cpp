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
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using iec104::Cot;
using iec104::TypeId;

bool interrogation(const Request& req) { return req.type == +TypeId::C_IC_NA_1 || req.type == +TypeId::C_CI_NA_1; }
}  // namespace

StandardLink::StandardLink(const LinkSettings& settings, Client& session, Station& station)
    : settings_(settings),
      session_(session),
      station_(station),
      layer_(settings),
      changed_(session.executor()),
      numberingFree_(session.executor()),
      requestArrived_(session.executor()),
      timer_(session.executor(), asio::steady_timer::time_point::max()),
      events_(session.executor(), settings) {}

void StandardLink::run(const std::shared_ptr<Client>& self) {
  asio::co_spawn(session_.executor(), serveRequests(self), asio::detached);
  asio::co_spawn(session_.executor(), runTimers(self), asio::detached);
  asio::co_spawn(session_.executor(), events_.run(self, *this), asio::detached);
}

void StandardLink::stop() {
  stopped_ = true;
  requestArrived_.notify();
  timer_.cancel();
  changed_.notify();
  numberingFree_.notify();
  events_.stop();
}

bool StandardLink::over() const { return stopped_ || session_.closing(); }

void StandardLink::offer(std::shared_ptr<const std::vector<Event>> events) {
  events_.offer(session_.shared_from_this(), *this, std::move(events));
}

Link::Duration StandardLink::idleLimit(Duration contextTimeout) const {
  return std::max(contextTimeout, settings_.t1 + settings_.t3);
}

asio::awaitable<bool> StandardLink::waitDataTransferStarted() {
  while (!over() && !dataTransferStarted()) co_await changed_.wait();
  co_return !over();
}

void StandardLink::changed() {
  changed_.notify();
  // Re-arming cancels the timers' wait, which then waits for the new first deadline.
  timer_.expires_at(layer_.nextDeadline());
}

asio::awaitable<Error> StandardLink::received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) {
  const auto now = LinkLayer::Clock::now();
  const iec104::CtrValue ctr = ControlField(body);
  Error err;
  if (const auto* i = std::get_if<iec104::IFrame>(&ctr)) {
    err = layer_.receivedI(static_cast<uint16_t>(i->Send), static_cast<uint16_t>(i->Recv), now);
    if (!err) {
      changed();
      co_await confirmStopWhenDue();
      if (layer_.ackDue()) co_await sendSFrame();
      // Served by the worker, so that the reader goes on reading (U- and S-frames answered, every
      // N(R) taken) while a request waits for the platform or for the window.
      requests_.push_back(MakeRequest(std::move(apdu), body));
      layer_.setWaiting(static_cast<int>(requests_.size()));
      requestArrived_.notify();
    }
  } else if (const auto* s = std::get_if<iec104::SFrame>(&ctr)) {
    logger::Debugf("接收到S帧");
    err = layer_.receivedS(static_cast<uint16_t>(s->Recv), now);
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
      layer_.startRequested();
    } else if (u->cmd == iec104::stopDtAct) {
      if (!quiet) logger::Infof("U帧为停止激活帧，全部I帧确认后发送停止确认帧");
      layer_.stopRequested();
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

asio::awaitable<void> StandardLink::confirmStopWhenDue() {
  if (!layer_.stopConDue()) co_return;
  layer_.stopConfirmed();
  logger::Infof("全部I帧已确认，发送停止确认帧");
  co_await sendUFrame(iec104::stopDtCon);
}

asio::awaitable<void> StandardLink::serveRequests(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (true) {
    while (requests_.empty() && !over()) co_await requestArrived_.wait();
    if (over()) co_return;
    Request req = std::move(requests_.front());
    requests_.pop_front();
    layer_.setWaiting(static_cast<int>(requests_.size()));
    Station::Outcome out = co_await station_.serve(std::move(req), *this);
    if (out.unanswered) session_.handOverIFrame(std::move(*out.unanswered));
    if (out.err) {
      if (!session_.cancelled()) co_await session_.endAfterQueued(out.err);
      co_return;
    }
  }
}

asio::awaitable<void> StandardLink::runTimers(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (!over()) {
    timer_.expires_at(layer_.nextDeadline());
    co_await timer_.async_wait(kTuple);
    if (over()) co_return;
    const auto now = LinkLayer::Clock::now();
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

asio::awaitable<void> StandardLink::emit(const FrameTexts& texts, iec104::Frame frame) {
  // log.frames off: not even the level check or the hex of the octets.
  if (logger::FrameLines()) logger::Infof(texts.sent, frame);
  co_await session_.queue(std::move(frame));
}

asio::awaitable<void> StandardLink::sendUFrame(iec104::UCode cmd) {
  // The answer to a U-frame of a storm goes unlogged like the frame it answers.
  if (session_.QuietFrame()) co_return co_await session_.queue(iec104::encodeUFrame(cmd));
  co_await emit({"发送启动U帧: [% X]"}, iec104::encodeUFrame(cmd));
}

asio::awaitable<void> StandardLink::sendSFrame(bool all) {
  const uint16_t nr = all ? layer_.receivedAll() : layer_.receiveNumber();
  layer_.sentS(nr);
  changed();
  co_await emit({"发送启动S帧: [% X]"}, iec104::encodeSFrame(static_cast<int16_t>(nr)));
}

asio::awaitable<void> StandardLink::sendI(Answer answer) {
  while (numbering_ && !over()) co_await numberingFree_.wait();
  if (over()) co_return;
  numbering_ = true;
  while (!layer_.canSendI() && !over()) co_await changed_.wait();
  std::optional<iec104::Frame> built;
  if (!over()) {
    iec104::Encoded f =
        answer.encode(static_cast<int16_t>(layer_.sendNumber()), static_cast<int16_t>(layer_.receiveNumber()));
    if (f) {
      layer_.sentI(LinkLayer::Clock::now());
      changed();
      built = std::move(*f);
    } else {
      LogEncodeFailure(answer.texts, f.error());
    }
  }
  if (built) co_await emit(answer.texts, std::move(*built));
  numbering_ = false;
  numberingFree_.notify();
}

asio::awaitable<void> StandardLink::confirm(const Request& req, bool negative) {
  if (interrogation(req)) co_return co_await sendI(QualifierEchoAnswer(req.asdu, Cot::ActivationCon, negative));
  co_await sendI(ConfirmationAnswer(req, negative));
}

asio::awaitable<void> StandardLink::terminate(const Request& req) {
  co_await sendI(QualifierEchoAnswer(req.asdu, Cot::ActivationTerm, false));
}

asio::awaitable<void> StandardLink::refuse(const Request& req, Cot cause) {
  co_await sendI(MirrorAnswer(req.echo, cause, true));
}

asio::awaitable<void> StandardLink::send(const Request& req, TypeId type, Cot cause,
                                         std::span<const models::DeviceFloatValueItem> values) {
  // Every object at its own address, in frames of what one holds.
  const std::size_t most = iec104::MaxMeasured(type);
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
