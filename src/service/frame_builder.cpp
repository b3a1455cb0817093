// The session's frame builders: each numbers one frame from the session's counters, encodes it
// with the protocol's encoders, logs it and queues it for the writer.
#include <algorithm>
#include <array>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "service/addresses.h"
#include "service/client.h"
#include "utils/write_type_convert.h"

namespace relay::service {
namespace {

using iec104::EncodeFailure;
using iec104::PointValue;
using Field = EncodeFailure::Field;

int16_t raised(int16_t v) {
  const auto r = static_cast<int16_t>(static_cast<uint16_t>(v) + 1);
  return r < 0 ? int16_t{0} : r;  // 32767 + 1 sets the top bit: wrap to 0
}

// The text of a number that does not fit its wire field, as the value conversion words it.
std::string conversionText(const EncodeFailure& e) {
  const std::string shown =
      std::visit([](auto v) { return utils::ConvertValue(v).display(); }, e.rejected);
  return Format("modbus:写入类型转换失败:%+v到%s", shown, e.wireType);
}

// The items of one frame in the protocol's form, copied when the builder is called. A list
// longer than any frame holds (which the encoder refuses) goes to the heap.
class Items {
 public:
  explicit Items(std::span<const models::DeviceFloatValueItem> list) : n_(list.size()) {
    PointValue* out = buf_.data();
    if (n_ > buf_.size()) {
      more_.resize(n_);
      out = more_.data();
    }
    for (std::size_t i = 0; i < n_; ++i) out[i] = PointValue{MonitorAddress(list[i].PointNo), list[i].Value, list[i].Invalid};
  }
  std::span<const PointValue> view() const { return {n_ > buf_.size() ? more_.data() : buf_.data(), n_}; }

 private:
  std::array<PointValue, iec104::kMaxSinglePoints> buf_;
  std::vector<PointValue> more_;
  std::size_t n_;
};

// An encoder of a list of values, with the items copied when the builder is called.
using ListEncode = iec104::Encoded (*)(int16_t, int16_t, uint16_t, std::span<const PointValue>, uint8_t);
// `cause` replaces the encoder's own cause (its six cause bits) where it differs: the data of a
// group interrogation.
auto listEncoder(ListEncode encode, uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                 uint8_t originator, iec104::Cot cause) {
  return [encode, rtuPort, items = Items(valueList), originator, cause](int16_t s, int16_t r) {
    iec104::Encoded f = encode(s, r, rtuPort, items.view(), originator);
    constexpr std::size_t kCauseOctet = 8;  // start, length, four control octets, type, VSQ
    if (f && f->size() > kCauseOctet) {
      (*f)[kCauseOctet] = static_cast<uint8_t>(((*f)[kCauseOctet] & ~iec104::kCotMask) | +cause);
    }
    return f;
  };
}

template <class Texts>
void logFailure(const Texts& texts, const EncodeFailure& e) {
  switch (e.field) {
    case Field::TooMany:
      if (texts.tooMany) logger::Errorf(texts.tooMany, e.count, e.limit);
      break;
    case Field::Address:  // only the monitored builders have this text
      if (texts.pointNo) logger::Errorf(texts.pointNo, MonitorPointNo(e.address), conversionText(e));
      break;
    case Field::Value:
      if (texts.value) logger::Errorf(texts.value, e.value, conversionText(e));
      break;
  }
}

iec104::CommandEcho echo(const models::ControlConfirm& c) {
  return {CommandAddress(c.PointNo), c.CommandType, c.ControlType};
}

}  // namespace

template <class Encode>
asio::awaitable<void> Client::build(Step step, BuildTexts texts, Encode encode) {
  if (linked_ && step != Step::None) co_return co_await buildLinked(step, texts, std::move(encode));
  if (step == Step::Ack) step = Step::Rsn;
  int16_t before = 0, ssnNow = 0, rsnNow = 0;
  {
    std::lock_guard g(lock);
    if (step == Step::Rsn) {
      before = rsn;
      rsn = raised(rsn);
    } else if (step == Step::Ssn) {
      before = ssn;
      ssn = raised(ssn);
    }
    ssnNow = ssn;
    rsnNow = rsn;
  }
  iec104::Encoded f = encode(ssnNow, rsnNow);
  if (!f) {
    {
      // Unlike a decrement this also undoes the wrap from 32767 to 0.
      std::lock_guard g(lock);
      if (step == Step::Rsn) rsn = before;
      if (step == Step::Ssn) ssn = before;
    }
    logFailure(texts, f.error());
    co_return;
  }
  // log.frames off: not even the level check or the hex of the octets.
  if (logger::FrameLines()) logger::Infof(texts.sent, *f);
  co_await queue(std::move(*f));
}

template <class Encode>
asio::awaitable<void> Client::buildLinked(Step step, BuildTexts texts, Encode encode) {
  if (step == Step::Ack) {
    iec104::Encoded f = encode(0, static_cast<int16_t>(linked_->layer.receiveNumber()));
    linked_->layer.sentS();
    linkChanged();
    if (logger::FrameLines()) logger::Infof(texts.sent, *f);
    co_return co_await queue(std::move(*f));
  }
  // One builder numbers at a time and queues before the next one numbers, so frames go out in
  // the order of their N(S) whoever builds them.
  while (linked_->numbering && !sendQueue.closed()) co_await linked_->numberingFree.wait();
  if (sendQueue.closed()) co_return;
  linked_->numbering = true;
  while (!linked_->layer.canSendI() && !sendQueue.closed()) co_await linked_->changed.wait();
  std::optional<Frame> built;
  if (!sendQueue.closed()) {
    iec104::Encoded f =
        encode(static_cast<int16_t>(linked_->layer.sendNumber()), static_cast<int16_t>(linked_->layer.receiveNumber()));
    if (f) {
      linked_->layer.sentI(LinkLayer::Clock::now());
      linkChanged();
      if (logger::FrameLines()) logger::Infof(texts.sent, *f);
      built = std::move(*f);
    } else {
      logFailure(texts, f.error());
    }
  }
  if (built) co_await queue(std::move(*built));
  linked_->numbering = false;
  linked_->numberingFree.notify();
}

asio::awaitable<void> Client::queue(Frame frame) {
  noteSent(frame);
  // A closed queue means the writer has stopped and the session is ending: the frame is dropped.
  co_await sendQueue.push(std::move(frame));
}

asio::awaitable<void> Client::sendUFrame(UCode cmd) {
  return build(Step::None, {"发送启动U帧: [% X]"}, [cmd](int16_t, int16_t) -> iec104::Encoded {
    return iec104::encodeUFrame(cmd);
  });
}

asio::awaitable<void> Client::sendSFrame() {
  return build(Step::Ack, {"发送启动S帧: [% X]"}, [](int16_t, int16_t rsn) -> iec104::Encoded {
    return iec104::encodeSFrame(rsn);
  });
}

asio::awaitable<void> Client::sendTotalCallConfirm(uint16_t rtuPort) {
  return build(Step::Rsn, {"发送总召唤确认: [% X]"},
               [rtuPort, o = originator_](int16_t s, int16_t r) { return iec104::encodeTotalCallConfirm(s, r, rtuPort, o); });
}

asio::awaitable<void> Client::sendSinglePointYX(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                                iec104::Cot cause) {
  return build(Step::Ssn,
               {"发送单点遥信数据报文: [% X]", "单点遥信 数据个数超出单帧上限:%d>%d", "单点遥信 PointNo转换错误:%d,%s",
                "单点遥信 value转换错误:%+v,%s"},
               listEncoder(iec104::encodeSinglePointYX, rtuPort, valueList, originator_, cause));
}

asio::awaitable<void> Client::sendtNormalizeYC(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                               iec104::Cot cause) {
  return build(Step::Ssn,
               {"发送归一遥测数据报文: [% X]", "归一遥测 数据个数超出单帧上限:%d>%d", nullptr, "归一遥测 value转换错误:%+v,%s"},
               listEncoder(iec104::encodeNormalizeYC, rtuPort, valueList, originator_, cause));
}

asio::awaitable<void> Client::sendTotalCallEnd(uint16_t rtuPort) {
  return build(Step::Ssn, {"发送总召唤激活结束: [% X]"},
               [rtuPort, o = originator_](int16_t s, int16_t r) { return iec104::encodeTotalCallEnd(s, r, rtuPort, o); });
}

asio::awaitable<void> Client::sendElectricityTotalCallConfirm(uint16_t rtuPort) {
  return build(Step::Rsn, {"发送电度总召唤确认: [% X]"},
               [rtuPort, o = originator_](int16_t s, int16_t r) {
                 return iec104::encodeElectricityTotalCallConfirm(s, r, rtuPort, o);
               });
}

asio::awaitable<void> Client::sendElectricityCumu(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                                  iec104::Cot cause) {
  return build(Step::Ssn,
               {"发送不带时标的电度量数据报文: [% X]", "不带时标的电度量 数据个数超出单帧上限:%d>%d",
                "不带时标的电度量 PointNo转换错误:%+v,%s", "不带时标的电度量 value转换错误:%+v,%s"},
               listEncoder(iec104::encodeElectricityCumu, rtuPort, valueList, originator_, cause));
}

asio::awaitable<void> Client::sendElectricityTotalCallEnd(uint16_t rtuPort) {
  return build(Step::Ssn, {"发送电度总召唤结束: [% X]"},
               [rtuPort, o = originator_](int16_t s, int16_t r) {
                 return iec104::encodeElectricityTotalCallEnd(s, r, rtuPort, o);
               });
}

asio::awaitable<void> Client::sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte) {
  static constexpr BuildTexts texts{"发送对时报文确认: [% X]", "对时报文 时标长度超出单帧上限:%d>%d"};
  return build(Step::Rsn, texts, [rtuPort, tsByte, o = originator_](int16_t s, int16_t r) {
    return iec104::encodeTimeSyncConfirm(s, r, rtuPort, tsByte, o);
  });
}

asio::awaitable<void> Client::sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  return build(Step::Rsn, {"发送双点遥控选择/执行报文: [% X]"}, [rtuPort, c = echo(controlConfirm)](int16_t s, int16_t r) {
    return iec104::encodeControlConfirmResp(s, r, rtuPort, c);
  });
}

asio::awaitable<void> Client::sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  return build(Step::Rsn, {"发送双点遥控撤销报文: [% X]"}, [rtuPort, c = echo(controlConfirm)](int16_t s, int16_t r) {
    return iec104::encodeControlCancelResp(s, r, rtuPort, c);
  });
}

asio::awaitable<void> Client::sendMeasured(uint16_t rtuPort, iec104::TypeId type, iec104::Cot cause,
                                          std::span<const iec104::Measured> items) {
  const bool spontaneous = cause == iec104::Cot::Spontaneous;
  static constexpr BuildTexts answer{"发送召唤数据报文: [% X]", "数据报文 数据个数超出单帧上限:%d>%d",
                                     "数据报文 PointNo转换错误:%d,%s", "数据报文 value转换错误:%+v,%s"};
  static constexpr BuildTexts event{"发送突发数据报文: [% X]", "数据报文 数据个数超出单帧上限:%d>%d",
                                    "数据报文 PointNo转换错误:%d,%s", "数据报文 value转换错误:%+v,%s"};
  return build(Step::Ssn, spontaneous ? event : answer,
               [rtuPort, type, cause, list = std::vector<iec104::Measured>(items.begin(), items.end()),
                o = spontaneous ? uint8_t{0} : originator_](int16_t s, int16_t r) {
                 return iec104::encodeMeasured(s, r, type, cause, rtuPort, list, o);
               });
}

asio::awaitable<void> Client::sendMirror(std::span<const uint8_t> asdu, iec104::Cot cause, bool negative) {
  return build(Step::Rsn, {"发送镜像确认报文: [% X]", "镜像确认 报文长度超出单帧上限:%d>%d"},
               [octets = std::vector<uint8_t>(asdu.begin(), asdu.end()), cause, negative](int16_t s, int16_t r) {
                 return iec104::encodeMirror(s, r, octets, cause, negative);
               });
}

asio::awaitable<void> Client::sendQualifierEcho(std::span<const uint8_t> asdu, iec104::Cot cause, bool negative) {
  // One object: address and qualifier as received, whatever else the request carried.
  constexpr std::size_t kOctets = iec104::kAsduHeaderOctets + 4;
  std::vector<uint8_t> echo(asdu.begin(), asdu.begin() + std::min(asdu.size(), kOctets));
  echo.resize(kOctets, 0);
  echo[1] = 0x01;
  return build(Step::Rsn, {"发送召唤确认/结束报文: [% X]"}, [echo = std::move(echo), cause, negative](int16_t s, int16_t r) {
    return iec104::encodeMirror(s, r, echo, cause, negative);
  });
}

}  // namespace relay::service
