#include "service/command.h"

#include <charconv>
#include <cmath>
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
using iec104::TypeId;

constexpr std::size_t kAddressOctets = 3;
constexpr uint8_t kTaggedOffset = 13;  // 58..64 are 45..51 with CP56Time2a

// The element of a command type without its time tag.
uint8_t elementOctets(uint8_t plain) {
  switch (plain) {
    case +TypeId::C_SE_NA_1:
    case +TypeId::C_SE_NB_1: return 3;  // NVA or SVA, QOS
    case +TypeId::C_SE_NC_1: return 5;  // float, QOS
    case 51: return 4;                  // BSI
    default: return 1;                  // SCO, DCO, RCO
  }
}

uint8_t plainType(uint8_t type) { return type >= 58 ? static_cast<uint8_t>(type - kTaggedOffset) : type; }
bool tagged(uint8_t type) { return type >= 58; }
// Types with an S/E bit; the bitstring is always a direct command.
bool hasSelect(uint8_t plain) { return plain != 51; }

std::size_t objectOctets(uint8_t type) {
  return kAddressOctets + elementOctets(plainType(type)) + (tagged(type) ? iec104::kCP56Octets : 0);
}

// What a refusal or a confirmation sends back: the data unit identifier and, when the request
// carries one, its first object, with the object count saying which.
std::vector<uint8_t> commandMirror(std::span<const uint8_t> asdu, std::size_t object) {
  const std::size_t whole = iec104::kAsduHeaderOctets + object;
  const bool hasObject = asdu.size() >= whole && (asdu[1] & 0x7F) >= 1;
  std::vector<uint8_t> m(asdu.begin(), asdu.begin() + (hasObject ? whole : iec104::kAsduHeaderOctets));
  m[1] = static_cast<uint8_t>((asdu[1] & 0x80) | (hasObject ? 1 : 0));
  return m;
}

// A command element as read, checked against what the profile serves.
struct Element {
  bool select = false;
  std::optional<int64_t> state;  // SCS, DCS or RCS
  json::Value value;             // set-points and bitstrings: the engineering value
  uint8_t qualifier = 0;         // QU or QL
  // The element with S/E cleared: what a select and its execute must agree on.
  std::vector<uint8_t> command;
  const char* invalid = nullptr;
};

// A short float as the master meant it: its shortest decimal text read back as a double, so
// that 0.1 reaches the platform as 0.1 and not as 0.100000001490116.
double floatValue(float f) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(text, end, d);
  return d;
}

Element readElement(uint8_t plain, std::span<const uint8_t> e, double scale, bool standard) {
  Element out;
  out.command.assign(e.begin(), e.end());
  auto quPermitted = [&](uint8_t qu) { return qu == 0 || (standard && qu <= 3); };
  switch (plain) {
    case +TypeId::C_SC_NA_1:
    case +TypeId::C_DC_NA_1:
    case +TypeId::C_RC_NA_1: {
      const uint8_t octet = e[0];
      out.select = (octet & 0x80) != 0;
      out.qualifier = static_cast<uint8_t>((octet >> 2) & 0x1F);
      out.command[0] = octet & 0x7F;
      if (plain == +TypeId::C_SC_NA_1) {
        out.state = octet & 0x01;  // SCS: 0 off, 1 on
        if ((octet & 0x02) != 0) out.invalid = "命令状态或限定词非法";
      } else {
        out.state = octet & 0x03;  // DCS 1 off, 2 on; RCS 1 lower, 2 higher; 0 and 3 not permitted
        if (*out.state == 0 || *out.state == 3) out.invalid = "命令状态或限定词非法";
      }
      if (!quPermitted(out.qualifier)) out.invalid = "命令状态或限定词非法";
      break;
    }
    case +TypeId::C_SE_NA_1:
    case +TypeId::C_SE_NB_1:
    case +TypeId::C_SE_NC_1: {
      const std::size_t qosAt = e.size() - 1;
      const uint8_t qos = e[qosAt];
      out.select = (qos & 0x80) != 0;
      out.qualifier = qos & 0x7F;
      out.command[qosAt] = qos & 0x7F;
      if (plain == +TypeId::C_SE_NA_1) {
        const auto nva = static_cast<int16_t>(iec104::getU16LE(e, 0));
        out.value = nva / 32767.0 * scale;
      } else if (plain == +TypeId::C_SE_NB_1) {
        out.value = static_cast<int64_t>(static_cast<int16_t>(iec104::getU16LE(e, 0)));
      } else {
        const auto f = std::bit_cast<float>(iec104::getU32LE(e, 0));
        if (!std::isfinite(f)) {
          out.invalid = "设定值非法";
        } else {
          out.value = floatValue(f);
        }
      }
      // The compatible profile has never passed a qualifier on.
      if (!standard && out.qualifier != 0) out.invalid = "命令状态或限定词非法";
      break;
    }
    default:  // bitstring
      out.value = static_cast<int64_t>(iec104::getU32LE(e, 0));
      break;
  }
  return out;
}

// The time tag of a command, read as UTC; why it is refused, or null.
const char* checkTimeTag(std::span<const uint8_t> octets, std::chrono::system_clock::duration maxDelay) {
  using namespace std::chrono;
  const iec104::CP56Time2a t = iec104::readCP56Time2a(octets);
  if (t.invalid) return "时标无效";
  const year_month_day date{year{2000 + t.year}, month{t.month}, day{t.day}};
  if (!t.valid() || !date.ok()) return "时标字段越界";
  const auto tag = sys_days{date} + hours{t.hour} + minutes{t.minute} + milliseconds{t.milliseconds};
  const auto now = system_clock::now();
  if (tag < now - maxDelay) return "时标过旧";
  if (tag > now + maxDelay) return "时标超前";
  return nullptr;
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

// The command record of an execute: the platform's codes in "controlType" (single command 1 on,
// 0 off; double command 1 off, 2 on; regulating step 1 lower, 2 higher; 0 for set-points and
// bitstrings, whose "value" carries what to set), a pulse or persistence qualifier when one was
// asked for, and who commanded.
entity::CmdHandlerConfig commandRecord(const entity::CommandStruct& point, const Element& e,
                                       const std::string& identity) {
  entity::CmdHandlerConfig cmd;
  cmd.Table = point.Table.ID;
  cmd.TableData = point.TableData.ID;
  cmd.Name = point.CommandName.Name;
  std::map<std::string, json::Value> params;
  if (e.state) {
    params.emplace("controlType", *e.state);
  } else {
    params.emplace("controlType", 0);
    params.emplace("value", e.value);
  }
  if (e.qualifier != 0) params.emplace("qualifier", static_cast<int64_t>(e.qualifier));
  cmd.Params = std::move(params);
  if (!identity.empty()) cmd.Authorizers = std::vector<std::string>{identity};
  return cmd;
}

// The platform call of an execute, owning everything it reads: it may outlive the wait for it.
std::function<Error()> commandCall(std::shared_ptr<apiclient::API> api, std::string project,
                                   entity::CmdHandlerConfig cmd, Context ctx) {
  return [api = std::move(api), project = std::move(project), cmd = std::move(cmd), ctx = std::move(ctx)] {
    json::Value answer;
    return api->ChangeCommand(ctx, project, "", cmd, answer);
  };
}

}  // namespace

bool Commands::IsCommandType(uint8_t type) { return (type >= 45 && type <= 51) || (type >= 58 && type <= 64); }

bool Commands::serves(uint8_t type) const {
  if (!IsCommandType(type)) return false;
  const uint8_t plain = plainType(type);
  return plain == +TypeId::C_DC_NA_1 || (tables_ && tables_->HasCommands(plain));
}

asio::awaitable<void> Commands::serve(Request req, Reply& reply) {
  const bool cancel = req.cause == +Cot::Deactivation;
  const uint16_t common = req.common;
  const uint8_t type = req.type;
  const uint8_t plain = plainType(type);
  const std::string& who = settings_.identity;
  logger::Infof(cancel ? "主站站发送遥控撤销请求帧" : "主站站发送遥控预置/执行请求帧");
  const Cot confirm = cancel ? Cot::DeactivationCon : Cot::ActivationCon;
  const std::span<const uint8_t> asdu = req.asdu;
  const std::size_t object = objectOctets(type);
  req.echo = commandMirror(asdu, object);
  auto refuse = [&](Cot cause, const char* why) {
    logger::Warnf("遥控命令被拒绝: 公共地址=%d,报文=[% X],原因=%s,身份=%s", common, asdu, why, who);
    metrics::CommandNegative(static_cast<uint8_t>(iec104::kCotNegative | +cause));
    return cause == confirm ? reply.confirm(req, true) : reply.refuse(req, cause);
  };

  // Exactly one object, and exactly the octets it takes (the sequence form carries the same).
  if ((asdu[1] & 0x7F) != 1 || asdu.size() != iec104::kAsduHeaderOctets + object) {
    co_return co_await refuse(confirm, "信息对象个数与报文长度不符");
  }
  if (!settings_.mayCommand) co_return co_await refuse(confirm, "主站无遥控权限");
  if (!tables_->Find(common)) co_return co_await refuse(Cot::UnknownCommonAddress, "公共地址未配置");
  // All three address octets: an address beyond 16 bits is no command point of this station.
  const int64_t pointNo = static_cast<int64_t>(iec104::getU24LE(asdu, iec104::kAsduHeaderOctets)) - kCommandAddressBase;
  auto points = tables_->Find(common, plain);
  const entity::DeviceCacheData::CommandMap* commands = points ? &points->GetCommands() : nullptr;
  auto it = commands ? commands->find(pointNo) : entity::DeviceCacheData::CommandMap::const_iterator{};
  if (!commands || it == commands->end()) co_return co_await refuse(Cot::UnknownObjectAddress, "遥控点未配置");
  const entity::CommandStruct& point = it->second;

  const std::size_t elementAt = iec104::kAsduHeaderOctets + kAddressOctets;
  const Element e =
      readElement(plain, asdu.subspan(elementAt, elementOctets(plain)), point.FullScale(), settings_.standard);
  // Selections are kept in the standard profile, and in the compatible one on the points whose
  // document requires them; every other point is answered as it always has been.
  const bool required = point.SelectRequired() && hasSelect(plain);
  const bool keepsSelections = hasSelect(plain) && (settings_.standard || required);
  const Selections::Point key{common, plain, pointNo};
  Selections& selections = *settings_.selections;
  // A refused execute ends the connection's own selection of the point as an executed one does.
  auto refuseExecute = [&](const char* why) {
    if (!cancel && !e.select && keepsSelections) {
      bool other = false;
      selections.take(key, settings_.owner, other);
    }
    return refuse(confirm, why);
  };

  if (e.invalid) co_return co_await refuseExecute(e.invalid);
  if (tagged(type)) {
    if (const char* why = checkTimeTag(asdu.subspan(elementAt + elementOctets(plain)), settings_.maxDelay)) {
      co_return co_await refuseExecute(why);
    }
  }

  if (cancel) {
    if (keepsSelections || (settings_.standard && !hasSelect(plain))) {
      bool other = false;
      if (!hasSelect(plain) || !selections.take(key, settings_.owner, other)) {
        co_return co_await refuse(confirm, "无可撤销的选择");
      }
    }
    logger::Infof("遥控撤销: 公共地址=%d, 点号=%d, 类型=%d, 身份=%s", common, pointNo, type, who);
    metrics::CommandPositive();
    co_return co_await reply.confirm(req, false);
  }

  if (e.select && hasSelect(plain)) {
    if (keepsSelections &&
        selections.select(key, settings_.owner, type, e.command, req.test) == Selections::SelectResult::HeldByOther) {
      co_return co_await refuse(confirm, "遥控点已被其他主站选择");
    }
    logger::Infof("遥控选择: 公共地址=%d, 点号=%d, 类型=%d, 身份=%s", common, pointNo, type, who);
    metrics::CommandPositive();
    co_return co_await reply.confirm(req, false);
  }

  if (keepsSelections) {
    bool other = false;
    auto selected = selections.take(key, settings_.owner, other);
    if (other) co_return co_await refuse(confirm, "遥控点已被其他主站选择");
    if (selected) {
      // The selection ends here whatever follows; the execute must be the command selected.
      if (selected->type != type || selected->command != e.command || selected->test != req.test) {
        co_return co_await refuse(confirm, "执行与选择不符");
      }
    } else if (required) {
      co_return co_await refuse(confirm, "遥控点要求先选择后执行");
    }
  }

  if (req.test) {
    // Checked as any execute; a test operates nothing.
    logger::Infof("测试遥控命令, 不下发平台: 公共地址=%d, 点号=%d, 类型=%d, 身份=%s", common, pointNo, type, who);
  } else {
    auto deadline = WithTimeout(Context::Background(), settings_.timeout);
    bool overran = false;
    Error err =
        co_await callWithin(*platformPool_, co_await asio::this_coro::executor, settings_.timeout,
                            commandCall(api_, projectID_, commandRecord(point, e, who), deadline.first), &overran);
    deadline.second();
    if (err) {
      logger::Errorf("发生开合遥控指令失败. %s, 公共地址=%d, 点号=%d", err, common, pointNo);
      logger::Infof("遥控执行结果: 公共地址=%d, 点号=%d, 类型=%d, 身份=%s, 结果=失败", common, pointNo, type, who);
      if (overran) {
        metrics::CommandDeadline();
      } else {
        metrics::CommandPlatformError();
      }
      metrics::CommandNegative(static_cast<uint8_t>(iec104::kCotNegative | +confirm));
      co_return co_await reply.confirm(req, true);
    }
    logger::Infof("遥控执行结果: 公共地址=%d, 点号=%d, 类型=%d, 身份=%s, 结果=成功", common, pointNo, type, who);
  }
  metrics::CommandPositive();
  co_await reply.confirm(req, false);
  if (settings_.standard) co_await reply.terminate(req);
}

}  // namespace relay::service
