/*
 * Answers a counter interrogation in a fixed order: check the address and the qualifier, confirm,
 * collect the totals, send them sorted and without duplicates, terminate. A rejected request gets
 * one refusal or negative confirmation and nothing more, and serve() still returns an empty error
 * for it.
 */
#include "service/counter_interrogation.h"

#include <algorithm>
#include <map>
#include <vector>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "utils/sort_int.h"

namespace relay::service {

namespace {
using iec104::Cot;
using iec104::TypeId;
constexpr uint8_t kRQTGeneral = 5;  // general counter request; 1-4 are the counter groups
}  // namespace

asio::awaitable<Error> CounterInterrogation::serve(const Request& req, Reply& reply) {
  logger::Infof("接收电度总召唤激活帧");
  const uint16_t common = req.common;
  if (!tables_->Find(common)) {
    logger::Warnf("电度总召唤的公共地址未配置: %d", common);
    co_await reply.refuse(req, Cot::UnknownCommonAddress);
    co_return Error{};
  }
  // QCC: request part (RQT, low six bits) and freeze/reset (FRZ, top two bits).
  const uint8_t qcc = req.qualifier;
  const uint8_t rqt = qcc & 0x3F;
  const uint8_t frz = qcc >> 6;
  // QCC 0x45 splits into request part 5 and freeze 1, so it is rejected; request parts 0 and 6-63
  // are too.
  if (frz != 0 || rqt < 1 || rqt > kRQTGeneral) {
    logger::Warnf("电度总召唤限定词不支持, 否定确认: 公共地址=%d,QCC=%d", common, qcc);
    co_await reply.confirm(req, true);
    co_return Error{};
  }
  const int64_t group = rqt == kRQTGeneral ? 0 : rqt;
  // Group 0 gives cause 37, group 2 gives 39.
  const auto cause = static_cast<Cot>(+Cot::CounterInterrogated + group);
  const auto began = metrics::Clock::now();
  co_await reply.confirm(req, false);

  const auto found = co_await values_.collect(TypeId::M_IT_NA_1, common, group, reply);

  std::vector<int64_t> addrList;
  std::map<int64_t, models::DeviceFloatValueItem> cacheValueItemMap;
  for (const auto& item : found) {
    addrList.push_back(item.PointNo);
    // A point found twice keeps its last item, while addrList holds its number twice until the
    // erase below.
    cacheValueItemMap[item.PointNo] = item;
  }
  utils::SortInt(addrList);
  // std::unique drops only neighbouring equals, so the sort has to come first.
  addrList.erase(std::unique(addrList.begin(), addrList.end()), addrList.end());
  std::vector<models::DeviceFloatValueItem> valueList;
  valueList.reserve(addrList.size());
  for (int64_t addr : addrList) valueList.push_back(cacheValueItemMap[addr]);
  co_await reply.send(req, TypeId::M_IT_NA_1, cause, valueList);

  co_await reply.terminate(req);
  metrics::InterrogationDone(metrics::Interrogation::Counter, metrics::Clock::now() - began);
  co_return Error{};
}

}  // namespace relay::service
