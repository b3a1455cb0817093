/*
 * Answers read, reset process and test commands from the raw ASDU octets. Each handler checks the
 * cause first, then the common address, then the length or qualifier; the first check that fails
 * sends one negative reply and ends the handler. A read then goes through the readable types and
 * replies once per type that knows the point. The two system commands share refused() for their
 * first checks.
 */
#include "service/read.h"

#include "iec104/elements.h"
#include "iec104/frames.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "service/addresses.h"

namespace relay::service {

namespace {
using iec104::Cot;
using iec104::TypeId;

// The octet behind the data unit identifier and the first object's address.
constexpr std::size_t kFirstElement = iec104::kAsduHeaderOctets + 3;
constexpr std::size_t kTscOctets = 2;
constexpr uint8_t kQRPGeneral = 1;
constexpr uint8_t kQRPEvents = 2;

// The types a read may answer in, in this order.
constexpr TypeId kReadable[] = {TypeId::M_SP_NA_1, TypeId::M_DP_NA_1, TypeId::M_ME_NA_1,
                                TypeId::M_ME_NB_1, TypeId::M_ME_NC_1, TypeId::M_IT_NA_1};
}  // namespace

asio::awaitable<void> Read::serve(const Request& req, Reply& reply) {
  if (req.cause != +Cot::Request) {
    logger::Warnf("读命令传送原因不支持, 否定确认: 公共地址=%d,传送原因=%d", req.common, req.cause);
    co_return co_await reply.refuse(req, Cot::UnknownCause);
  }
  if (!tables_->Find(req.common)) {
    logger::Warnf("读命令的公共地址未配置: %d", req.common);
    co_return co_await reply.refuse(req, Cot::UnknownCommonAddress);
  }
  // Guards the reads of octets 6 to 8 below, which would otherwise run past the end of a short
  // ASDU.
  if (req.asdu.size() < kFirstElement) {
    logger::Warnf("读命令缺少信息对象地址, 否定确认: 公共地址=%d", req.common);
    co_return co_await reply.refuse(req, Cot::UnknownObjectAddress);
  }
  const auto& a = req.asdu;
  // Low octet first: 01 62 00 gives 0x006201 = 25089.
  const int64_t address = a[6] | (a[7] << 8) | (a[8] << 16);
  const int64_t pointNo = MonitorPointNo(address);
  bool found = false;
  for (TypeId type : kReadable) {
    auto table = tables_->Find(req.common, +type);
    if (!table || !table->GetTag(pointNo)) continue;
    // Set before the values are collected, so a configured point is not refused as unknown
    // whatever collect returns.
    found = true;
    auto values = co_await values_.collect(type, req.common, 0, reply, pointNo);
    co_await reply.send(req, type, Cot::Request, values);
  }
  if (!found) {
    logger::Warnf("读命令的信息对象地址未配置: 公共地址=%d,地址=%d", req.common, address);
    co_await reply.refuse(req, Cot::UnknownObjectAddress);
  }
}

// True means the negative reply has already gone out, so the caller must return without answering
// again. The text in what serves only the log lines.
asio::awaitable<bool> SystemCommands::refused(const Request& req, Reply& reply, const char* what) {
  if (req.cause != +Cot::Activation) {
    logger::Warnf("%s传送原因不支持, 否定确认: 公共地址=%d,传送原因=%d", what, req.common, req.cause);
    co_await reply.refuse(req, Cot::UnknownCause);
    co_return true;
  }
  if (!tables_->Find(req.common)) {
    logger::Warnf("%s的公共地址未配置: %d", what, req.common);
    co_await reply.refuse(req, Cot::UnknownCommonAddress);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> SystemCommands::reset(const Request& req, Reply& reply) {
  if (co_await refused(req, reply, "复位进程命令")) co_return;
  // A missing qualifier reads as 0, which matches neither supported value and so ends in the
  // negative confirmation.
  const uint8_t qrp = req.asdu.size() > kFirstElement ? req.asdu[kFirstElement] : 0;
  logger::Infof("接收复位进程激活帧: 公共地址=%d,QRP=%d", req.common, qrp);
  if (qrp == kQRPGeneral) co_return co_await reply.confirm(req, false);
  if (qrp == kQRPEvents) {
    // The drop comes before the confirmation, so it is done by the time the master reads the
    // answer.
    const std::size_t dropped = reply.dropTimeTagged(req.common);
    if (dropped > 0) {
      metrics::EventsReset(dropped);
      logger::Infof("复位进程: 丢弃待发送的带时标事件: 公共地址=%d,数量=%d", req.common, dropped);
    }
    co_return co_await reply.confirm(req, false);
  }
  logger::Warnf("复位进程限定词不支持, 否定确认: 公共地址=%d,QRP=%d", req.common, qrp);
  co_await reply.confirm(req, true);
}

asio::awaitable<void> SystemCommands::test(const Request& req, Reply& reply) {
  if (co_await refused(req, reply, "带时标的测试命令")) co_return;
  // Nine octets up to the first element, two of counter and seven of time: fewer than 18 is too
  // short.
  if (req.asdu.size() < kFirstElement + kTscOctets + iec104::kCP56Octets) {
    logger::Warnf("带时标的测试命令长度不足, 否定确认: 公共地址=%d,长度=%d", req.common, req.asdu.size());
    co_return co_await reply.confirm(req, true);
  }
  // Low octet first: 34 12 gives 0x1234 = 4660. The value is only logged.
  const int tsc = req.asdu[kFirstElement] | (req.asdu[kFirstElement + 1] << 8);
  logger::Infof("接收带时标的测试命令: 公共地址=%d,TSC=%d", req.common, tsc);
  co_await reply.confirm(req, false);
}

}  // namespace relay::service
