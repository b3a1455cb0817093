/*
 * Answers a clock synchronisation request through the reply, rebuilding the echoed data unit first
 * when the time is refused.
 */
#include "service/clock_sync.h"

#include "iec104/elements.h"
#include "iec104/frames.h"
#include "logger/logger.h"

namespace relay::service {

asio::awaitable<void> ClockSync::serve(Request req, Reply& reply) {
  logger::Infof("接收对时激活帧");
  const std::vector<uint8_t>& tsByte = req.apdu->ASDU.TsByte;
  // The length is tested first, so the decoder only sees a complete time field.
  if (tsByte.size() == iec104::kCP56Octets && iec104::readCP56Time2a(tsByte).valid()) {
    co_return co_await reply.confirm(req, false);
  }
  logger::Warnf("对时报文时标非法, 否定确认: 公共地址=%d,时标=[% X]", req.common, tsByte);
  const auto& asdu = req.asdu;
  std::vector<uint8_t> echo(asdu.begin(), asdu.begin() + iec104::kAsduHeaderOctets);
  // One object, sequence bit clear, whatever count the master sent, to match the single address
  // and time appended below.
  echo[1] = 0x01;
  for (std::size_t i = iec104::kAsduHeaderOctets; i < iec104::kAsduHeaderOctets + 3; ++i) {
    echo.push_back(i < asdu.size() ? asdu[i] : 0);  // the object's address
  }
  for (std::size_t i = 0; i < iec104::kCP56Octets; ++i) echo.push_back(i < tsByte.size() ? tsByte[i] : 0);
  req.echo = std::move(echo);
  co_await reply.confirm(req, true);
}

}  // namespace relay::service
