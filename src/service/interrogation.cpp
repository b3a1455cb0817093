// The interrogation service: general interrogation (single points and normalised values) and
// counter interrogation (integrated totals), each value from the live value cache or, for the
// points the cache lacks, from one latest-data query per type.
#include <algorithm>
#include <map>
#include <string_view>
#include <optional>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/addresses.h"
#include "service/bound_points.h"
#include "service/client.h"
#include "service/platform_call.h"
#include "utils/sort_int.h"

namespace relay::service {

namespace {

using iec104::Cot;
using iec104::TypeId;

// The qualifier (QOI, QCC) follows the data unit identifier and the object's three address octets.
constexpr std::size_t kQualifierOctet = iec104::kAsduHeaderOctets + 3;
constexpr uint8_t kQOILastGroup = 36;  // group 16
constexpr uint8_t kRQTGeneral = 5;     // general counter request; 1-4 are the counter groups

// Sends `items` in frames of at most `perFrame` objects through `send`; an empty list sends
// nothing (an ASDU without objects tells a master nothing).
template <class Send>
asio::awaitable<void> sendInFrames(const std::vector<models::DeviceFloatValueItem>& items, std::size_t perFrame,
                                   Send send) {
  std::span<const models::DeviceFloatValueItem> rest(items);
  while (!rest.empty()) {
    auto chunk = rest.first(std::min(perFrame, rest.size()));
    co_await send(chunk);
    rest = rest.subspan(chunk.size());
  }
}

}  // namespace

asio::awaitable<Result<std::vector<models::DeviceFloatValueItem>>> Client::collect(TypeId type, uint16_t common,
                                                                                    int64_t group) {
  using Values = std::vector<models::DeviceFloatValueItem>;
  auto bound = settings.points->Find(common, +type);
  if (!bound) co_return Values{};
  const auto& points = bound->points;
  auto asked = [group](const BoundPoints::Point& p) { return group == 0 || p.group == group; };

  // The point a value of a (table, record, field) goes out under: when two asked points name the
  // same field, the higher address, for both.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> sendPoint(bound->keys.size(), kNone);
  for (uint32_t i = 0; i < points.size(); ++i) {
    if (asked(points[i])) sendPoint[points[i].key] = i;
  }
  std::vector<bool> answered(points.size());

  Values valueList;
  valueList.reserve(points.size());
  // Types 1, 9 and 15 of the compatible profile keep the platform value as their own encoders
  // write it; every other answer carries the standard element (a normalised value as its
  // fraction of the point's full scale).
  const bool standardElement =
      settings.link.standard() || (type != TypeId::M_SP_NA_1 && type != TypeId::M_ME_NA_1 && type != TypeId::M_IT_NA_1);
  // A value its type cannot carry goes out invalid at its own address, so that one bad value
  // costs one point and not the frame around it.
  auto add = [&](uint32_t key, double value, bool notTopical, Values& out) {
    const uint32_t at = sendPoint[key];
    const BoundPoints::Point& p = points[at];
    bool fits = false;
    double element = value;
    if (standardElement) {
      element = ElementValue(type, value, p.scale, fits);
    } else {
      fits = iec104::Encodable(type, value);
    }
    if (!fits) {
      const auto& tag = bound->table->GetTags().at(p.addr);
      logger::Warnf("值无法按类型%d编码, 以无效品质发送: 表=%s,记录=%s,标签=%s,值=%v", +type, tag.Table.ID,
                    tag.TableData.ID, tag.Tagid.ID, value);
    }
    out.push_back({p.addr, fits ? element : 0, !fits, notTopical});
    answered[at] = true;
  };

  // Cached values in address order; the others are asked of the platform.
  std::vector<apiclient::LatestQuery> queryList;
  {
    std::optional<models::DeviceCacheData::Reader> read;
    uint32_t reading = kNone;
    for (const auto& p : points) {
      if (!asked(p)) continue;
      if (p.record != reading) {
        read.reset();
        read.emplace(*bound->records[p.record]);
        reading = p.record;
      }
      if (auto r = (*read)(p.slot)) {
        add(p.key, r->Value, r->NotTopical, valueList);
      } else {
        const auto& tag = bound->table->GetTags().at(p.addr);
        queryList.push_back({{"id", tag.TableData.ID}, {"tableId", tag.Table.ID}, {"tagId", tag.Tagid.ID}});
      }
    }
  }

  if (!queryList.empty()) {
    std::vector<entity::LatestData> resultList;
    auto api = this->api;
    const std::string project = projectID;
    Error err = co_await awaitBlocking(*settings.platformPool, [&] {
      return api->PostLatest(Context::Background(), project, queryList, resultList);
    });
    if (err) {
      if (type == TypeId::M_ME_NA_1) {
        logger::Errorf("根据过滤器查询归一遥测时序数据失败. %s", err);
      } else {
        logger::Errorf("根据过滤器查询单点遥信时序数据失败. %s", err);
      }
      co_return Fail(err);
    }
    // The platform's values go first, in the order it gave them.
    Values fromPlatform;
    fromPlatform.reserve(points.size());
    for (const auto& d : resultList) {
      if (!d.ID.is_string()) continue;  // only a text record id names a configured point
      auto it = bound->keys.find(entity::TagKey{d.TableID, d.ID.get_ref<const std::string&>(), d.TagID});
      if (it == bound->keys.end() || sendPoint[it->second] == kNone) continue;
      add(it->second, d.Value, false, fromPlatform);
    }
    fromPlatform.insert(fromPlatform.end(), valueList.begin(), valueList.end());
    valueList = std::move(fromPlatform);
  }
  // Every asked point answers: one without a value is sent invalid.
  for (uint32_t i = 0; i < points.size(); ++i) {
    if (asked(points[i]) && !answered[i]) valueList.push_back({points[i].addr, 0, true});
  }
  co_return valueList;
}

asio::awaitable<void> Client::sendMeasuredInFrames(uint16_t common, TypeId type, Cot cause,
                                                  const std::vector<models::DeviceFloatValueItem>& values) {
  const uint8_t notTopical = settings.link.standard() ? iec104::kQualityNotTopical : 0;
  std::vector<iec104::Measured> items;
  items.reserve(values.size());
  for (const auto& v : values) {
    items.push_back({MonitorAddress(v.PointNo), v.Value,
                     static_cast<uint8_t>((v.Invalid ? iec104::kQualityInvalid : 0) | (v.NotTopical ? notTopical : 0))});
  }
  std::span<const iec104::Measured> rest(items);
  const std::size_t most = iec104::MaxMeasured(type);
  while (!rest.empty()) {
    auto chunk = rest.first(std::min(most, rest.size()));
    co_await sendMeasured(common, type, cause, chunk);
    rest = rest.subspan(chunk.size());
  }
}

asio::awaitable<Error> Client::totalCall(uint16_t common, std::span<const uint8_t> asdu) {
  logger::Infof("接收总召唤激活帧");
  if (!rtuCacheData->Find(common)) {
    logger::Warnf("总召唤的公共地址未配置: %d", common);
    co_await sendMirror(asdu, iec104::Cot::UnknownCommonAddress, true);
    co_return Error{};
  }
  // The standard profile answers the qualifier asked for and echoes it; the compatible one
  // answers every interrogation as a station interrogation.
  const bool standard = settings.link.standard();
  uint8_t qoi = iec104::kQOIStation;
  if (standard) {
    qoi = asdu.size() > kQualifierOctet ? asdu[kQualifierOctet] : 0;
    if (qoi < iec104::kQOIStation || qoi > kQOILastGroup) {
      logger::Warnf("总召唤限定词不支持, 否定确认: 公共地址=%d,QOI=%d", common, qoi);
      co_await sendQualifierEcho(asdu, Cot::ActivationCon, true);
      co_return Error{};
    }
  }
  const int64_t group = qoi - iec104::kQOIStation;
  const auto cause = static_cast<Cot>(+Cot::Interrogated + group);
  const auto began = metrics::Clock::now();
  if (standard) {
    co_await sendQualifierEcho(asdu, Cot::ActivationCon);
  } else {
    co_await sendTotalCallConfirm(common);
  }

  auto singles = co_await collect(TypeId::M_SP_NA_1, common, group);
  if (!singles) co_return singles.error();
  if (standard) {
    co_await sendMeasuredInFrames(common, TypeId::M_SP_NA_1, cause, *singles);
  } else {
    co_await sendInFrames(*singles, iec104::kMaxSinglePoints,
                          [&](auto chunk) { return sendSinglePointYX(common, chunk, cause); });
  }
  logger::Debugf("发送单点遥信完成:%d", singles->size());

  auto normalised = co_await collect(TypeId::M_ME_NA_1, common, group);
  if (!normalised) co_return normalised.error();
  if (standard) {
    co_await sendMeasuredInFrames(common, TypeId::M_ME_NA_1, cause, *normalised);
  } else {
    co_await sendInFrames(*normalised, iec104::kMaxNormalizedValues,
                          [&](auto chunk) { return sendtNormalizeYC(common, chunk, cause); });
  }
  logger::Debugf("发送归一遥测完成:%d", normalised->size());

  // The standard types a document may add come after the two above, so that a document without
  // them is answered frame for frame as before.
  for (TypeId more : {TypeId::M_DP_NA_1, TypeId::M_ME_NB_1, TypeId::M_ME_NC_1}) {
    auto values = co_await collect(more, common, group);
    if (!values) co_return values.error();
    co_await sendMeasuredInFrames(common, more, cause, *values);
  }

  if (standard) {
    co_await sendQualifierEcho(asdu, Cot::ActivationTerm);
  } else {
    co_await sendTotalCallEnd(common);
  }
  metrics::InterrogationDone(metrics::Interrogation::General, metrics::Clock::now() - began);
  logger::Debugf("发送总召结束完成");
  co_return Error{};
}

asio::awaitable<Error> Client::electricityTotalCall(uint16_t common, std::span<const uint8_t> asdu) {
  logger::Infof("接收电度总召唤激活帧");
  if (!rtuCacheData->Find(common)) {
    logger::Warnf("电度总召唤的公共地址未配置: %d", common);
    co_await sendMirror(asdu, iec104::Cot::UnknownCommonAddress, true);
    co_return Error{};
  }
  // QCC: request part (RQT, low six bits) and freeze/reset (FRZ, top two bits). The standard
  // profile answers the part asked for; it has no counters of its own to freeze or reset.
  const bool standard = settings.link.standard();
  int64_t group = 0;
  if (standard) {
    const uint8_t qcc = asdu.size() > kQualifierOctet ? asdu[kQualifierOctet] : 0;
    const uint8_t rqt = qcc & 0x3F;
    const uint8_t frz = qcc >> 6;
    if (frz != 0 || rqt < 1 || rqt > kRQTGeneral) {
      logger::Warnf("电度总召唤限定词不支持, 否定确认: 公共地址=%d,QCC=%d", common, qcc);
      co_await sendQualifierEcho(asdu, Cot::ActivationCon, true);
      co_return Error{};
    }
    if (rqt != kRQTGeneral) group = rqt;
  }
  const auto cause = static_cast<Cot>(+Cot::CounterInterrogated + group);
  const auto began = metrics::Clock::now();
  if (standard) {
    co_await sendQualifierEcho(asdu, Cot::ActivationCon);
  } else {
    co_await sendElectricityTotalCallConfirm(common);
  }

  auto found = co_await collect(TypeId::M_IT_NA_1, common, group);
  if (!found) co_return found.error();

  std::vector<int64_t> addrList;
  std::map<int64_t, models::DeviceFloatValueItem> cacheValueItemMap;
  for (const auto& item : *found) {
    addrList.push_back(item.PointNo);
    cacheValueItemMap[item.PointNo] = item;
  }
  utils::SortInt(addrList);
  addrList.erase(std::unique(addrList.begin(), addrList.end()), addrList.end());
  std::vector<models::DeviceFloatValueItem> valueList;
  for (int64_t addr : addrList) valueList.push_back(cacheValueItemMap[addr]);

  if (standard) {
    // Binary counter readings, every point at its own address.
    co_await sendMeasuredInFrames(common, TypeId::M_IT_NA_1, cause, valueList);
  } else {
    // The sequence form carries only the first address: one ASDU per run of consecutive point
    // numbers, each split to what one frame holds.
    std::vector<std::vector<models::DeviceFloatValueItem>> runs;
    for (const auto& item : valueList) {
      if (runs.empty() || runs.back().back().PointNo + 1 != item.PointNo ||
          runs.back().size() == iec104::kMaxIntegratedTotals) {
        runs.emplace_back();
      }
      runs.back().push_back(item);
    }
    for (const auto& run : runs) co_await sendElectricityCumu(common, run, cause);
  }

  if (standard) {
    co_await sendQualifierEcho(asdu, Cot::ActivationTerm);
  } else {
    co_await sendElectricityTotalCallEnd(common);
  }
  metrics::InterrogationDone(metrics::Interrogation::Counter, metrics::Clock::now() - began);
  co_return Error{};
}

}  // namespace relay::service
