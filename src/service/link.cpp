/*
 * Picks the link implementation from the profile; both functions ask standard(), so the links
 * offered changes are the ones that send them.
 */
#include "service/link.h"

#include "service/compatible_link.h"
#include "service/standard_link.h"

namespace relay::service {

bool SendsChanges(const LinkSettings& settings) { return settings.standard(); }

std::unique_ptr<Link> MakeLink(const LinkSettings& settings, Client& session, Station& station,
                               std::shared_ptr<RedundancyGroup> group) {
  if (settings.standard()) return std::make_unique<StandardLink>(settings, session, station, std::move(group));
  // `group` is dropped here: this link takes none.
  return std::make_unique<CompatibleLink>(session, station);
}

}  // namespace relay::service
