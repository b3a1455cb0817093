/*
 * Takes one request of a session and has it answered, refused, logged or handed back. serve turns
 * a global request into one request per configured address, and serveOne picks the service. The
 * order of its tests matters: types read from the raw ASDU come first, then whatever the decoder
 * refused, and only then the switch that relies on a decoded APDU. Services are built anew for
 * each request, so what must outlast a request, such as selections, lives in the shared parts.
 */
#include "service/station.h"

#include <string>
#include <vector>

#include "iec104/frames.h"
#include "logger/logger.h"
#include "models/cause_message.h"

namespace relay::service {

namespace {
using iec104::Cot;
using iec104::TypeId;
}  // namespace

namespace {
// Fills in selections and an owner where the caller gave none, so that commands() and
// sessionEnded() can use both without checking. Given ones are kept, which lets several stations
// share one Selections under different owners.
StationParts withSelections(StationParts parts) {
  if (!parts.command.selections) parts.command.selections = std::make_shared<Selections>();
  if (parts.command.owner == 0) parts.command.owner = Selections::NewOwner();
  return parts;
}
}  // namespace

Station::Station(StationParts parts) : parts_(std::make_shared<const StationParts>(withSelections(std::move(parts)))) {}

// Releases by owner: the Selections object may be shared, so only this session's identity is
// passed.
void Station::sessionEnded() { parts_->command.selections->releaseAll(parts_->command.owner); }

// A new object per request still finds an earlier select, because the selections sit behind the
// shared pointer in the command settings.
Commands Station::commands() const {
  return Commands(parts_->tables, parts_->api, parts_->projectID, parts_->platformPool, parts_->command);
}

PointValues Station::values() const {
  return PointValues(parts_->points, parts_->api, parts_->projectID, parts_->platformPool, parts_->queryFailures);
}

asio::awaitable<Station::Outcome> Station::serve(Request req, Reply& reply) {
  // Only an activation is served per common address; anything else gets its one refusal.
  const bool global = req.common == kGlobalCommonAddress && req.asdu.size() >= iec104::kAsduHeaderOctets &&
                      req.cause == +Cot::Activation &&
                      (req.type == +TypeId::C_IC_NA_1 || req.type == +TypeId::C_CI_NA_1 ||
                       req.type == +TypeId::C_CS_NA_1 || req.type == +TypeId::C_RP_NA_1);
  // A global request that fails one of the conditions keeps 0xFFFF and is refused under it: an
  // interrogation with cause 3 gets cause 45 once, not once per address.
  if (!global) co_return co_await serveOne(std::move(req), reply);
  std::vector<uint16_t> commons;
  for (int64_t rtu : parts_->tables->Rtus()) {
    // RTU numbers are 64 bits wide and a common address 16, so the range is checked before the
    // cast. 0xFFFF itself is left out: 1, 3 and 70000 give 1 and 3.
    if (rtu >= 0 && rtu < kGlobalCommonAddress) commons.push_back(static_cast<uint16_t>(rtu));
  }
  logger::Infof("全局公共地址请求: 类型=%d,公共地址数=%d", req.type, commons.size());
  // Without any common address the request is answered as for an unknown one.
  if (commons.empty()) co_return co_await serveOne(std::move(req), reply);
  Outcome all;
  for (uint16_t common : commons) {
    // Each address is awaited to its end before the next starts, so their answers do not mix. The
    // request is passed without a move because the next round needs it whole.
    Outcome one = co_await serveOne(ForCommon(req, common), reply);
    all.answered = all.answered || one.answered;
    // An error means the session must end, so the remaining addresses are not served; answers
    // already given still count in answered.
    if (one.err) {
      all.err = std::move(one.err);
      break;
    }
    if (!all.unanswered) all.unanswered = std::move(one.unanswered);
  }
  co_return all;
}

asio::awaitable<Station::Outcome> Station::serveOne(Request req, Reply& reply) {
  const auto type = static_cast<TypeId>(req.type);
  const bool activation = req.cause == +Cot::Activation;
  // A command type that no command point takes fails serves() and falls through to the refusal as
  // an unknown type below.
  if (!req.apdu && type != TypeId::C_DC_NA_1 && Commands::IsCommandType(req.type) && commands().serves(req.type)) {
    // A command type that some command point of the station takes (the decoder reads only
    // double commands): the command service reads it from the ASDU.
    if (activation || req.cause == +Cot::Deactivation) {
      co_await commands().serve(std::move(req), reply);
    } else {
      co_await reply.refuse(req, Cot::UnknownCause);
    }
    co_return Outcome{{}, true};
  }
  // Served from the ASDU as received, whether the decoder knows the type (an ASDU without
  // objects decodes whatever its type) or not.
  if (type == TypeId::C_RD_NA_1) {
    PointValues values = this->values();
    Read service(parts_->tables, values);
    // Passed on whatever its cause; the service itself refuses a wrong one.
    co_await service.serve(req, reply);
    co_return Outcome{{}, true};
  }
  if (type == TypeId::C_TS_TA_1) {
    co_await SystemCommands(parts_->tables).test(req, reply);
    co_return Outcome{{}, true};
  }
  // With another cause, a decoded reset goes on to the switch, where it is logged as a
  // confirmation sent back.
  if (type == TypeId::C_RP_NA_1 && activation) {
    co_await SystemCommands(parts_->tables).reset(req, reply);
    co_return Outcome{{}, true};
  }
  if (!req.apdu) {
    // An ASDU the decoder refused: a double command without its whole object, or a type this
    // station does not know.
    if (type == TypeId::C_DC_NA_1 && (activation || req.cause == +Cot::Deactivation)) {
      co_await commands().serve(std::move(req), reply);
    } else if (type == TypeId::C_DC_NA_1) {
      co_await reply.refuse(req, Cot::UnknownCause);
    } else {
      logger::Warnf("不支持的类型标识: %d, 否定确认", req.type);
      co_await reply.refuse(req, Cot::UnknownType);
    }
    co_return Outcome{{}, true};
  }
  // From here on req.apdu is set, which the dereference and the move in the last cases depend on.
  switch (type) {
    case TypeId::C_IC_NA_1:
      if (activation) {
        PointValues values = this->values();
        // Named, and awaited apart from the result's initialiser: g++ 12 destroys a co_await's
        // result twice inside a braced initialiser.
        Interrogation service(parts_->tables, values);
        Error err = co_await service.serve(req, reply);
        // The error travels with answered set: the request had its service, yet the session must
        // end.
        co_return Outcome{std::move(err), true};
      }
      co_await reply.refuse(req, Cot::UnknownCause);
      co_return Outcome{{}, true};
    case TypeId::C_CI_NA_1:
      if (activation) {
        PointValues values = this->values();
        CounterInterrogation service(parts_->tables, values);
        Error err = co_await service.serve(req, reply);
        co_return Outcome{std::move(err), true};
      }
      co_await reply.refuse(req, Cot::UnknownCause);
      co_return Outcome{{}, true};
    case TypeId::C_CS_NA_1:
      // The address is checked here because ClockSync is not given the tables.
      if (activation && !parts_->tables->Find(req.common)) {
        logger::Warnf("对时的公共地址未配置: %d", req.common);
        co_await reply.refuse(req, Cot::UnknownCommonAddress);
      } else if (activation) {
        co_await ClockSync().serve(std::move(req), reply);
      } else {
        co_await reply.refuse(req, Cot::UnknownCause);
      }
      co_return Outcome{{}, true};
    case TypeId::C_DC_NA_1:
      if (activation || req.cause == +Cot::Deactivation) {
        co_await commands().serve(std::move(req), reply);
      } else {
        co_await reply.refuse(req, Cot::UnknownCause);
      }
      co_return Outcome{{}, true};
    case TypeId::C_SC_NA_1:
    case TypeId::C_RC_NA_1:
    case TypeId::C_SE_NA_1:
    case TypeId::C_SE_NB_1:
    case TypeId::C_SE_NC_1:
    // The outcome stays empty: nothing is sent back, and the session gets no APDU to keep.
    case TypeId::C_RP_NA_1: logReturned(*req.apdu); co_return Outcome{};
    default: co_return Outcome{{}, false, std::move(req.apdu)};
  }
}

// Single and step commands are logged just for the causes listed, others pass silently; set points
// and reset log the cause's text for anything but an activation confirmation.
void Station::logReturned(const iec104::APDU& apdu) {
  const uint16_t cause = apdu.ASDU.Cause;
  auto causeText = [&] { return std::string(models::CauseMessageMapping.at(cause)); };
  switch (static_cast<TypeId>(apdu.ASDU.TypeID)) {
    case TypeId::C_SC_NA_1:
      if (cause == +Cot::ActivationCon) {
        logger::Infof("从站返回控制反校");
      } else if (cause == +Cot::DeactivationCon) {
        logger::Infof("从站返回控制撤销");
      } else if (cause == +Cot::ActivationTerm) {
        logger::Infof("从站返回控制遥控结束");
      }
      break;
    case TypeId::C_RC_NA_1:
      if (cause == +Cot::ActivationCon) {
        logger::Infof("从站返回升降遥控激活确认");
      } else if (cause == +Cot::ActivationTerm) {
        logger::Infof("从站返回升降遥控激活终止");
      } else if (cause == +Cot::UnknownObjectAddress) {
        logger::Infof("从站返回升降遥控未知信息对象地址");
      }
      break;
    case TypeId::C_SE_NA_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回归一化设定值激活确认") : causeText());
      break;
    case TypeId::C_SE_NB_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回标度化设定值激活确认") : causeText());
      break;
    case TypeId::C_SE_NC_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回短浮点数设定值激活确认") : causeText());
      break;
    case TypeId::C_RP_NA_1:
      logger::Infof("%s", cause == +Cot::ActivationCon ? std::string("从站返回复位进程激活确认") : causeText());
      break;
    default: break;
  }
}

}  // namespace relay::service
