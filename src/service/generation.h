// What one start of the service serves: built whole from the configuration document, published
// at once, and never changed afterwards. Sessions keep the generation that was current at their
// accept; queue messages go into the cache of the generation current when each is handled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiclient/api.h"
#include "entity/point_index.h"
#include "entity/point_tables.h"
#include "models/live_cache.h"
#include "service/bound_points.h"
#include "service/deadband.h"
#include "service/spontaneous.h"
#include "service/station_options.h"

namespace relay::service {

struct Generation {
  std::shared_ptr<apiclient::API> api;
  std::string projectID;
  std::shared_ptr<entity::RTUCacheData> rtuCacheData;  // filled before publication
  std::shared_ptr<models::ProjectCacheData> projectCacheData;
  // The tables bound to the cache, shared by the generation's sessions.
  std::shared_ptr<BoundPoints> points;
  // The points behind each live value; null in the compatible profile, which sends no change by
  // itself.
  std::shared_ptr<const entity::PointIndex> pointIndex;
  // The service's link settings with the document's profile.
  LinkSettings link;
  // The end of initialisation of this start, one per common address (type M_EI_NA_1, the COI
  // as the value): every session of the generation sends it on its first STARTDT. Null for none.
  std::shared_ptr<const std::vector<Event>> initialisation;
  // The deadbands of the measured values and the values last sent spontaneously.
  std::shared_ptr<Deadbands> deadbands;
};

}  // namespace relay::service
