#include "service/request.h"

#include "iec104/frames.h"

namespace relay::service {

namespace {
// The qualifier (QOI, QCC) follows the data unit identifier and the object's three address octets.
constexpr std::size_t kQualifierOctet = iec104::kAsduHeaderOctets + 3;
}  // namespace

iec104::CtrValue ControlField(std::span<const uint8_t> body) {
  iec104::APCI apci;
  apci.Ctr1 = body[0];
  apci.Ctr2 = body[1];
  apci.Ctr3 = body[2];
  apci.Ctr4 = body[3];
  return apci.ParseCtr().second;
}

Request ForCommon(const Request& req, uint16_t common) {
  Request r = req;
  r.common = common;
  for (auto* octets : {&r.asdu, &r.echo}) {
    if (octets->size() < iec104::kAsduHeaderOctets) continue;
    (*octets)[4] = static_cast<uint8_t>(common & 0xFF);
    (*octets)[5] = static_cast<uint8_t>(common >> 8);
  }
  if (r.apdu) r.apdu->ASDU.PublicAddress = common;
  return r;
}

Request MakeRequest(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) {
  Request r;
  const auto asdu = body.subspan(4);
  r.asdu.assign(asdu.begin(), asdu.end());
  r.echo = r.asdu;
  // An I-frame without an ASDU is a request of type 0 that no service serves.
  if (asdu.size() < iec104::kAsduHeaderOctets) {
    r.apdu = std::move(apdu);
    return r;
  }
  r.type = asdu[0];
  r.cause = asdu[2] & iec104::kCotMask;
  r.test = (asdu[2] & iec104::kCotTest) != 0;
  r.originator = asdu[3];
  r.common = static_cast<uint16_t>(asdu[4] | (asdu[5] << 8));
  r.qualifier = asdu.size() > kQualifierOctet ? asdu[kQualifierOctet] : 0;
  r.apdu = std::move(apdu);
  return r;
}

}  // namespace relay::service
