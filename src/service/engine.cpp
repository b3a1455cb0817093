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
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using iec104::Cot;
using iec104::TypeId;
using iec104::kSeqModulo;
}  // namespace

int16_t Client::nextSendNumber(int16_t masterRecv) {
  std::lock_guard g(lock);
  const int outstanding = (sentCount_ - ackedFloor_ + kSeqModulo) % kSeqModulo;
  const int ahead = (masterRecv - ackedFloor_ + kSeqModulo) % kSeqModulo;
  if (ahead < outstanding) {
    // The master has not yet acknowledged everything sent: number on from the own count, so
    // that no sequence number is used twice.
    ackedFloor_ = masterRecv;
    return sentCount_;
  }
  ackedFloor_ = masterRecv;
  sentCount_ = masterRecv;
  return masterRecv;
}

void Client::noteSent(const Frame& frame) {
  if (frame.size() < 6 || (frame[2] & 1) != 0) return;  // only I-frames carry N(S)
  const int ns = (frame[3] << 7) | (frame[2] >> 1);
  std::lock_guard g(lock);
  sentCount_ = static_cast<int16_t>((ns + 1) % kSeqModulo);
}

void Client::handOver(APDU apdu) {
  if (!dataChan.try_send(asio::error_code{}, std::move(apdu))) {
    logger::Debugf("数据队列已满，丢弃帧");
  }
}

asio::awaitable<Error> Client::parseData() {
  auto readFailed = [&](const char* step, const asio::error_code& ec) {
    Error err = ioError(ec);
    if (!ctx.Done()) logger::Errorf("%s read socket读操作异常: %v", step, err);
    return err;
  };

  uint8_t head[2] = {0, 0};
  if (deadlinePassed_) co_return readFailed("读取启动符和长度", asio::error::timed_out);
  {
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(head, 2), kTuple);
    if (ec) co_return readFailed("读取启动符和长度", ec);
  }
  // Past a wrong start octet or an oversized length nothing marks where the next frame begins:
  // the stream cannot be trusted any more.
  if (head[0] != iec104::kStartOctet || head[1] > iec104::kMaxApduBody) {
    Error err = errs::New(Format("报文启动符或长度非法: [% X]", std::vector<uint8_t>{head[0], head[1]}));
    logger::Errorf("解析APDU异常: %v", err);
    co_return err;
  }
  renewDeadline();

  const std::size_t want = head[1];
  Frame frame{head[0], head[1]};
  frame.resize(2 + want);
  std::size_t got = 0;
  if (want > 0) {
    if (deadlinePassed_) co_return readFailed("读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2, want), kTuple);
    if (ec) co_return readFailed("读取正文", ec);
    got = n;
  }
  for (int round = 2; got < want; ++round) {
    if (deadlinePassed_) co_return readFailed("循环读取正文", asio::error::timed_out);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(frame.data() + 2 + got, want - got), kTuple);
    if (ec) co_return readFailed("循环读取正文", ec);
    got += n;
    logger::Debugf("循环读取数据，当前为第%d次读取，期望长度:%d,本次长度:%d,当前总长度:%d", round, want, n, got);
  }

  int16_t rsnNow, ssnNow;
  {
    std::lock_guard g(lock);
    rsnNow = rsn;
    ssnNow = ssn;
  }
  logger::Warnf("收到原始数据: [% X],rsn:%d,ssn:%d,长度:%d", frame, rsnNow, ssnNow, want + 2);

  APDU apdu;
  const auto body = std::span<const uint8_t>(frame).subspan(2);
  if (Error err = apdu.parseAPDU(body)) {
    if (co_await refuseUndecoded(body)) {
      metrics::CountFrame(metrics::Direction::Received, frame);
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

  if (const auto* i = std::get_if<iec104::IFrame>(&apdu.CtrFrame)) {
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

asio::awaitable<bool> Client::refuseUndecoded(std::span<const uint8_t> body) {
  if (body.size() < 4 + iec104::kAsduHeaderOctets) co_return false;
  iec104::APCI apci;
  apci.Ctr1 = body[0];
  apci.Ctr2 = body[1];
  apci.Ctr3 = body[2];
  apci.Ctr4 = body[3];
  auto [kind, ctr] = apci.ParseCtr();
  const auto* i = std::get_if<iec104::IFrame>(&ctr);
  if (!i) co_return false;
  const auto asdu = body.subspan(4);
  const uint8_t type = asdu[0];
  // A double command the decoder refuses lacks its object or has too few octets for it: that
  // is the command's own refusal. Any other known type that does not decode is malformed.
  if (type != +TypeId::C_DC_NA_1 && iec104::Decodable(type)) co_return false;
  setCounters(i->Send, nextSendNumber(i->Recv));
  originator_ = asdu[3];
  const uint8_t cause = asdu[2] & iec104::kCotMask;
  if (type == +TypeId::C_DC_NA_1 && (cause == +Cot::Activation || cause == +Cot::Deactivation)) {
    co_await controlCommand(static_cast<uint16_t>(asdu[4] | (asdu[5] << 8)), asdu, cause == +Cot::Deactivation);
  } else if (type == +TypeId::C_DC_NA_1) {
    co_await sendMirror(asdu, Cot::UnknownCause, true);
  } else {
    logger::Warnf("不支持的类型标识: %d, 否定确认", type);
    co_await sendMirror(asdu, Cot::UnknownType, true);
  }
  co_return true;
}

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
      ++iFrameNum;
      logger::Debugf("接收到第%d个I帧", iFrameNum);
      handOver(std::move(apdu));
      break;
  }
  co_await sendSFrame();
  co_return Error{};
}

}  // namespace relay::service
