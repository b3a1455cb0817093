/*
 * Checks a StationConfig and turns it into ServerOptions, or into an error that names the key at
 * fault. StationOptionsFromConfig drives the conversion and hands the link, reporting and
 * redundancy group keys to helpers, each of which fills its own part of the options and returns an
 * empty Error on success. The first failure ends the conversion, so the order of the checks
 * decides which key is reported. LinkSettings's constructor runs a default record through the same
 * link helper, so the link defaults come from StationConfig too.
 */
#include "service/station_options.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "iec104/types.h"
#include "logger/logger.h"
#include "service/allow_list.h"
#include "service/command_access.h"
#include "service/tls.h"

namespace relay::service {

namespace {

using iec104::kSeqModulo;

int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The link keys of `c`, checked, into `s`; the error names the first key at fault.
Error checkLink(const StationConfig& c, LinkSettings& s) {
  auto profile = ParseProfile("iec104.profile", c.Profile);
  if (!profile) return profile.error();
  // Sequence numbers run modulo 32768: with that many frames outstanding, a full window would look
  // like an empty one. Checking k first also keeps the bound on w at 1 or more.
  if (c.K < 1 || c.K > kSeqModulo - 1) return errs::New(Format("iec104.k: %d is outside 1..32767", c.K));
  // 2k/3 rounded up: the recommendation would otherwise leave k = 1 without any w.
  const int64_t wMax = std::min<int64_t>(c.K, (2 * c.K + 2) / 3);
  // For k = 12 the bound is (24 + 2) / 3 = 8, for k = 2 it is 6 / 3 = 2.
  if (c.W < 1 || c.W > wMax) {
    return errs::New(Format("iec104.w: %d is outside 1..%d (at most 2k/3 of k = %d)", c.W, wMax, c.K));
  }
  const std::pair<const char*, std::chrono::nanoseconds> timers[] = {
      {"iec104.t1", c.T1}, {"iec104.t2", c.T2}, {"iec104.t3", c.T3}};
  for (const auto& [key, d] : timers) {
    if (d <= std::chrono::nanoseconds::zero()) {
      return errs::New(Format("%s: %dms is not a positive duration", key, millis(d)));
    }
  }
  // Equality is refused too: an acknowledgement held back for t2 has to leave before the sender's
  // t1 runs out. t3 is bound to neither.
  if (c.T2 >= c.T1) {
    return errs::New(Format("iec104.t2: %dms is not below iec104.t1 (%dms)", millis(c.T2), millis(c.T1)));
  }
  if (c.EventBuffer <= 0) return errs::New(Format("iec104.eventBuffer: %d is not a positive number", c.EventBuffer));
  TimeTags timeTags = TimeTags::CP56;
  if (c.TimeTags == "none") {
    timeTags = TimeTags::None;
  } else if (c.TimeTags != "cp56") {
    return errs::New(Format("iec104.timeTags: \"%s\" is neither none nor cp56", c.TimeTags));
  }
  // Nothing is written to `s` before every check has passed, so on an error it stays as it was.
  // The casts of k and w to int lose nothing, as both are at most 32767 here.
  s.profile = *profile;
  s.k = static_cast<int>(c.K);
  s.w = static_cast<int>(c.W);
  s.t1 = std::chrono::duration_cast<LinkSettings::Duration>(c.T1);
  s.t2 = std::chrono::duration_cast<LinkSettings::Duration>(c.T2);
  s.t3 = std::chrono::duration_cast<LinkSettings::Duration>(c.T3);
  s.eventBuffer = static_cast<std::size_t>(c.EventBuffer);
  s.timeTags = timeTags;
  return {};
}

// The reporting keys of `c`, checked, into `r`.
Error checkReporting(const StationConfig& c, Reporting& r) {
  // The order must match Reporting::Slot, because the loop index is also the array index.
  const std::pair<const char*, double> bands[] = {{"iec104.deadband.normalised", c.Deadband.Normalised},
                                                  {"iec104.deadband.scaled", c.Deadband.Scaled},
                                                  {"iec104.deadband.float", c.Deadband.Float}};
  for (std::size_t i = 0; i < std::size(bands); ++i) {
    const auto& [key, band] = bands[i];
    // NaN compares false with 0, so `band < 0` alone would let it through.
    if (!std::isfinite(band) || band < 0) return errs::New(Format("%s: %v is not a band", key, band));
    r.deadband[i] = band;
  }
  const std::pair<const char*, std::chrono::nanoseconds> periods[] = {{"iec104.cycle.normalised", c.Cycle.Normalised},
                                                                      {"iec104.cycle.scaled", c.Cycle.Scaled},
                                                                      {"iec104.cycle.float", c.Cycle.Float},
                                                                      {"iec104.backgroundScan", c.BackgroundScan}};
  for (std::size_t i = 0; i < std::size(periods); ++i) {
    const auto& [key, d] = periods[i];
    // Zero means off and passes, and so does exactly 100ms; 50ms and negative values share one
    // message.
    if (d < std::chrono::nanoseconds::zero() || (d > std::chrono::nanoseconds::zero() && d < kShortestCycle)) {
      return errs::New(Format("%s: %dms is below %dms", key, millis(d), kShortestCycle.count()));
    }
    const auto period = std::chrono::duration_cast<Reporting::Duration>(d);
    // The fourth period has no slot: index 3 would be past the end of `cycle`.
    if (i < 3) {
      r.cycle[i] = period;
    } else {
      r.backgroundScan = period;
    }
  }
  r.endOfInitialisation = c.EndOfInitialisation;
  return {};
}

}  // namespace

// Any other type, time-tagged measured values included, gives -1, which a caller has to rule out
// before indexing.
int Reporting::Slot(int64_t type) {
  switch (type) {
    case +iec104::TypeId::M_ME_NA_1: return 0;
    case +iec104::TypeId::M_ME_NB_1: return 1;
    case +iec104::TypeId::M_ME_NC_1: return 2;
    default: return -1;
  }
}

// Integer division gives 0 for fewer than ten sessions, which the clamp lifts to 1; 10000 sessions
// give 1000, cut to 100.
std::size_t DefaultMaxHandshakes(std::size_t maxConnections) {
  return std::clamp<std::size_t>(maxConnections / 10, 1, 100);
}

const char* ProfileName(Profile p) { return p == Profile::Standard ? "standard" : "compatible"; }

Result<Profile> ParseProfile(const std::string& key, const std::string& text) {
  if (text == "compatible") return Profile::Compatible;
  if (text == "standard") return Profile::Standard;
  return Fail(errs::New(Format("%s: \"%s\" is neither compatible nor standard", key, text)));
}

namespace {
// `out` has to come in empty: it collects the groups and is also the list in which duplicate names
// are looked up.
Error checkGroups(const StationConfig& c, std::vector<RedundancyGroupSettings>& out) {
  for (std::size_t i = 0; i < c.RedundancyGroups.size(); ++i) {
    const auto& g = c.RedundancyGroups[i];
    const std::string key = Format("iec104.redundancyGroups[%d]", i);
    if (g.Name.empty()) return errs::New(key + ".name: empty");
    for (const auto& earlier : out) {
      if (earlier.name == g.Name) return errs::New(Format("%s.name: \"%s\" names two groups", key, g.Name));
    }
    if (g.Masters.empty()) return errs::New(key + ".masters: no master");
    RedundancyGroupSettings group{g.Name, {}};
    for (const auto& m : g.Masters) {
      // Masters are parsed one at a time so that the error can name this group's key and the entry
      // at fault.
      auto one = ParseAllowList({m});
      if (!one) return errs::New(Format("%s.masters: \"%s\" is neither an address nor a CIDR range", key, m));
      group.masters.push_back(one->front());
    }
    out.push_back(std::move(group));
  }
  return {};
}
}  // namespace

// checkLink writes only after all its checks pass, so an out-of-range default would leave profile,
// k, w and the timers unset; the assert catches that where asserts are compiled in.
LinkSettings::LinkSettings() {
  [[maybe_unused]] const Error err = checkLink(StationConfig{}, *this);
  assert(!err && "the link keys' defaults are in range");
}

Result<ServerOptions> StationOptionsFromConfig(const StationConfig& c) {
  ServerOptions o;
  o.commandTimeout = c.CommandTimeout;
  o.listenAddress = c.Listen;
  // Checked before the cast, which would turn a negative number into a huge limit.
  if (c.MaxConnections <= 0) {
    return Fail(errs::New(Format("iec104.maxConnections: %d is not a positive number", c.MaxConnections)));
  }
  o.maxConnections = static_cast<std::size_t>(c.MaxConnections);
  o.allow = c.Allow;
  if (Error err = checkLink(c, o.link)) return Fail(err);
  if (Error err = checkReporting(c, o.link.reporting)) return Fail(err);
  // The parse only validates; the options keep the entries as text.
  if (auto allowed = ParseAllowList(o.allow); !allowed) return Fail(allowed.error());
  if (Error err = checkGroups(c, o.redundancyGroups)) return Fail(err);
  o.eventJournal = c.EventJournal;
  if (c.SelectTimeout <= std::chrono::nanoseconds::zero()) {
    return Fail(errs::New(Format("iec104.selectTimeout: %dms is not a positive duration", millis(c.SelectTimeout))));
  }
  if (c.CommandMaxDelay <= std::chrono::nanoseconds::zero()) {
    return Fail(
        errs::New(Format("iec104.commandMaxDelay: %dms is not a positive duration", millis(c.CommandMaxDelay))));
  }
  o.selectTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.SelectTimeout);
  // This limit is on the system clock, unlike the select timeout, because a command's tag holds a
  // calendar time.
  o.commandMaxDelay = std::chrono::duration_cast<std::chrono::system_clock::duration>(c.CommandMaxDelay);
  o.commandAllow = c.CommandAllow;
  if (auto commanders = ParseCommandAllow(o.commandAllow); !commanders) return Fail(commanders.error());
  const auto& tls = c.TLS;
  if (tls.HandshakeTimeout <= std::chrono::nanoseconds::zero()) {
    return Fail(errs::New(
        Format("iec104.tls.handshakeTimeout: %dms is not a positive duration", millis(tls.HandshakeTimeout))));
  }
  if (tls.MaxHandshakes < 0) {
    return Fail(errs::New(Format("iec104.tls.maxHandshakes: %d is a negative number", tls.MaxHandshakes)));
  }
  o.handshakeTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(tls.HandshakeTimeout);
  o.maxHandshakes = static_cast<std::size_t>(tls.MaxHandshakes);
  if (!tls.Cert.empty()) {
    // The same four values go into `tlsFiles` below, so a reload can read the files this context
    // was made of.
    auto ctx = NewTlsContext({tls.Cert, tls.Key, tls.CA, tls.RequireClientCert});
    if (!ctx) return Fail(ctx.error());
    o.tls = *ctx;
    o.tlsFiles = {tls.Cert, tls.Key, tls.CA, tls.RequireClientCert};
    logger::Infof("IEC 104 TLS已启用: 证书=%s, CA=%s, 要求客户端证书=%v", tls.Cert, tls.CA, tls.RequireClientCert);
  } else if (!tls.Key.empty() || !tls.CA.empty()) {
    // Without a certificate the listener would serve plain TCP, which is not what was asked for.
    return Fail(errs::New("iec104.tls.cert: not set, but iec104.tls.key or iec104.tls.ca is"));
  }
  return o;
}

}  // namespace relay::service
