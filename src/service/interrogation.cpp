/*
 * Answers one general interrogation as a fixed sequence of awaited steps: confirmation, the values
 * type by type, termination. Each type is collected from the point values just before it is sent,
 * so a later type may show newer values than an earlier one. An unknown address or unsupported
 * qualifier ends the exchange before anything is collected, and still returns an empty Error.
 */
#include "service/interrogation.h"

#include "logger/logger.h"
#include "metrics/metrics.h"

namespace relay::service {

namespace {
using iec104::Cot;
using iec104::TypeId;
constexpr uint8_t kQOILastGroup = 36;  // group 16
}  // namespace

asio::awaitable<Error> Interrogation::serve(const Request& req, Reply& reply) {
  logger::Infof("接收总召唤激活帧");
  const uint16_t common = req.common;
  if (!tables_->Find(common)) {
    logger::Warnf("总召唤的公共地址未配置: %d", common);
    co_await reply.refuse(req, Cot::UnknownCommonAddress);
    co_return Error{};
  }
  const uint8_t qoi = req.qualifier;
  if (qoi < iec104::kQOIStation || qoi > kQOILastGroup) {
    logger::Warnf("总召唤限定词不支持, 否定确认: 公共地址=%d,QOI=%d", common, qoi);
    co_await reply.confirm(req, true);
    co_return Error{};
  }
  // The qualifier selects both the group and the cause: QOI 20 gives group 0, the whole station,
  // with cause 20; QOI 23 gives group 3 with cause 23.
  const int64_t group = qoi - iec104::kQOIStation;
  const auto cause = static_cast<Cot>(+Cot::Interrogated + group);
  // The measured time includes confirming and sending; refused requests are not counted.
  const auto began = metrics::Clock::now();
  co_await reply.confirm(req, false);

  auto singles = co_await values_.collect(TypeId::M_SP_NA_1, common, group, reply);
  co_await reply.send(req, TypeId::M_SP_NA_1, cause, singles);
  logger::Debugf("发送单点遥信完成:%d", singles.size());

  auto normalised = co_await values_.collect(TypeId::M_ME_NA_1, common, group, reply);
  co_await reply.send(req, TypeId::M_ME_NA_1, cause, normalised);
  logger::Debugf("发送归一遥测完成:%d", normalised.size());

  // The standard types a document may add come after the two above, so that a document without
  // them is answered frame for frame as one with only the two.
  for (TypeId more : {TypeId::M_DP_NA_1, TypeId::M_ME_NB_1, TypeId::M_ME_NC_1}) {
    auto values = co_await values_.collect(more, common, group, reply);
    co_await reply.send(req, more, cause, values);
  }

  co_await reply.terminate(req);
  metrics::InterrogationDone(metrics::Interrogation::General, metrics::Clock::now() - began);
  logger::Debugf("发送总召结束完成");
  co_return Error{};
}

}  // namespace relay::service
