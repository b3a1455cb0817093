#include "service/point_values.h"

#include <optional>

#include "base/context.h"
#include "logger/logger.h"
#include "service/platform_call.h"

namespace relay::service {

using iec104::TypeId;

QueryFailures::Event QueryFailures::record(Kind kind) {
  std::lock_guard g(lock_);
  Event e;
  e.opensBurst = bursts_[kind == Kind::Normalised ? 1 : 0].first(&e.suppressed);
  return e;
}

void PointValues::logFailure(TypeId type, const Error& err) {
  const bool normalised = type == TypeId::M_ME_NA_1;
  const auto e = failures_->record(normalised ? QueryFailures::Kind::Normalised : QueryFailures::Kind::SinglePoint);
  if (!e.opensBurst) return;
  const char* text = normalised ? "根据过滤器查询归一遥测时序数据失败. %s" : "根据过滤器查询单点遥信时序数据失败. %s";
  if (e.suppressed > 0) {
    logger::DefaultPtr()->WithField("suppressed", e.suppressed).Errorf(text, err);
  } else {
    logger::Errorf(text, err);
  }
}

asio::awaitable<std::vector<models::DeviceFloatValueItem>> PointValues::collect(TypeId type, uint16_t common,
                                                                                int64_t group, const Reply& reply,
                                                                                int64_t only) {
  using Values = std::vector<models::DeviceFloatValueItem>;
  auto bound = points_->Find(common, +type);
  if (!bound) co_return Values{};
  const auto& points = bound->points;
  auto asked = [group, only](const BoundPoints::Point& p) {
    return (group == 0 || p.group == group) && (only < 0 || p.addr == only);
  };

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
  // A value its type cannot carry goes out invalid at its own address, so that one bad value
  // costs one point and not the frame around it.
  auto add = [&](uint32_t key, double value, bool notTopical, Values& out) {
    const uint32_t at = sendPoint[key];
    const BoundPoints::Point& p = points[at];
    bool fits = false;
    const double element = reply.element(type, value, p.scale, fits);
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
    auto api = api_;
    const std::string project = projectID_;
    Error err = co_await awaitBlocking(
        *platformPool_, [&] { return api->PostLatest(Context::Background(), project, queryList, resultList); });
    if (err) {
      // The session goes on: the points asked for go out invalid below, as without a value.
      logFailure(type, err);
      resultList.clear();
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

}  // namespace relay::service
