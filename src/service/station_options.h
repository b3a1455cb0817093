// The settings of the station's link: profile, windows, timers and spontaneous transmission,
// and how they are checked when read from the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace relay::service {

// What the station shows a master. `Compatible` keeps every octet as masters tuned to this
// station have always seen it; `Standard` runs the link layer below and echoes qualifiers.
enum class Profile : uint8_t { Compatible, Standard };
// Whether spontaneous values carry a CP56Time2a time tag.
enum class TimeTags : uint8_t { None, CP56 };

const char* ProfileName(Profile p);
// "compatible" or "standard"; anything else is an error naming `key`.
Result<Profile> ParseProfile(const std::string& key, const std::string& text);

// The link parameters of every session of the service.
struct LinkSettings {
  using Duration = std::chrono::steady_clock::duration;
  Profile profile = Profile::Compatible;
  int k = 12;  // I-frames sent and not yet acknowledged, at most
  int w = 8;   // I-frames received before an S-frame at the latest
  Duration t1 = std::chrono::seconds(15);
  Duration t2 = std::chrono::seconds(10);
  Duration t3 = std::chrono::seconds(20);
  std::size_t eventBuffer = 10000;  // events kept per session while it cannot send
  TimeTags timeTags = TimeTags::CP56;

  bool standard() const { return profile == Profile::Standard; }
};

// The configuration keys as read, before they are checked.
struct LinkKeys {
  std::string profile = "compatible";
  int64_t k = 12;
  int64_t w = 8;
  std::chrono::nanoseconds t1 = std::chrono::seconds(15);
  std::chrono::nanoseconds t2 = std::chrono::seconds(10);
  std::chrono::nanoseconds t3 = std::chrono::seconds(20);
  int64_t eventBuffer = 10000;
  std::string timeTags = "cp56";
};

// Checks the keys as the standard bounds them: k 1..32767; w 1..k and w <= 2k/3 rounded up (so
// k = 1 allows w = 1); t1, t2, t3 above zero and t2 < t1; eventBuffer above zero; profile and
// timeTags one of their names. The error names the first key at fault ("iec104.w: ...").
Result<LinkSettings> CheckLinkKeys(const LinkKeys& keys);

}  // namespace relay::service
