/*
 * Serves each request from the master to its end and numbers the frames that go back. received()
 * loads rsn and ssn from an I-frame and passes itself to the station as the reply. The reply
 * methods pick an encoder and a Step and end in build(), which steps one counter, encodes,
 * restores the counter on failure and otherwise queues the frame. serving_ and answerBegun_ tie
 * the two together: the first frame of an answer acknowledges the request, the later ones advance
 * N(S). sentCount_ and ackedFloor_ outlast a request and keep numbers apart while the master lags
 * behind.
 */
#include "service/compatible_link.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "service/addresses.h"
#include "service/client.h"
#include "service/spontaneous.h"
#include "service/station.h"

namespace relay::service {

namespace {

using iec104::Cot;
using iec104::kSeqModulo;
using iec104::PointValue;
using iec104::TypeId;

constexpr uint8_t kQCCGeneralRequest = 0x05;  // RQT general counter request, no freeze or reset

// Sequence numbers have 15 bits, so a counter steps within 0..32767: 7 gives 8 and 32767 gives 0.
int16_t raised(int16_t v) {
  const auto r = static_cast<int16_t>(static_cast<uint16_t>(v) + 1);
  return r < 0 ? int16_t{0} : r;  // 32767 + 1 sets the top bit: wrap to 0
}

std::vector<PointValue> pointValues(std::span<const models::DeviceFloatValueItem> list) {
  std::vector<PointValue> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(PointValue{MonitorAddress(v.PointNo), v.Value, v.Invalid});
  return out;
}

// An encoder of a list of values. `cause` replaces the encoder's own cause (its six cause bits)
// where it differs: the data of a group interrogation.
using ListEncode = iec104::Encoded (*)(int16_t, int16_t, uint16_t, std::span<const PointValue>, uint8_t);
Answer listAnswer(FrameTexts texts, ListEncode encode, uint16_t rtuPort,
                  std::span<const models::DeviceFloatValueItem> valueList, uint8_t originator, Cot cause) {
  // The items are copied into the encoder, because build() is a coroutine that calls it later,
  // when the caller's span may be gone.
  return {texts, [encode, rtuPort, items = pointValues(valueList), originator, cause](int16_t s, int16_t r) {
            iec104::Encoded f = encode(s, r, rtuPort, items, originator);
            constexpr std::size_t kCauseOctet = 8;  // start, length, four control octets, type, VSQ
            // A failed encode passes through untouched, and the size test keeps the write inside
            // the frame. Only the cause bits change: 0x14 (cause 20) becomes 0x15 for group 1
            // (cause 21), while the two top bits of the octet stay as encoded.
            if (f && f->size() > kCauseOctet) {
              (*f)[kCauseOctet] = static_cast<uint8_t>(((*f)[kCauseOctet] & ~iec104::kCotMask) | +cause);
            }
            return f;
          }};
}

iec104::CommandEcho echo(const models::ControlConfirm& c) {
  return {CommandAddress(c.PointNo), c.CommandType, c.ControlType};
}

}  // namespace

CompatibleLink::Counters CompatibleLink::counters() {
  std::lock_guard g(lock);
  return Counters{rsn, ssn};
}

void CompatibleLink::setCounters(int16_t recv, int16_t send) {
  std::lock_guard g(lock);
  rsn = recv;
  ssn = send;
}

std::pair<int, int> CompatibleLink::numbers() const {
  std::lock_guard g(lock);
  return {rsn, ssn};
}

// Compares two distances from ackedFloor_: how many frames were sent and how many the master now
// acknowledges. With floor 10 and sentCount_ 15, an N(R) of 12 gives 2 < 5, so the result is 15
// and the floor moves to 12. An N(R) of 15 or 20 is not below the outstanding count and is itself
// the result.
int16_t CompatibleLink::nextSendNumber(int16_t masterRecv) {
  std::lock_guard g(lock);
  // Adding the modulus keeps the dividend from going negative after a wrap: floor 32766 and
  // sentCount_ 2 give 4 outstanding frames.
  const int outstanding = (sentCount_ - ackedFloor_ + kSeqModulo) % kSeqModulo;
  const int ahead = (masterRecv - ackedFloor_ + kSeqModulo) % kSeqModulo;
  if (ahead < outstanding) {
    // The master has not yet acknowledged everything sent: number on from the own count, so
    // that no sequence number is used twice.
    ackedFloor_ = masterRecv;
    return sentCount_;
  }
  // Either nothing is left open or the N(R) lies outside what was sent: the master's number
  // becomes the new base for both fields.
  ackedFloor_ = masterRecv;
  sentCount_ = masterRecv;
  return masterRecv;
}

void CompatibleLink::noteSent(const iec104::Frame& frame) {
  if (frame.size() < 6 || (frame[2] & 1) != 0) return;  // only I-frames carry N(S)
  // N(S) is split over two octets, its seven low bits above the format bit of the first and its
  // eight high bits in the second: 0x02 0x01 gives 128 + 1 = 129, and sentCount_ becomes 130.
  const int ns = (frame[3] << 7) | (frame[2] >> 1);
  std::lock_guard g(lock);
  sentCount_ = static_cast<int16_t>((ns + 1) % kSeqModulo);
}

asio::awaitable<Error> CompatibleLink::received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) {
  const iec104::CtrValue ctr = ControlField(body);
  if (const auto* i = std::get_if<iec104::IFrame>(&ctr)) {
    // With the master's N(S) 7 and N(R) 4 and nothing outstanding, rsn becomes 7 and ssn 4. The
    // first answer frame then goes out as N(S) 4, N(R) 8 and the next as N(S) 5, N(R) 8.
    // nextSendNumber() runs as an argument, so it has released the mutex before setCounters()
    // takes it; the mutex is not recursive.
    setCounters(i->Send, nextSendNumber(i->Recv));
    Request req = MakeRequest(std::move(apdu), body);
    // Must be cleared before serving, or the first frame of this answer would step ssn and leave
    // the request unacknowledged.
    answerBegun_ = false;
    // This profile answers every interrogation as a station interrogation and every counter
    // interrogation as a general request.
    if (req.type == +TypeId::C_IC_NA_1) req.qualifier = iec104::kQOIStation;
    if (req.type == +TypeId::C_CI_NA_1) req.qualifier = kQCCGeneralRequest;
    serving_ = true;
    Station::Outcome out = co_await station_.serve(std::move(req), *this);
    // Cleared before the S-frame below, which has to step rsn even if a frame was already built
    // while serving.
    serving_ = false;
    if (out.err) co_return out.err;
    if (out.unanswered) session_.handOverIFrame(std::move(*out.unanswered));
    if (!out.answered) co_await sendSFrame();
    co_return Error{};
  }
  if (std::holds_alternative<iec104::SFrame>(ctr)) {
    logger::Debugf("接收到S帧");
    session_.handOver(std::move(*apdu));
    co_return Error{};
  }
  const auto& u = std::get<iec104::UFrame>(ctr);
  logger::Debugf("接收到U帧");
  const bool quiet = session_.QuietFrame();
  if (u.cmd == iec104::startDtAct) {
    if (!quiet) logger::Infof("U帧为启动激活帧，发送启动确认帧");
    started_ = true;
    co_await sendUFrame(iec104::startDtCon);
  } else if (u.cmd == iec104::testFrAct) {
    if (!quiet) logger::Infof("U帧为测试激活帧,发送测确认帧");
    co_await sendUFrame(iec104::testFrCon);
  }
  co_return Error{};
}

asio::awaitable<void> CompatibleLink::build(Step step, Answer answer) {
  int16_t before = 0, ssnNow = 0, rsnNow = 0;
  // Callers pass Rsn for a frame that may open an answer. Once one has been built for the request,
  // the step changes to Ssn here, before a counter is touched, so that the rollback below restores
  // the counter that was really stepped. A read of two points thus gives N(S) 4 and 5 with the
  // same N(R).
  if (step == Step::Rsn && serving_ && answerBegun_) step = Step::Ssn;
  {
    // Held only for the step and the snapshot: a lock must not span a co_await, where the
    // coroutine can suspend and resume on another thread.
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
  iec104::Encoded f = answer.encode(ssnNow, rsnNow);
  // Set only after a successful encode: if the first frame fails, rsn goes back and the next frame
  // still steps it to acknowledge the request.
  if (f && step == Step::Rsn && serving_) answerBegun_ = true;
  if (!f) {
    {
      // Unlike a decrement this also undoes the wrap from 32767 to 0.
      std::lock_guard g(lock);
      if (step == Step::Rsn) rsn = before;
      if (step == Step::Ssn) ssn = before;
    }
    LogEncodeFailure(answer.texts, f.error());
    co_return;
  }
  // log.frames off: not even the level check or the hex of the octets. A U-frame answering one
  // of a storm goes unlogged like the one it answers.
  if (logger::FrameLines() && !(step == Step::None && session_.QuietFrame())) logger::Infof(answer.texts.sent, *f);
  // Recorded before queue(), which may suspend and is given the frame's octets. S-frames and
  // U-frames leave sentCount_ alone.
  noteSent(*f);
  co_await session_.queue(std::move(*f));
}

asio::awaitable<void> CompatibleLink::confirm(const Request& req, bool negative) {
  if (!negative && req.type == +TypeId::C_IC_NA_1) co_return co_await sendTotalCallConfirm(req.common, req.originator);
  if (!negative && req.type == +TypeId::C_CI_NA_1) {
    co_return co_await sendElectricityTotalCallConfirm(req.common, req.originator);
  }
  co_await build(Step::Rsn, ConfirmationAnswer(req, negative));
}

asio::awaitable<void> CompatibleLink::terminate(const Request& req) {
  if (req.type == +TypeId::C_IC_NA_1) co_return co_await sendTotalCallEnd(req.common, req.originator);
  if (req.type == +TypeId::C_CI_NA_1) co_return co_await sendElectricityTotalCallEnd(req.common, req.originator);
  // A termination follows a confirmation that already acknowledged the request, so it steps ssn.
  co_await build(Step::Ssn, MirrorAnswer(req.echo, Cot::ActivationTerm, false));
}

asio::awaitable<void> CompatibleLink::refuse(const Request& req, Cot cause) {
  co_await build(Step::Rsn, MirrorAnswer(req.echo, cause, true));
}

asio::awaitable<void> CompatibleLink::send(const Request& req, TypeId type, Cot cause,
                                           std::span<const models::DeviceFloatValueItem> values) {
  const uint16_t common = req.common;
  const uint8_t o = req.originator;
  if (cause == Cot::Request) {
    // A read: one object, answered in the words of an interrogation's data, as the first frame
    // of the answer.
    for (const auto& v : values) {
      const std::span<const models::DeviceFloatValueItem> one(&v, 1);
      if (type == TypeId::M_SP_NA_1) {
        // Rsn holds for the first value only; build() turns it into Ssn for the rest. A null text
        // marks a failure for which this frame type has no message.
        co_await build(Step::Rsn, listAnswer({"发送单点遥信数据报文: [% X]", nullptr, "单点遥信 PointNo转换错误:%d,%s",
                                              "单点遥信 value转换错误:%+v,%s"},
                                             iec104::encodeSinglePointYX, common, one, o, cause));
      } else if (type == TypeId::M_ME_NA_1) {
        co_await build(Step::Rsn,
                       listAnswer({"发送归一遥测数据报文: [% X]", nullptr, nullptr, "归一遥测 value转换错误:%+v,%s"},
                                  iec104::encodeNormalizeYC, common, one, o, cause));
      } else if (type == TypeId::M_IT_NA_1) {
        co_await build(Step::Rsn,
                       listAnswer({"发送不带时标的电度量数据报文: [% X]", nullptr,
                                   "不带时标的电度量 PointNo转换错误:%+v,%s", "不带时标的电度量 value转换错误:%+v,%s"},
                                  iec104::encodeElectricityCumu, common, one, o, cause));
      } else {
        co_await build(Step::Rsn, MeasuredAnswer(common, type, cause, MeasuredItems(one, 0), o));
      }
    }
    co_return;
  }
  if (type == TypeId::M_IT_NA_1) {
    // The sequence form carries only the first address: one ASDU per run of consecutive point
    // numbers, each split to what one frame holds.
    std::size_t begin = 0;
    // i runs one past the end to flush the last run, and that test comes first so that values[i]
    // is not read there. Points 5, 6, 7, 10 give one frame for 5-7 and one for 10; 50 consecutive
    // points give frames of 48 and 2. An empty list sends nothing.
    for (std::size_t i = 1; i <= values.size(); ++i) {
      if (i == values.size() || values[i - 1].PointNo + 1 != values[i].PointNo ||
          i - begin == iec104::kMaxIntegratedTotals) {
        co_await sendElectricityCumu(common, values.subspan(begin, i - begin), cause, o);
        begin = i;
      }
    }
    co_return;
  }
  const std::size_t most = type == TypeId::M_SP_NA_1   ? iec104::kMaxSinglePoints
                           : type == TypeId::M_ME_NA_1 ? iec104::kMaxNormalizedValues
                                                       : iec104::MaxMeasured(type);
  // 130 single points at 60 a frame go out as 60, 60 and 10.
  for (std::size_t at = 0; at < values.size(); at += most) {
    auto chunk = values.subspan(at, std::min(most, values.size() - at));
    if (type == TypeId::M_SP_NA_1) {
      co_await sendSinglePointYX(common, chunk, cause, o);
    } else if (type == TypeId::M_ME_NA_1) {
      co_await sendtNormalizeYC(common, chunk, cause, o);
    } else {
      co_await sendMeasured(common, type, cause, MeasuredItems(chunk, 0), o);
    }
  }
}

double CompatibleLink::element(TypeId type, double value, double scale, bool& fits) const {
  // These types are sent unscaled, so `scale` is ignored and only the range test applies; `fits`
  // reports its result.
  if (type == TypeId::M_SP_NA_1 || type == TypeId::M_ME_NA_1 || type == TypeId::M_IT_NA_1) {
    fits = iec104::Encodable(type, value);
    return value;
  }
  return ElementValue(type, value, scale, fits);
}

asio::awaitable<void> CompatibleLink::sendUFrame(iec104::UCode cmd) {
  return build(Step::None, {{"发送启动U帧: [% X]"},
                            [cmd](int16_t, int16_t) -> iec104::Encoded { return iec104::encodeUFrame(cmd); }});
}

asio::awaitable<void> CompatibleLink::sendSFrame() {
  // Stepping rsn from the master's N(S) 7 gives N(R) 8, which acknowledges that frame; ssn stays
  // as it is.
  return build(Step::Rsn,
               {{"发送启动S帧: [% X]"}, [](int16_t, int16_t r) -> iec104::Encoded { return iec104::encodeSFrame(r); }});
}

asio::awaitable<void> CompatibleLink::sendTotalCallConfirm(uint16_t rtuPort, uint8_t originator) {
  return build(Step::Rsn, {{"发送总召唤确认: [% X]"}, [rtuPort, originator](int16_t s, int16_t r) {
                             return iec104::encodeTotalCallConfirm(s, r, rtuPort, originator);
                           }});
}

asio::awaitable<void> CompatibleLink::sendSinglePointYX(uint16_t rtuPort,
                                                        std::span<const models::DeviceFloatValueItem> valueList,
                                                        Cot cause, uint8_t originator) {
  // Steps ssn because the confirmation went first. More items than one frame holds make the encode
  // fail, so send() splits the list beforehand.
  return build(Step::Ssn, listAnswer({"发送单点遥信数据报文: [% X]", "单点遥信 数据个数超出单帧上限:%d>%d",
                                      "单点遥信 PointNo转换错误:%d,%s", "单点遥信 value转换错误:%+v,%s"},
                                     iec104::encodeSinglePointYX, rtuPort, valueList, originator, cause));
}

asio::awaitable<void> CompatibleLink::sendtNormalizeYC(uint16_t rtuPort,
                                                       std::span<const models::DeviceFloatValueItem> valueList,
                                                       Cot cause, uint8_t originator) {
  return build(Step::Ssn, listAnswer({"发送归一遥测数据报文: [% X]", "归一遥测 数据个数超出单帧上限:%d>%d", nullptr,
                                      "归一遥测 value转换错误:%+v,%s"},
                                     iec104::encodeNormalizeYC, rtuPort, valueList, originator, cause));
}

asio::awaitable<void> CompatibleLink::sendTotalCallEnd(uint16_t rtuPort, uint8_t originator) {
  return build(Step::Ssn, {{"发送总召唤激活结束: [% X]"}, [rtuPort, originator](int16_t s, int16_t r) {
                             return iec104::encodeTotalCallEnd(s, r, rtuPort, originator);
                           }});
}

asio::awaitable<void> CompatibleLink::sendElectricityTotalCallConfirm(uint16_t rtuPort, uint8_t originator) {
  return build(Step::Rsn, {{"发送电度总召唤确认: [% X]"}, [rtuPort, originator](int16_t s, int16_t r) {
                             return iec104::encodeElectricityTotalCallConfirm(s, r, rtuPort, originator);
                           }});
}

asio::awaitable<void> CompatibleLink::sendElectricityCumu(uint16_t rtuPort,
                                                          std::span<const models::DeviceFloatValueItem> valueList,
                                                          Cot cause, uint8_t originator) {
  // The point numbers must be consecutive: after a gap the master would count the wrong addresses
  // on from the first one.
  return build(Step::Ssn,
               listAnswer({"发送不带时标的电度量数据报文: [% X]", "不带时标的电度量 数据个数超出单帧上限:%d>%d",
                           "不带时标的电度量 PointNo转换错误:%+v,%s", "不带时标的电度量 value转换错误:%+v,%s"},
                          iec104::encodeElectricityCumu, rtuPort, valueList, originator, cause));
}

asio::awaitable<void> CompatibleLink::sendElectricityTotalCallEnd(uint16_t rtuPort, uint8_t originator) {
  return build(Step::Ssn, {{"发送电度总召唤结束: [% X]"}, [rtuPort, originator](int16_t s, int16_t r) {
                             return iec104::encodeElectricityTotalCallEnd(s, r, rtuPort, originator);
                           }});
}

asio::awaitable<void> CompatibleLink::sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte,
                                                          uint8_t originator) {
  // The time octets are copied into the encoder, since `tsByte` may refer to a buffer that has
  // changed by the time it runs.
  return build(Step::Rsn,
               {{"发送对时报文确认: [% X]", "对时报文 时标长度超出单帧上限:%d>%d"},
                [rtuPort, ts = std::vector<uint8_t>(tsByte.begin(), tsByte.end()), originator](int16_t s, int16_t r) {
                  return iec104::encodeTimeSyncConfirm(s, r, rtuPort, ts, originator);
                }});
}

asio::awaitable<void> CompatibleLink::sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  return build(Step::Rsn,
               {{"发送双点遥控选择/执行报文: [% X]"}, [rtuPort, c = echo(controlConfirm)](int16_t s, int16_t r) {
                  return iec104::encodeControlConfirmResp(s, r, rtuPort, c);
                }});
}

asio::awaitable<void> CompatibleLink::sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  return build(Step::Rsn, {{"发送双点遥控撤销报文: [% X]"}, [rtuPort, c = echo(controlConfirm)](int16_t s, int16_t r) {
                             return iec104::encodeControlCancelResp(s, r, rtuPort, c);
                           }});
}

asio::awaitable<void> CompatibleLink::sendMeasured(uint16_t rtuPort, TypeId type, Cot cause,
                                                   std::span<const iec104::Measured> items, uint8_t originator) {
  // The answer owns a copy of the items, so the span need only live until this call returns.
  return build(Step::Ssn, MeasuredAnswer(rtuPort, type, cause,
                                         std::vector<iec104::Measured>(items.begin(), items.end()), originator));
}

}  // namespace relay::service
