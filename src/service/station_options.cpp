#include "service/station_options.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "iec104/types.h"

namespace relay::service {

namespace {

using iec104::kSeqModulo;

int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

const char* ProfileName(Profile p) { return p == Profile::Standard ? "standard" : "compatible"; }

Result<Profile> ParseProfile(const std::string& key, const std::string& text) {
  if (text == "compatible") return Profile::Compatible;
  if (text == "standard") return Profile::Standard;
  return Fail(errs::New(Format("%s: \"%s\" is neither compatible nor standard", key, text)));
}

Result<LinkSettings> CheckLinkKeys(const LinkKeys& keys) {
  LinkSettings s;
  auto profile = ParseProfile("iec104.profile", keys.profile);
  if (!profile) return Fail(profile.error());
  s.profile = *profile;
  if (keys.k < 1 || keys.k > kSeqModulo - 1) {
    return Fail(errs::New(Format("iec104.k: %d is outside 1..32767", keys.k)));
  }
  // 2k/3 rounded up: the recommendation would otherwise leave k = 1 without any w.
  const int64_t wMax = std::min<int64_t>(keys.k, (2 * keys.k + 2) / 3);
  if (keys.w < 1 || keys.w > wMax) {
    return Fail(errs::New(Format("iec104.w: %d is outside 1..%d (at most 2k/3 of k = %d)", keys.w, wMax, keys.k)));
  }
  const std::pair<const char*, std::chrono::nanoseconds> timers[] = {
      {"iec104.t1", keys.t1}, {"iec104.t2", keys.t2}, {"iec104.t3", keys.t3}};
  for (const auto& [key, d] : timers) {
    if (d <= std::chrono::nanoseconds::zero()) {
      return Fail(errs::New(Format("%s: %dms is not a positive duration", key, millis(d))));
    }
  }
  if (keys.t2 >= keys.t1) {
    return Fail(errs::New(Format("iec104.t2: %dms is not below iec104.t1 (%dms)", millis(keys.t2), millis(keys.t1))));
  }
  if (keys.eventBuffer <= 0) {
    return Fail(errs::New(Format("iec104.eventBuffer: %d is not a positive number", keys.eventBuffer)));
  }
  if (keys.timeTags == "none") {
    s.timeTags = TimeTags::None;
  } else if (keys.timeTags == "cp56") {
    s.timeTags = TimeTags::CP56;
  } else {
    return Fail(errs::New(Format("iec104.timeTags: \"%s\" is neither none nor cp56", keys.timeTags)));
  }
  s.k = static_cast<int>(keys.k);
  s.w = static_cast<int>(keys.w);
  s.t1 = std::chrono::duration_cast<LinkSettings::Duration>(keys.t1);
  s.t2 = std::chrono::duration_cast<LinkSettings::Duration>(keys.t2);
  s.t3 = std::chrono::duration_cast<LinkSettings::Duration>(keys.t3);
  s.eventBuffer = static_cast<std::size_t>(keys.eventBuffer);
  return s;
}

}  // namespace relay::service
