#include "service/command.h"

#include <functional>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/context.h"
#include "entity/command.h"
#include "iec104/elements.h"
#include "iec104/frames.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/addresses.h"

namespace relay::service {

namespace {

using iec104::Cot;

constexpr std::size_t kCommandObjectOctets = 4;  // IOA and DCO
constexpr std::size_t kCommandAsduOctets = iec104::kAsduHeaderOctets + kCommandObjectOctets;

// What a refusal or a confirmation sends back: the data unit identifier and, when the request
// carries one, its first object, with the object count saying which.
std::vector<uint8_t> commandMirror(std::span<const uint8_t> asdu) {
  const bool hasObject = asdu.size() >= kCommandAsduOctets && (asdu[1] & 0x7F) >= 1;
  std::vector<uint8_t> m(asdu.begin(), asdu.begin() + (hasObject ? kCommandAsduOctets : iec104::kAsduHeaderOctets));
  m[1] = static_cast<uint8_t>((asdu[1] & 0x80) | (hasObject ? 1 : 0));
  return m;
}

// Exactly one object, and exactly the octets it takes (the sequence form carries the same four).
bool oneWholeObject(std::span<const uint8_t> asdu) {
  return (asdu[1] & 0x7F) == 1 && asdu.size() == kCommandAsduOctets;
}

// Runs `call` (returning Error) on `pool` and waits at most `limit` for it on `ex`. A call that
// overruns keeps running on the pool with what it owns; its result is dropped and `*overran` set.
template <class F>
asio::awaitable<Error> callWithin(asio::thread_pool& pool, asio::any_io_executor ex,
                                  std::chrono::steady_clock::duration limit, F call, bool* overran) {
  struct Outcome {
    std::optional<Error> err;
  };
  auto out = std::make_shared<Outcome>();
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  asio::post(pool, [call = std::move(call), out, timer, ex]() mutable {
    Error err = call();
    // Back on the session's executor: the outcome and the timer are only touched there, and the
    // pool keeps no reference to the timer, which must not outlive the executor's context.
    asio::post(ex, [out = std::move(out), timer = std::move(timer), err = std::move(err)]() mutable {
      out->err = std::move(err);
      timer->cancel();
    });
  });
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (out->err) co_return *out->err;
  *overran = true;
  co_return errs::New("平台调用超时");
}

// The platform call of an execute, owning everything it reads: it may outlive the wait for it.
std::function<Error()> commandCall(std::shared_ptr<apiclient::API> api, std::string project,
                                   const entity::CommandStruct& point, int64_t state, Context ctx) {
  entity::CmdHandlerConfig cmd;
  cmd.Table = point.Table.ID;
  cmd.TableData = point.TableData.ID;
  cmd.Name = point.CommandName.Name;
  cmd.Params = std::map<std::string, json::Value>{{"controlType", state}};
  return [api = std::move(api), project = std::move(project), cmd = std::move(cmd), ctx = std::move(ctx)] {
    json::Value answer;
    return api->ChangeCommand(ctx, project, "", cmd, answer);
  };
}

}  // namespace

asio::awaitable<void> Commands::serve(Request req, Reply& reply) {
  const bool cancel = req.cause == +Cot::Deactivation;
  const uint16_t common = req.common;
  logger::Infof(cancel ? "主站站发送遥控撤销请求帧" : "主站站发送遥控预置/执行请求帧");
  const Cot confirm = cancel ? Cot::DeactivationCon : Cot::ActivationCon;
  const std::span<const uint8_t> asdu = req.asdu;
  req.echo = commandMirror(asdu);
  auto refuse = [&](Cot cause, const char* why) {
    logger::Warnf("遥控命令被拒绝: 公共地址=%d,报文=[% X],原因=%s", common, asdu, why);
    metrics::CommandNegative(static_cast<uint8_t>(iec104::kCotNegative | +cause));
    return cause == confirm ? reply.confirm(req, true) : reply.refuse(req, cause);
  };

  if (!oneWholeObject(asdu)) co_return co_await refuse(confirm, "信息对象个数与报文长度不符");
  if (!tables_->Find(common)) co_return co_await refuse(Cot::UnknownCommonAddress, "公共地址未配置");
  // All three address octets: an address beyond 16 bits is no command point of this station.
  const int64_t pointNo = static_cast<int64_t>(iec104::getU24LE(asdu, iec104::kAsduHeaderOctets)) - kCommandAddressBase;
  auto points = tables_->Find(common, +iec104::TypeId::C_DC_NA_1);
  const entity::DeviceCacheData::CommandMap* commands = points ? &points->GetCommands() : nullptr;
  auto it = commands ? commands->find(pointNo) : entity::DeviceCacheData::CommandMap::const_iterator{};
  if (!commands || it == commands->end()) co_return co_await refuse(Cot::UnknownObjectAddress, "遥控点未配置");

  const uint8_t dco = asdu[iec104::kAsduHeaderOctets + 3];
  const int64_t state = dco & 0x03;          // DCS: 1 off, 2 on; 0 and 3 are not permitted
  const bool qualified = (dco & 0x7C) != 0;  // QU: a pulse or persistence this station cannot give
  const bool select = (dco & 0x80) != 0;
  if (state == 0 || state == 3 || qualified) co_return co_await refuse(confirm, "命令状态或限定词非法");

  // A cancel has no selection to undo and a select operates nothing: neither reaches the platform.
  if (!cancel && !select) {
    auto deadline = WithTimeout(Context::Background(), timeout_);
    bool overran = false;
    Error err = co_await callWithin(*platformPool_, co_await asio::this_coro::executor, timeout_,
                                    commandCall(api_, projectID_, it->second, state, deadline.first), &overran);
    deadline.second();
    if (err) {
      logger::Errorf("发生开合遥控指令失败. %s, 公共地址=%d, 点号=%d", err, common, pointNo);
      if (overran) {
        metrics::CommandDeadline();
      } else {
        metrics::CommandPlatformError();
      }
      metrics::CommandNegative(static_cast<uint8_t>(iec104::kCotNegative | +confirm));
      co_return co_await reply.confirm(req, true);
    }
  }
  metrics::CommandPositive();
  co_await reply.confirm(req, false);
}

}  // namespace relay::service
