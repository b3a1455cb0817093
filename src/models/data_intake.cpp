#include "models/data_intake.h"

#include <chrono>

#include "json/json.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "numberx/numberx.h"

namespace relay::models {

void recDataHandle(ProjectCacheData& cache, std::size_t expected, const std::vector<std::string>& parts,
                   std::string_view payload, const ChangeSink& onChanges) {
  const auto arrived = std::chrono::system_clock::now();
  if (parts.size() != expected || expected < 3) {
    logger::Warnf("解析topic失败，topic长度为%d不等于%d", parts.size(), expected);
    metrics::QueueDropped(metrics::QueueDrop::Topic);
    return;
  }
  const std::string& dataId = parts[parts.size() - 1];
  const std::string& tableId = parts[parts.size() - 2];
  const std::string& projectId = parts[parts.size() - 3];

  DataMessage msg;
  if (Error err = json::Unmarshal(payload, msg)) {
    logger::Warnf("接收的数据解序列化失败:%s", err);
    metrics::QueueDropped(metrics::QueueDrop::Payload);
    return;
  }
  msg.DataID = dataId;
  msg.TableID = tableId;

  std::size_t stored = 0;
  // The record is looked up once per message, and only once a field has a value to store.
  std::vector<GeneralTagInfo> changed;
  std::shared_ptr<DeviceCacheData> record;
  for (const auto& [field, raw] : msg.Fields) {
    auto value = numberx::GetFloat(raw);
    if (!value) continue;
    if (!record) record = cache.Get(projectId)->Get(tableId)->Get(dataId);
    GeneralTagInfo info{dataId, field, tableId, msg.Time, *value, false};
    if (!onChanges) {
      record->SetTag(field, std::move(info));
    } else if (record->UpdateTag(field, info)) {
      changed.push_back(std::move(info));
    }
    ++stored;
  }
  metrics::QueueDecoded(stored);
  if (!changed.empty()) {
    onChanges(changed,
              std::chrono::duration_cast<std::chrono::milliseconds>(arrived.time_since_epoch()).count());
  }
}

}  // namespace relay::models
