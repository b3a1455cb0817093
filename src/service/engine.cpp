// The session engine: reads one APDU, keeps the sequence counters and dispatches the request.
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "models/cause_message.h"
#include "service/client.h"

namespace relay::service {

namespace {
// Awaited operations hand back the error code as the first tuple element instead of throwing it,
// so each call site below tests ec itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using iec104::Cot;
using iec104::TypeId;
using iec104::kSeqModulo;

// Reads the first four octets unchecked, so the body must have at least four. Only the second part
// of what ParseCtr returns is used: the variant that tells I-, S- and U-frames apart.
iec104::CtrValue controlField(std::span<const uint8_t> body) {
  iec104::APCI apci;
  apci.Ctr1 = body[0];
  apci.Ctr2 = body[1];
  apci.Ctr3 = body[2];
  apci.Ctr4 = body[3];
  return apci.ParseCtr().second;
}
}  // namespace

// Picks the N(S) for the next I-frame from the master's N(R), comparing distances from the last
// acknowledged number. With floor 10 and own count 15, N(R) 12 gives ahead 2 against outstanding
// 5, so 15 is kept. N(R) 20 gives ahead 10, so the own count jumps to 20.
int16_t Client::nextSendNumber(int16_t masterRecv) {
  std::lock_guard g(lock);
  // Adding the modulus before the remainder keeps the distance from going negative after a wrap:
  // floor kSeqModulo - 2 and count 3 give 5.
  const int outstanding = (sentCount_ - ackedFloor_ + kSeqModulo) % kSeqModulo;
  const int ahead = (masterRecv - ackedFloor_ + kSeqModulo) % kSeqModulo;
  if (ahead < outstanding) {
    // The master has not yet acknowledged everything sent: number on from the own count, so
    // that no sequence number is used twice.
    ackedFloor_ = masterRecv;
    return sentCount_;
  }
  // Reached when everything sent is acknowledged, or when N(R) lies outside the outstanding range.
  // Floor and count then both take the master's number, which leaves nothing outstanding.
  ackedFloor_ = masterRecv;
  sentCount_ = masterRecv;
  return masterRecv;
}

// Follows the frames actually sent, so that nextSendNumber starts from the number after the last
// I-frame. Frames shorter than start octet, length and four control octets are ignored.
void Client::noteSent(const Frame& frame) {
  if (frame.size() < 6 || (frame[2] & 1) != 0) return;  // only I-frames carry N(S)
  // The low bit of the first control octet is the format flag, so that octet gives seven bits of
  // N(S) and the next one the upper eight. Octets 0x06 and 0x01 give 3 + 128 = 131, and the count
  // becomes 132.
  const int ns = (frame[3] << 7) | (frame[2] >> 1);
  std::lock_guard g(lock);
  sentCount_ = static_cast<int16_t>((ns + 1) % kSeqModulo);
}

// There is room for a single APDU. While the previous one has not been taken, or once the send
// queue is closed, the new APDU is dropped and the older one stays.
void Client::handOver(APDU apdu) {
  if (dataChan || sendQueue.closed()) {
    logger::Debugf("数据队列已满，丢弃帧");
    return;
  }
  dataChan = std::make_unique<APDU>(std::move(apdu));
}

// Turns a socket error into the session's error. A cancelled session expects its reads to fail, so
// only the log line is left out; the error is still returned.
Error Client::readFailed(const char* step, const asio::error_code& ec) const {
  Error err = ioError(ec);
  if (!cancelled_) logger::Errorf("%s read socket读操作异常: %v", step, err);
  return err;
}

asio::awaitable<Error> Client::parseData() {
  // An idle session waits here for the next header: only what the wait needs lives in this
  // frame, the rest of the frame's handling in parseFrame's, which exists while a frame is read.
  uint8_t head[2] = {0, 0};
  // Tested before the read starts, so a deadline that has already passed is reported as a timeout
  // without waiting for octets.
  if (deadlinePassed_) co_return readFailed("读取启动符和长度", asio::error::timed_out);
  // async_read completes with both octets or with an error, so head is fully set when parseFrame
  // is called.
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(head, 2), kTuple);
  if (ec) co_return readFailed("读取启动符和长度", ec);
  co_return co_await parseFrame(head[0], head[1]);
}

// Reads the body, decodes it and takes one of three ways: a refusal for an I-frame that does not
// decode but can be answered, linkFrame for the standard profile, or the session's own counters
// and dispatch. A refused request still returns an empty Error; a returned error stands for a
// failed read, a malformed frame or a failure further down.
asio::awaitable<Error> Client::parseFrame(uint8_t start, uint8_t length) {
  // Past a wrong start octet or an oversized length nothing marks where the next frame begins:
  // the stream cannot be trusted any more.
  if (start != iec104::kStartOctet || length > iec104::kMaxApduBody) {
    Error err = errs::New(Format("报文启动符或长度非法: [% X]", std::vector<uint8_t>{start, length}));
    logger::Errorf("解析APDU异常: %v", err);
    co_return err;
  }
  // Done only for a header that passed the checks, and before the body reads, which test
  // deadlinePassed_ again.
  renewDeadline();

  const std::size_t want = length;
  // The buffer keeps the two header octets in front, so the body starts at offset 2 and the log
  // and the metrics see the whole frame. Length 14 makes 16 octets.
  Frame frame{start, length};
  frame.resize(2 + want);
  std::size_t got = 0;
  // A zero length skips both reads; the decoder then gets an empty body.
  if (want > 0) {
    if (deadlinePassed_) co_return readFailed("读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2, want), kTuple);
    if (ec) co_return readFailed("读取正文", ec);
    got = n;
  }
  // async_read_some may deliver only part of the body. With 14 octets wanted and 10 received,
  // round 2 asks for the remaining 4 at offset 12. Counting starts at 2 because the read above was
  // the first.
  for (int round = 2; got < want; ++round) {
    if (deadlinePassed_) co_return readFailed("循环读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2 + got, want - got), kTuple);
    if (ec) co_return readFailed("循环读取正文", ec);
    got += n;
    logger::Debugf("循环读取数据，当前为第%d次读取，期望长度:%d,本次长度:%d,当前总长度:%d", round, want, n, got);
  }

  int16_t rsnNow, ssnNow;
  // These two values serve only the log line below. The link layer holds the numbers when there is
  // one; otherwise they are copied under the lock, which is released before logging.
  if (linked_) {
    rsnNow = static_cast<int16_t>(linked_->layer.receiveNumber());
    ssnNow = static_cast<int16_t>(linked_->layer.sendNumber());
  } else {
    std::lock_guard g(lock);
    rsnNow = rsn;
    ssnNow = ssn;
  }
  logger::Warnf("收到原始数据: [% X],rsn:%d,ssn:%d,长度:%d", frame, rsnNow, ssnNow, want + 2);

  APDU apdu;
  const auto body = std::span<const uint8_t>(frame).subspan(2);
  if (Error err = apdu.parseAPDU(body)) {
    if (answerable(body)) {
      metrics::CountFrame(metrics::Direction::Received, frame);
      // The empty optional marks a request without a decoded APDU; serveRequests sends such a
      // request to refuseUndecoded.
      if (settings.link.standard()) co_return co_await linkFrame(std::nullopt, body);
      // answerable has already established that this is an I-frame, so std::get finds the
      // alternative.
      const auto i = std::get<iec104::IFrame>(controlField(body));
      // The counters advance for a refused request as well, and before the answer is sent, since
      // the master has used up a sequence number for it.
      setCounters(i.Send, nextSendNumber(i.Recv));
      co_await refuseUndecoded(body.subspan(4));
      co_return Error{};
    }
    logger::Warnf("解析APDU异常: %v", err);
    co_return err;
  }
  metrics::CountFrame(metrics::Direction::Received, frame);
  if (apdu.ASDU.TestPattern) {
    if (apdu.ASDU.Cause == +Cot::ActivationCon) {
      logger::Infof("从站返回测试命令激活确认");
    } else {
      logger::Infof("%s", models::CauseMessageMapping.at(apdu.ASDU.Cause));
    }
  }
  std::visit([&](const auto& ctr) { logger::Infof("parseData 类型:%+v,帧种类:%+v,原因:%+v", apdu.ASDU.TypeID, ctr, apdu.ASDU.Cause); },
             apdu.CtrFrame);

  if (settings.link.standard()) co_return co_await linkFrame(std::move(apdu), body);
  if (const auto* i = std::get_if<iec104::IFrame>(&apdu.CtrFrame)) {
    // i points into apdu, so its numbers must be read before apdu is moved into the dispatch
    // below.
    setCounters(i->Send, nextSendNumber(i->Recv));
    co_return co_await dispatchIFrame(std::move(apdu), body.subspan(4));
  }
  if (std::holds_alternative<iec104::SFrame>(apdu.CtrFrame)) {
    logger::Debugf("接收到S帧");
    handOver(std::move(apdu));
    co_return Error{};
  }
  if (const auto* u = std::get_if<iec104::UFrame>(&apdu.CtrFrame)) {
    logger::Debugf("接收到U帧");
    if (u->cmd == iec104::startDtAct) {
      logger::Infof("U帧为启动激活帧，发送启动确认帧");
      co_await sendUFrame(iec104::startDtCon);
    } else if (u->cmd == iec104::testFrAct) {
      logger::Infof("U帧为测试激活帧,发送测确认帧");
      co_await sendUFrame(iec104::testFrCon);
    }
    co_return Error{};
  }
  logger::Debugf("接收到未知帧");
  co_return Error{};
}

// Tells whether a frame that failed to decode can still get a negative answer instead of ending in
// an error. The size test must come first: controlField, body[4] and later refuseUndecoded index
// the octets without checks of their own.
bool Client::answerable(std::span<const uint8_t> body) {
  if (body.size() < 4 + iec104::kAsduHeaderOctets) return false;
  if (!std::holds_alternative<iec104::IFrame>(controlField(body))) return false;
  // A double command the decoder refuses lacks its object or has too few octets for it: that
  // is the command's own refusal. Any other known type that does not decode is malformed.
  const uint8_t type = body[4];
  return type == +TypeId::C_DC_NA_1 || !iec104::Decodable(type);
}

// Works on the raw octets because there is no decoded APDU: type in octet 0, cause in 2,
// originator in 3, common address in 4 and 5. A double command with a valid cause goes through
// controlCommand like a decoded one; with another cause, or for another type, the request is
// mirrored with the matching negative cause.
asio::awaitable<void> Client::refuseUndecoded(std::span<const uint8_t> asdu) {
  const uint8_t type = asdu[0];
  originator_ = asdu[3];
  const uint8_t cause = asdu[2] & iec104::kCotMask;
  if (type == +TypeId::C_DC_NA_1 && (cause == +Cot::Activation || cause == +Cot::Deactivation)) {
    // The common address is sent low octet first: 0x34, 0x12 gives 0x1234.
    co_await controlCommand(static_cast<uint16_t>(asdu[4] | (asdu[5] << 8)), asdu, cause == +Cot::Deactivation);
  } else if (type == +TypeId::C_DC_NA_1) {
    co_await sendMirror(asdu, Cot::UnknownCause, true);
  } else {
    logger::Warnf("不支持的类型标识: %d, 否定确认", type);
    co_await sendMirror(asdu, Cot::UnknownType, true);
  }
}

asio::awaitable<Error> Client::linkFrame(std::optional<APDU> apdu, std::span<const uint8_t> body) {
  const auto now = LinkLayer::Clock::now();
  // Parsed from the raw body, since apdu is empty for a request that did not decode.
  const iec104::CtrValue ctr = controlField(body);
  Error err;
  if (const auto* i = std::get_if<iec104::IFrame>(&ctr)) {
    err = linked_->layer.receivedI(static_cast<uint16_t>(i->Send), static_cast<uint16_t>(i->Recv), now);
    if (!err) {
      linkChanged();
      // An I-frame also carries N(R), so it can acknowledge the last outstanding frame and make a
      // pending stop confirmation due.
      co_await confirmStopWhenDue();
      if (linked_->layer.ackDue()) co_await sendSFrame();
      // Served by the worker, so that the reader goes on answering U- and S-frames while a
      // request waits for the platform or for the window.
      Request req{std::move(apdu), std::vector<uint8_t>(body.begin(), body.end())};
      // The request owns a copy of the body: the span points into parseFrame's buffer, which is
      // gone once the reader moves on to the next frame.
      co_await linked_->requests.async_send(asio::error_code{}, std::move(req), kTuple);
    }
  } else if (const auto* s = std::get_if<iec104::SFrame>(&ctr)) {
    logger::Debugf("接收到S帧");
    err = linked_->layer.receivedS(static_cast<uint16_t>(s->Recv), now);
    if (!err) {
      linkChanged();
      co_await confirmStopWhenDue();
      if (apdu) handOver(std::move(*apdu));
    }
  } else if (const auto* u = std::get_if<iec104::UFrame>(&ctr)) {
    logger::Debugf("接收到U帧");
    linked_->layer.receivedU(now);
    if (u->cmd == iec104::startDtAct) {
      logger::Infof("U帧为启动激活帧，发送启动确认帧");
      // Started only once the confirmation is queued: no I-frame may overtake it.
      co_await sendUFrame(iec104::startDtCon);
      linked_->layer.startRequested();
    } else if (u->cmd == iec104::stopDtAct) {
      logger::Infof("U帧为停止激活帧，全部I帧确认后发送停止确认帧");
      // With nothing outstanding the confirmation goes out at once. Otherwise it stays pending,
      // and the I- and S-frame branches above check for it after each accepted acknowledgement.
      linked_->layer.stopRequested();
      co_await confirmStopWhenDue();
    } else if (u->cmd == iec104::testFrAct) {
      logger::Infof("U帧为测试激活帧,发送测确认帧");
      co_await sendUFrame(iec104::testFrCon);
    } else if (u->cmd == iec104::testFrCon) {
      logger::Infof("收到测试确认帧");
      linked_->layer.testConfirmed();
    }
    linkChanged();
  }
  if (err) logger::Errorf("链路层错误: 地址=%s, %v", address, err);
  co_return err;
}

asio::awaitable<void> Client::confirmStopWhenDue() {
  if (!linked_->layer.stopConDue()) co_return;
  // Recorded before the co_await, so the layer's state is settled before another coroutine can
  // run.
  linked_->layer.stopConfirmed();
  logger::Infof("全部I帧已确认，发送停止确认帧");
  co_await sendUFrame(iec104::stopDtCon);
}

// Must follow every change that can move a deadline; without it runLinkTimers would sleep on until
// the old one.
void Client::linkChanged() {
  linked_->changed.notify();
  // Re-arming cancels the timers' wait, which then waits for the new first deadline.
  linked_->timer.expires_at(linked_->layer.nextDeadline());
}

// Serves the requests one after the other in order of arrival; the next is taken only when the
// previous has been dispatched. A refused request does not end the loop, an error from the
// dispatch does.
asio::awaitable<void> Client::serveRequests(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (true) {
    auto [ec, req] = co_await linked_->requests.async_receive(kTuple);
    if (ec || sendQueue.closed()) co_return;
    // req lives until the end of this pass, so the span stays valid across the awaits below.
    const auto asdu = std::span<const uint8_t>(req.body).subspan(4);
    if (!req.apdu) {
      co_await refuseUndecoded(asdu);
      continue;
    }
    if (Error err = co_await dispatchIFrame(std::move(*req.apdu), asdu)) {
      if (!cancelled_) co_await endAfterQueued(err);
      co_return;
    }
  }
}

asio::awaitable<void> Client::runLinkTimers(std::shared_ptr<Client> /*keeps the session alive*/) {
  while (!sendQueue.closed()) {
    linked_->timer.expires_at(linked_->layer.nextDeadline());
    // The wait's result is ignored on purpose: expiry and the cancellation by linkChanged both
    // lead to asking the layer what is due now. If nothing is, the loop arms the new deadline.
    co_await linked_->timer.async_wait(kTuple);
    if (sendQueue.closed()) co_return;
    const auto now = LinkLayer::Clock::now();
    switch (linked_->layer.due(now)) {
      case LinkLayer::Due::T1:
        logger::Errorf("链路层错误: 地址=%s, %s", address, linked_->layer.t1Text(now));
        close();
        co_return;
      case LinkLayer::Due::T2:
        co_await sendSFrame();
        break;
      case LinkLayer::Due::T3:
        logger::Infof("链路空闲超过t3，发送测试激活帧");
        // Noted before the frame is sent, so that the layer already counts the test when the next
        // deadline is asked for.
        linked_->layer.sentTest(now);
        co_await sendUFrame(iec104::testFrAct);
        break;
      case LinkLayer::Due::Nothing:
        break;
    }
  }
}

// Requests to this station are answered in their case and return from there. Confirmations and all
// other types leave the switch by break and reach the S-frame at the end.
asio::awaitable<Error> Client::dispatchIFrame(APDU apdu, std::span<const uint8_t> asdu) {
  const uint16_t cause = apdu.ASDU.Cause;
  // The request's cause is its six cause bits; the test and P/N bits and the originator address
  // (second octet) do not make it another request.
  const uint8_t requested = cause & iec104::kCotMask;
  const uint16_t common = apdu.ASDU.PublicAddress;
  auto causeText = [&] { return std::string(models::CauseMessageMapping.at(cause)); };
  switch (static_cast<TypeId>(apdu.ASDU.TypeID)) {
    case TypeId::C_IC_NA_1:
    case TypeId::C_CI_NA_1:
    case TypeId::C_CS_NA_1:
    case TypeId::C_DC_NA_1:
      // Set before the handler runs, for these four request types only, as refuseUndecoded does
      // for undecoded ones.
      originator_ = static_cast<uint8_t>(cause >> 8);
      break;
    default:
      break;
  }
  switch (static_cast<TypeId>(apdu.ASDU.TypeID)) {
    case TypeId::C_IC_NA_1:
      if (requested == +Cot::Activation) co_return co_await totalCall(common, asdu);
      co_await sendMirror(asdu, Cot::UnknownCause, true);
      co_return Error{};
    case TypeId::C_CI_NA_1:
      if (requested == +Cot::Activation) co_return co_await electricityTotalCall(common, asdu);
      co_await sendMirror(asdu, Cot::UnknownCause, true);
      co_return Error{};
    case TypeId::C_CS_NA_1:
      if (requested == +Cot::Activation) {
        co_await timeSync(common, apdu.ASDU.TsByte, asdu);
      } else {
        co_await sendMirror(asdu, Cot::UnknownCause, true);
      }
      co_return Error{};
    case TypeId::C_DC_NA_1:
      if (requested == +Cot::Activation || requested == +Cot::Deactivation) {
        co_await controlCommand(common, asdu, requested == +Cot::Deactivation);
      } else {
        co_await sendMirror(asdu, Cot::UnknownCause, true);
      }
      co_return Error{};
    case TypeId::C_SC_NA_1:
      if (cause == +Cot::ActivationCon) {
        logger::Infof("从站返回控制反校");
      } else if (cause == +Cot::DeactivationCon) {
        logger::Infof("从站返回控制撤销");
      } else if (cause == +Cot::ActivationTerm) {
        logger::Infof("从站返回控制遥控结束");
      }
      break;
    case TypeId::C_RC_NA_1:
      if (cause == +Cot::ActivationCon) {
        logger::Infof("从站返回升降遥控激活确认");
      } else if (cause == +Cot::ActivationTerm) {
        logger::Infof("从站返回升降遥控激活终止");
      } else if (cause == +Cot::UnknownObjectAddress) {
        logger::Infof("从站返回升降遥控未知信息对象地址");
      }
      break;
    case TypeId::C_SE_NA_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回归一化设定值激活确认") : causeText());
      break;
    case TypeId::C_SE_NB_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回标度化设定值激活确认") : causeText());
      break;
    case TypeId::C_SE_NC_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回短浮点数设定值激活确认") : causeText());
      break;
    case TypeId::C_RP_NA_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回复位进程激活确认") : causeText());
      break;
    default:
      // Counts every frame that gets here, including one that handOver then drops.
      ++iFrameNum;
      logger::Debugf("接收到第%d个I帧", iFrameNum);
      handOver(std::move(apdu));
      break;
  }
  // The standard profile acknowledges by the w window and t2 instead.
  if (!settings.link.standard()) co_await sendSFrame();
  co_return Error{};
}

}  // namespace relay::service
