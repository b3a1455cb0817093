#include "service/frame_builder.h"

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "service/client.h"
#include "utils/write_type_convert.h"

namespace relay::service {
namespace {

using models::DeviceFloatValueItem;
using utils::appendTypeConvert;
using utils::ConvertValue;
using Field = EncodeFailure::Field;

// Type identifications and causes of the frames sent.
constexpr uint8_t kSinglePoint = 0x01;
constexpr uint8_t kNormalized = 0x09;
constexpr uint8_t kIntegratedTotals = 0x0F;
constexpr uint8_t kDoubleCommand = 0x2E;
constexpr uint8_t kInterrogation = 0x64;
constexpr uint8_t kCounterInterrogation = 0x65;
constexpr uint8_t kClockSync = 0x67;
constexpr uint8_t kCauseActCon = 7;
constexpr uint8_t kCauseDeactCon = 9;
constexpr uint8_t kCauseActTerm = 10;
constexpr uint8_t kCauseInterrogated = 0x14;
constexpr uint8_t kCauseCounterRequest = 0x25;
constexpr uint8_t kQOIStation = 0x14;
constexpr uint8_t kQCCGeneral = 0x41;

// Appends octet by octet: g++ 12 at -O3 misreads vector::insert of an initializer list as an
// overflow (-Wstringop-overflow).
void put(std::vector<uint8_t>& f, std::initializer_list<uint8_t> octets) {
  for (uint8_t o : octets) f.push_back(o);
}

tl::unexpected<EncodeFailure> fail(Field f, Error e) { return tl::unexpected(EncodeFailure{f, std::move(e)}); }

// 68, a length placeholder, N(S), N(R): both numbers shifted left one bit, little-endian.
std::vector<uint8_t> startIFrame(int16_t ssn, int16_t rsn, std::size_t objectOctets) {
  std::vector<uint8_t> f;
  f.reserve(12 + objectOctets);
  const auto ns = static_cast<uint16_t>(static_cast<uint16_t>(ssn) << 1);
  const auto nr = static_cast<uint16_t>(static_cast<uint16_t>(rsn) << 1);
  put(f, {0x68, 0x00, static_cast<uint8_t>(ns), static_cast<uint8_t>(ns >> 8), static_cast<uint8_t>(nr),
                     static_cast<uint8_t>(nr >> 8)});
  return f;
}

// The length octet is the body's length; callers keep every body within kMaxApduBody.
std::vector<uint8_t> finish(std::vector<uint8_t>& f) {
  f[1] = static_cast<uint8_t>(f.size() - 2);
  return std::move(f);
}

// Type, VSQ, cause and originator 0, common address.
Error putHeader(std::vector<uint8_t>& f, uint8_t type, uint8_t vsq, uint8_t cause, uint16_t rtuPort) {
  put(f, {type, vsq, cause, 0x00});
  return appendTypeConvert(f, "UInt16LE", int64_t{rtuPort});
}

// An address through "UInt16LE" and a third octet 0. The sum wraps like any 64-bit integer, so a
// point number near the limits fails the range check rather than overflowing.
Error putAddress(std::vector<uint8_t>& f, int64_t address) {
  if (Error e = appendTypeConvert(f, "UInt16LE", address)) return e;
  f.push_back(0x00);
  return {};
}
int64_t monitorAddress(int64_t pointNo) {
  return static_cast<int64_t>(static_cast<uint64_t>(pointNo) + static_cast<uint64_t>(kMonitorAddressBase));
}

// The value's integer part for an integer field. A value with no 64-bit integer part (not a
// number, infinite, or beyond the 64-bit range) stays a float, which every integer type rejects.
ConvertValue integerPart(double v) {
  if (std::isfinite(v) && v >= -0x1p63 && v < 0x1p63) return static_cast<int64_t>(v);
  return v;
}

// Rounds to single precision as IEEE 754 does: beyond the largest float the result is infinite.
float toSingle(double v) {
  constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;  // halfway to the next power
  if (v >= overflow) return INFINITY;
  if (v <= -overflow) return -INFINITY;
  return static_cast<float>(v);
}

// The common layout of the one-object command replies: IOA 0 and one qualifier octet.
Encoded encodeCommandReply(int16_t ssn, int16_t rsn, uint8_t type, uint8_t cause, uint16_t rtuPort,
                           uint8_t qualifier) {
  auto f = startIFrame(ssn, rsn, 10);
  if (Error e = putHeader(f, type, 0x01, cause, rtuPort)) return fail(Field::CommonAddress, e);
  put(f, {0x00, 0x00, 0x00, qualifier});
  return finish(f);
}

Encoded encodeControl(int16_t ssn, int16_t rsn, uint8_t cause, uint16_t rtuPort, const models::ControlConfirm& c) {
  auto f = startIFrame(ssn, rsn, 10);
  if (Error e = putHeader(f, kDoubleCommand, 0x01, cause, rtuPort)) return fail(Field::CommonAddress, e);
  int64_t address = static_cast<int64_t>(static_cast<uint64_t>(c.PointNo) + static_cast<uint64_t>(kCommandAddressBase));
  if (c.PointNo >= 0 && c.PointNo <= 0xFFFF) address &= 0xFFFF;
  if (Error e = putAddress(f, address)) {
    EncodeFailure failure{Field::PointNo, e};
    failure.pointNo = c.PointNo;
    return tl::unexpected(failure);
  }
  const uint64_t dco = ((static_cast<uint64_t>(c.CommandType) << 7) & 0x80) | (static_cast<uint64_t>(c.ControlType) & 3);
  if (Error e = appendTypeConvert(f, "UInt8", static_cast<int64_t>(dco))) return fail(Field::Value, e);
  return finish(f);
}

tl::unexpected<EncodeFailure> tooMany(std::size_t count, std::size_t limit) {
  EncodeFailure failure{Field::TooMany, Error()};
  failure.count = count;
  failure.limit = limit;
  return tl::unexpected(failure);
}

tl::unexpected<EncodeFailure> badItem(Field f, Error e, const DeviceFloatValueItem& item) {
  EncodeFailure failure{f, std::move(e)};
  failure.pointNo = item.PointNo;
  failure.value = item.Value;
  return tl::unexpected(failure);
}

// Single points and normalised values: SQ = 0, every object with its own address.
Encoded encodeMonitorList(int16_t ssn, int16_t rsn, uint8_t type, uint16_t rtuPort,
                          std::span<const DeviceFloatValueItem> valueList, std::size_t limit,
                          const char* valueType, std::size_t objectSize) {
  if (valueList.size() > limit) return tooMany(valueList.size(), limit);
  auto f = startIFrame(ssn, rsn, 4 + objectSize * valueList.size());
  f.push_back(type);
  if (Error e = appendTypeConvert(f, "UInt8", static_cast<int64_t>(valueList.size()))) return fail(Field::Count, e);
  put(f, {kCauseInterrogated, 0x00});
  if (Error e = appendTypeConvert(f, "UInt16LE", int64_t{rtuPort})) return fail(Field::CommonAddress, e);
  for (const auto& item : valueList) {
    if (Error e = putAddress(f, monitorAddress(item.PointNo))) return badItem(Field::PointNo, e, item);
    if (Error e = appendTypeConvert(f, valueType, integerPart(item.Value))) return badItem(Field::Value, e, item);
    if (type == kNormalized) f.push_back(0x00);  // QDS
  }
  return finish(f);
}

}  // namespace

std::vector<uint8_t> encodeUFrame(UCode cmd) { return {0x68, 0x04, cmd[0], cmd[1], cmd[2], cmd[3]}; }

std::vector<uint8_t> encodeSFrame(int16_t rsn) {
  const auto nr = static_cast<uint16_t>(static_cast<uint16_t>(rsn) << 1);
  return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr), static_cast<uint8_t>(nr >> 8)};
}

Encoded encodeTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort) {
  return encodeCommandReply(ssn, rsn, kInterrogation, kCauseActCon, rtuPort, kQOIStation);
}

Encoded encodeTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort) {
  return encodeCommandReply(ssn, rsn, kInterrogation, kCauseActTerm, rtuPort, kQOIStation);
}

Encoded encodeElectricityTotalCallConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort) {
  return encodeCommandReply(ssn, rsn, kCounterInterrogation, kCauseActCon, rtuPort, kQCCGeneral);
}

Encoded encodeElectricityTotalCallEnd(int16_t ssn, int16_t rsn, uint16_t rtuPort) {
  return encodeCommandReply(ssn, rsn, kCounterInterrogation, kCauseActTerm, rtuPort, kQCCGeneral);
}

Encoded encodeSinglePointYX(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const DeviceFloatValueItem> valueList) {
  return encodeMonitorList(ssn, rsn, kSinglePoint, rtuPort, valueList, kMaxSinglePoints, "UInt8", 4);
}

Encoded encodeNormalizeYC(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const DeviceFloatValueItem> valueList) {
  return encodeMonitorList(ssn, rsn, kNormalized, rtuPort, valueList, kMaxNormalizedValues, "UInt16LE", 6);
}

Encoded encodeElectricityCumu(int16_t ssn, int16_t rsn, uint16_t rtuPort,
                              std::span<const DeviceFloatValueItem> valueList) {
  if (valueList.size() > kMaxIntegratedTotals) return tooMany(valueList.size(), kMaxIntegratedTotals);
  auto f = startIFrame(ssn, rsn, 7 + 5 * valueList.size());
  f.push_back(kIntegratedTotals);
  const std::size_t vsqAt = f.size();
  if (Error e = appendTypeConvert(f, "UInt8", static_cast<int64_t>(valueList.size()))) return fail(Field::Count, e);
  if (f[vsqAt] > 0x7F) return fail(Field::Count, errs::New("sequence count above 127"));
  f[vsqAt] |= 0x80;  // SQ = 1: one address, consecutive objects
  put(f, {kCauseCounterRequest, 0x00});
  if (Error e = appendTypeConvert(f, "UInt16LE", int64_t{rtuPort})) return fail(Field::CommonAddress, e);
  if (!valueList.empty()) {
    if (Error e = putAddress(f, monitorAddress(valueList[0].PointNo))) return badItem(Field::PointNo, e, valueList[0]);
  }
  for (const auto& item : valueList) {
    if (Error e = appendTypeConvert(f, "FloatLE", toSingle(item.Value))) return badItem(Field::Value, e, item);
    f.push_back(0x00);  // sequence notation
  }
  return finish(f);
}

Encoded encodeTimeSyncConfirm(int16_t ssn, int16_t rsn, uint16_t rtuPort, std::span<const uint8_t> tsByte) {
  if (tsByte.size() > kMaxTimeOctets) return tooMany(tsByte.size(), kMaxTimeOctets);
  auto f = startIFrame(ssn, rsn, 9 + tsByte.size());
  if (Error e = putHeader(f, kClockSync, 0x01, kCauseActCon, rtuPort)) return fail(Field::CommonAddress, e);
  put(f, {0x00, 0x00, 0x00});
  f.insert(f.end(), tsByte.begin(), tsByte.end());
  return finish(f);
}

Encoded encodeControlConfirmResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const models::ControlConfirm& c) {
  return encodeControl(ssn, rsn, kCauseActCon, rtuPort, c);
}

Encoded encodeControlCancelResp(int16_t ssn, int16_t rsn, uint16_t rtuPort, const models::ControlConfirm& c) {
  return encodeControl(ssn, rsn, kCauseDeactCon, rtuPort, c);
}

// ---- the session's builders ----

asio::awaitable<void> Client::queue(Frame frame) {
  noteSent(frame);
  // A closed queue means the writer has stopped and the session is ending: the frame is dropped.
  co_await sendChan.async_send(asio::error_code{}, std::move(frame),
                               asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Client::sendUFrame(UCode cmd) {
  Frame f = encodeUFrame(cmd);
  logger::Infof("发送启动U帧: [% X]", f);
  co_await queue(std::move(f));
}

asio::awaitable<void> Client::sendSFrame() {
  const Step s = stepRsn();
  Frame f = encodeSFrame(s.rsn);
  logger::Infof("发送启动S帧: [% X]", f);
  co_await queue(std::move(f));
}

asio::awaitable<void> Client::sendTotalCallConfirm(uint16_t rtuPort) {
  const Step s = stepRsn();
  auto f = encodeTotalCallConfirm(s.ssn, s.rsn, rtuPort);
  if (!f) {
    restoreRsn(s.before);
    co_return;
  }
  logger::Infof("发送总召唤确认: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendSinglePointYX(uint16_t rtuPort, std::span<const DeviceFloatValueItem> valueList) {
  const Step s = stepSsn();
  auto f = encodeSinglePointYX(s.ssn, s.rsn, rtuPort, valueList);
  if (!f) {
    restoreSsn(s.before);
    const EncodeFailure& e = f.error();
    switch (e.field) {
      case Field::TooMany: logger::Errorf("单点遥信 数据个数超出单帧上限:%d>%d", e.count, e.limit); break;
      case Field::CommonAddress: logger::Errorf("单点遥信 rtu转换错误:%d,%s", rtuPort, e.err.text()); break;
      case Field::PointNo: logger::Errorf("单点遥信 PointNo转换错误:%d,%s", e.pointNo, e.err.text()); break;
      case Field::Value: logger::Errorf("单点遥信 value转换错误:%+v,%s", e.value, e.err.text()); break;
      case Field::Count: break;
    }
    co_return;
  }
  logger::Infof("发送单点遥信数据报文: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendtNormalizeYC(uint16_t rtuPort, std::span<const DeviceFloatValueItem> valueList) {
  const Step s = stepSsn();
  auto f = encodeNormalizeYC(s.ssn, s.rsn, rtuPort, valueList);
  if (!f) {
    restoreSsn(s.before);
    const EncodeFailure& e = f.error();
    if (e.field == Field::TooMany) logger::Errorf("归一遥测 数据个数超出单帧上限:%d>%d", e.count, e.limit);
    if (e.field == Field::Value) logger::Errorf("归一遥测 value转换错误:%+v,%s", e.value, e.err.text());
    co_return;
  }
  logger::Infof("发送归一遥测数据报文: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendTotalCallEnd(uint16_t rtuPort) {
  const Step s = stepSsn();
  auto f = encodeTotalCallEnd(s.ssn, s.rsn, rtuPort);
  if (!f) {
    restoreSsn(s.before);
    co_return;
  }
  logger::Infof("发送总召唤激活结束: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendElectricityTotalCallConfirm(uint16_t rtuPort) {
  const Step s = stepRsn();
  auto f = encodeElectricityTotalCallConfirm(s.ssn, s.rsn, rtuPort);
  if (!f) {
    restoreRsn(s.before);
    co_return;
  }
  logger::Infof("发送电度总召唤确认: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendElectricityCumu(uint16_t rtuPort, std::span<const DeviceFloatValueItem> valueList) {
  const Step s = stepSsn();
  auto f = encodeElectricityCumu(s.ssn, s.rsn, rtuPort, valueList);
  if (!f) {
    restoreSsn(s.before);
    const EncodeFailure& e = f.error();
    switch (e.field) {
      case Field::TooMany: logger::Errorf("不带时标的电度量 数据个数超出单帧上限:%d>%d", e.count, e.limit); break;
      case Field::PointNo: logger::Errorf("不带时标的电度量 PointNo转换错误:%+v,%s", e.pointNo, e.err.text()); break;
      case Field::Value: logger::Errorf("不带时标的电度量 value转换错误:%+v,%s", e.value, e.err.text()); break;
      case Field::Count:
      case Field::CommonAddress: break;
    }
    co_return;
  }
  logger::Infof("发送不带时标的电度量数据报文: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendElectricityTotalCallEnd(uint16_t rtuPort) {
  const Step s = stepSsn();
  auto f = encodeElectricityTotalCallEnd(s.ssn, s.rsn, rtuPort);
  if (!f) {
    restoreSsn(s.before);
    co_return;
  }
  logger::Infof("发送电度总召唤结束: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte) {
  const Step s = stepRsn();
  auto f = encodeTimeSyncConfirm(s.ssn, s.rsn, rtuPort, tsByte);
  if (!f) {
    restoreRsn(s.before);
    const EncodeFailure& e = f.error();
    if (e.field == Field::TooMany) logger::Errorf("对时报文 时标长度超出单帧上限:%d>%d", e.count, e.limit);
    co_return;
  }
  logger::Infof("发送对时报文确认: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  const Step s = stepRsn();
  auto f = encodeControlConfirmResp(s.ssn, s.rsn, rtuPort, controlConfirm);
  if (!f) {
    restoreRsn(s.before);
    co_return;
  }
  logger::Infof("发送双点遥控选择/执行报文: [% X]", *f);
  co_await queue(std::move(*f));
}

asio::awaitable<void> Client::sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm) {
  const Step s = stepRsn();
  auto f = encodeControlCancelResp(s.ssn, s.rsn, rtuPort, controlConfirm);
  if (!f) {
    restoreRsn(s.before);
    co_return;
  }
  logger::Infof("发送双点遥控撤销报文: [% X]", *f);
  co_await queue(std::move(*f));
}

}  // namespace relay::service
