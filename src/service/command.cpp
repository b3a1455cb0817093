// Double commands (select, execute, cancel) and clock synchronisation.
#include "entity/command.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/client.h"
#include "service/platform_call.h"

namespace relay::service {

namespace {

// The command as decoded: every signal of one ASDU carries the first object's values, so the
// last one serves; an ASDU without objects is point 0, execute, state 0.
models::ControlConfirm takeCommand(const std::vector<Signal>& signals) {
  models::ControlConfirm c;
  if (!signals.empty()) {
    c.PointNo = signals.back().PointNo;
    c.CommandType = signals.back().CommandType;
    c.ControlType = signals.back().ControlType;
  }
  return c;
}

}  // namespace

asio::awaitable<void> Client::controlCommand(uint16_t common, const std::vector<Signal>& signals) {
  logger::Infof("主站站发送遥控预置/执行请求帧");
  const models::ControlConfirm cc = takeCommand(signals);

  auto points = rtuCacheData->Get(common)->Get(+iec104::TypeId::C_DC_NA_1);
  const auto& commandSettingMap = points->GetCommands();
  auto it = commandSettingMap.find(cc.PointNo);
  bool platformFailed = false;
  if (it != commandSettingMap.end() && cc.CommandType == 0) {
    entity::CmdHandlerConfig cmd;
    cmd.Table = it->second.Table.ID;
    cmd.TableData = it->second.TableData.ID;
    cmd.Name = it->second.CommandName.Name;
    cmd.Params = std::map<std::string, json::Value>{{"controlType", cc.ControlType}};
    auto api = this->api;
    const std::string project = projectID;
    json::Value answer;
    Error err = co_await awaitBlocking(*settings.platformPool, [&] {
      return api->ChangeCommand(Context::Background(), project, "", cmd, answer);
    });
    if (err) logger::Errorf("发生开合遥控指令失败. %s", err);
    platformFailed = static_cast<bool>(err);
  }
  co_await sendControlConfirmResp(common, cc);
  // The confirmation is positive either way; the metric tells what happened at the platform.
  if (platformFailed) {
    metrics::CommandPlatformError();
  } else {
    metrics::CommandPositive();
  }
}

asio::awaitable<void> Client::controlCancel(uint16_t common, const std::vector<Signal>& signals) {
  logger::Infof("主站站发送遥控撤销请求帧");
  co_await sendControlCancelResp(common, takeCommand(signals));
}

asio::awaitable<void> Client::timeSync(uint16_t common, const std::vector<uint8_t>& tsByte) {
  logger::Infof("接收对时激活帧");
  co_await sendTimeSyncConfirm(common, tsByte);
}

}  // namespace relay::service
