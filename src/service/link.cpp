#include "service/link.h"

#include "service/compatible_link.h"
#include "service/standard_link.h"

namespace relay::service {

std::unique_ptr<Link> MakeLink(const LinkSettings& settings, Client& session, Station& station) {
  if (settings.standard()) return std::make_unique<StandardLink>(settings, session, station);
  return std::make_unique<CompatibleLink>(session, station);
}

}  // namespace relay::service
