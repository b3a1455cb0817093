/*
 * Builds answers as log texts paired with a deferred encoder. Nothing is encoded while an answer
 * is made: each lambda captures its input by value and runs once N(S) and N(R) are known, so what
 * a caller passed as a span may be gone by then. Frames whose octets are already laid out go
 * through encodeMirror; measured values, ready-made objects and clock confirmations have encoders
 * of their own. When encoding fails, LogEncodeFailure words the reason with the texts of the same
 * answer.
 */
#include "service/answer.h"

#include <algorithm>
#include <string>
#include <variant>

#include "base/format.h"
#include "logger/logger.h"
#include "service/addresses.h"
#include "utils/write_type_convert.h"

namespace relay::service {

namespace {

using Field = iec104::EncodeFailure::Field;
using iec104::Cot;

// The text of a number that does not fit its wire field, as the value conversion words it.
std::string conversionText(const iec104::EncodeFailure& e) {
  // The generic lambda accepts whichever number type was rejected, so the log shows the value as
  // it was before conversion.
  const std::string shown = std::visit([](auto v) { return utils::ConvertValue(v).display(); }, e.rejected);
  return Format("modbus:写入类型转换失败:%+v到%s", shown, e.wireType);
}

}  // namespace

// The formats in `texts` must take exactly the arguments passed here: count and limit, point
// number and reason, or value and reason. A null format silences that failure.
void LogEncodeFailure(const FrameTexts& texts, const iec104::EncodeFailure& e) {
  switch (e.field) {
    case Field::TooMany:
      if (texts.tooMany) logger::Errorf(texts.tooMany, e.count, e.limit);
      break;
    case Field::Address:  // the point number of the address that does not fit
      // Undoes the address mapping, so that address 0x6206 is logged as point 5.
      if (texts.pointNo) logger::Errorf(texts.pointNo, MonitorPointNo(e.address), conversionText(e));
      break;
    case Field::Value:
      if (texts.value) logger::Errorf(texts.value, e.value, conversionText(e));
      break;
  }
}

Answer MirrorAnswer(std::span<const uint8_t> echo, Cot cause, bool negative) {
  return {{"发送镜像确认报文: [% X]", "镜像确认 报文长度超出单帧上限:%d>%d"},
          [octets = std::vector<uint8_t>(echo.begin(), echo.end()), cause, negative](int16_t s, int16_t r) {
            return iec104::encodeMirror(s, r, octets, cause, negative);
          }};
}

Answer ConfirmationAnswer(const Request& req, bool negative) {
  // A negative confirmation, or a request without a decoded APDU, falls through to the plain echo
  // below.
  if (req.type == +iec104::TypeId::C_CS_NA_1 && !negative && req.apdu) {
    return {{"发送对时报文确认: [% X]", "对时报文 时标长度超出单帧上限:%d>%d"},
            [common = req.common, ts = req.apdu->ASDU.TsByte, o = req.originator](int16_t s, int16_t r) {
              return iec104::encodeTimeSyncConfirm(s, r, common, ts, o);
            }};
  }
  // Any cause other than deactivation is confirmed as an activation.
  const Cot cause = req.cause == +Cot::Deactivation ? Cot::DeactivationCon : Cot::ActivationCon;
  return MirrorAnswer(req.echo, cause, negative);
}

Answer QualifierEchoAnswer(std::span<const uint8_t> asdu, Cot cause, bool negative) {
  // One object: address and qualifier as received, whatever else the request carried.
  constexpr std::size_t kOctets = iec104::kAsduHeaderOctets + 4;
  // A longer request is cut to one object and a shorter one is padded with zeros, so the write to
  // echo[1] is always within bounds. That octet then announces a single object, whatever count the
  // request gave.
  std::vector<uint8_t> echo(asdu.begin(), asdu.begin() + std::min(asdu.size(), kOctets));
  echo.resize(kOctets, 0);
  echo[1] = 0x01;
  return {{"发送召唤确认/结束报文: [% X]"}, [echo = std::move(echo), cause, negative](int16_t s, int16_t r) {
            return iec104::encodeMirror(s, r, echo, cause, negative);
          }};
}

namespace {
// Spontaneous data: a routine frame, logged at debug level.
constexpr FrameTexts kEventTexts{"发送突发数据报文: [% X]", "数据报文 数据个数超出单帧上限:%d>%d",
                                 "数据报文 PointNo转换错误:%d,%s", "数据报文 value转换错误:%+v,%s", true};
}  // namespace

Answer MeasuredAnswer(uint16_t common, iec104::TypeId type, Cot cause, std::vector<iec104::Measured> items,
                      uint8_t originator) {
  static constexpr FrameTexts answer{"发送召唤数据报文: [% X]", "数据报文 数据个数超出单帧上限:%d>%d",
                                     "数据报文 PointNo转换错误:%d,%s", "数据报文 value转换错误:%+v,%s"};
  // The cause decides both the texts and the originator: spontaneous data is logged as routine and
  // drops the `originator` passed in.
  const bool spontaneous = cause == Cot::Spontaneous;
  return {spontaneous ? kEventTexts : answer,
          [common, type, cause, list = std::move(items), o = spontaneous ? uint8_t{0} : originator](
              int16_t s, int16_t r) { return iec104::encodeMeasured(s, r, type, cause, common, list, o); }};
}

// `count` must equal the number of objects in `objects` and fit one octet, since it is narrowed to
// uint8_t; neither is checked here.
Answer SpontaneousAnswer(uint16_t common, iec104::TypeId type, std::vector<uint8_t> objects, std::size_t count) {
  return {kEventTexts,
          [common, type, octets = std::move(objects), n = static_cast<uint8_t>(count)](int16_t s, int16_t r) {
            return iec104::Encoded(iec104::encodeObjects(s, r, type, Cot::Spontaneous, common, n, octets));
          }};
}

Answer EndOfInitialisationAnswer(uint16_t common, uint8_t coi) {
  // The common address goes low octet first: 0x0102 is sent as 02 01. The three zeros after it are
  // the object address.
  const std::vector<uint8_t> asdu{+iec104::TypeId::M_EI_NA_1,
                                  0x01,
                                  +Cot::Initialised,
                                  0,
                                  static_cast<uint8_t>(common & 0xFF),
                                  static_cast<uint8_t>(common >> 8),
                                  0,
                                  0,
                                  0,
                                  coi};
  return {{"发送初始化结束报文: [% X]"},
          [asdu](int16_t s, int16_t r) { return iec104::encodeMirror(s, r, asdu, Cot::Initialised, false); }};
}

std::vector<iec104::Measured> MeasuredItems(std::span<const models::DeviceFloatValueItem> values, uint8_t notTopical) {
  std::vector<iec104::Measured> items;
  items.reserve(values.size());
  for (const auto& v : values) {
    // Both quality bits can be set on one value. Passing 0 as `notTopical` leaves that state out
    // of the quality octet.
    items.push_back(
        {MonitorAddress(v.PointNo), v.Value,
         static_cast<uint8_t>((v.Invalid ? iec104::kQualityInvalid : 0) | (v.NotTopical ? notTopical : 0))});
  }
  return items;
}

}  // namespace relay::service
