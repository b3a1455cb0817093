// The station's options: what the service is made with (ServerOptions), the link of its sessions
// (LinkSettings), and how both are made of the configuration record (StationOptionsFromConfig).
//
// Every configured member defaults to its key's default in StationConfig, so a default-made
// ServerOptions is what an empty configuration gives.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/capture.h"
#include "service/redundancy.h"
#include "service/station_config.h"
#include "service/tls.h"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace relay::service {

// What the station shows a master. `Compatible` keeps every octet as masters tuned to this
// station have always seen it; `Standard` runs the link layer below and echoes qualifiers.
enum class Profile : uint8_t { Compatible, Standard };
// Whether spontaneous values carry a CP56Time2a time tag.
enum class TimeTags : uint8_t { None, CP56 };

const char* ProfileName(Profile p);
// "compatible" or "standard"; anything else is an error naming `key`.
Result<Profile> ParseProfile(const std::string& key, const std::string& text);

class CycleClock;

// What a session of the standard profile reports by itself besides the spontaneous changes.
struct Reporting {
  using Duration = std::chrono::steady_clock::duration;
  // Index of a measured type in the per-type arrays: 9, 11, 13.
  static int Slot(int64_t type);

  // Whether each start's end of initialisation goes out (the compatible profile ignores it).
  bool endOfInitialisation = true;
  // By Slot: the deadband of points that set none (0: every change is sent) and the period of
  // their cyclic transmission (0: none).
  std::array<double, 3> deadband{};
  std::array<Duration, 3> cycle{};
  Duration backgroundScan{};  // 0: off
  // Times the cyclic and background transmissions; the steady clock when null.
  std::shared_ptr<CycleClock> clock;
};

// The shortest period of cyclic transmission and of the background scan.
inline constexpr std::chrono::milliseconds kShortestCycle{100};

// The link parameters of every session of the service.
struct LinkSettings {
  using Duration = std::chrono::steady_clock::duration;
  // What the keys' defaults give (StationConfig's iec104.profile, k, w, t1-t3, eventBuffer,
  // timeTags).
  LinkSettings();

  Profile profile;
  int k;  // I-frames sent and not yet acknowledged, at most
  int w;  // I-frames received before an S-frame at the latest
  Duration t1;
  Duration t2;
  Duration t3;
  std::size_t eventBuffer;  // events kept per session while it cannot send
  TimeTags timeTags;
  // How often a standard session logs what it sent, had acknowledged, packed and dropped.
  // Only tests shorten it.
  Duration countsEvery = std::chrono::minutes(1);
  Reporting reporting;

  bool standard() const { return profile == Profile::Standard; }
};

struct ServerOptions {
  // A session ends when no frame header arrives (or a frame cannot be written) for this long
  // after the last received header. Only tests shorten it.
  std::chrono::steady_clock::duration contextTimeout = std::chrono::seconds(30);
  // io threads, each running an io_context of its own that sessions are spread over, and
  // threads carrying blocking platform calls.
  int ioThreads = 2;
  int platformThreads = 4;
  // Socket send buffer of accepted connections in octets; 0 keeps the system's. Tests shrink it
  // to make a master that stops reading fill the send path quickly.
  int sendBuffer = 0;
  // The longest a double command waits for the platform before it is refused.
  std::chrono::steady_clock::duration commandTimeout = StationConfig{}.CommandTimeout;
  // How long a select reserves its point (iec104.selectTimeout).
  std::chrono::steady_clock::duration selectTimeout = StationConfig{}.SelectTimeout;
  // The furthest a time-tagged command's tag may be from the station's clock (iec104.commandMaxDelay).
  std::chrono::system_clock::duration commandMaxDelay =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(StationConfig{}.CommandMaxDelay);
  // Masters that may command (iec104.commandAllow): addresses, CIDR ranges, "cn:<name>"; empty
  // lets every master command.
  std::vector<std::string> commandAllow;
  // Sessions open at once; a connection beyond them is closed as soon as it is accepted.
  std::size_t maxConnections = static_cast<std::size_t>(StationConfig{}.MaxConnections);
  // Masters that may connect: addresses or CIDR ranges ("10.0.0.0/8", "::1", "fd00::/8"); empty
  // lets every address in. IPv4 entries also match IPv4-mapped IPv6 peers.
  std::vector<std::string> allow;
  // Local address the listener binds to; empty binds every interface.
  std::string listenAddress;
  // Pause before accepting again after the process ran out of descriptors or buffers.
  std::chrono::steady_clock::duration acceptBackoff = std::chrono::milliseconds(100);
  // The link of every session. A service document's "profile" overrides `link.profile` for the
  // sessions accepted after its start.
  LinkSettings link;
  // Masters speak TLS when set (NewTlsContext): each accepted connection completes the
  // handshake, within handshakeTimeout, before it becomes a session. The allow list and the
  // session limit apply before the handshake, the session limit again after it; connections in
  // their handshake do not count as sessions but against maxHandshakes.
  std::shared_ptr<asio::ssl::context> tls;
  // The files `tls` was made of, read again when the certificates are reloaded.
  TlsSettings tlsFiles;
  std::chrono::steady_clock::duration handshakeTimeout = StationTlsConfig{}.HandshakeTimeout;
  // Handshakes in progress at once; 0 takes DefaultMaxHandshakes(maxConnections).
  std::size_t maxHandshakes = 0;
  // Redundancy groups of the standard profile (iec104.redundancyGroups), in configuration order,
  // and the folder of their journal (iec104.eventJournal; empty: none).
  std::vector<RedundancyGroupSettings> redundancyGroups;
  std::string eventJournal;
  // The frame capture (log.capture); no folder: none.
  CaptureSettings capture;
};

// The handshakes in progress allowed when iec104.tls.maxHandshakes is not set: a tenth of the
// sessions, at least 1 and at most 100.
std::size_t DefaultMaxHandshakes(std::size_t maxConnections);

// The options of the configuration record `c`, checked in this order; the error names the first
// key at fault:
// - iec104.maxConnections above zero ("iec104.maxConnections: 0 is not a positive number");
// - the link keys as the standard bounds them: profile and timeTags one of their names; k
//   1..32767; w 1..k and w <= 2k/3 rounded up (so k = 1 allows w = 1); t1, t2, t3 above zero and
//   t2 < t1; eventBuffer above zero ("iec104.w: 9 is outside 1..8 (at most 2k/3 of k = 12)");
// - the reporting keys: deadbands not negative and finite ("iec104.deadband.float: -1 is not a
//   band"), every cycle and backgroundScan 0 or at least kShortestCycle ("iec104.cycle.scaled:
//   50ms is below 100ms");
// - every iec104.allow entry an address or a CIDR range;
// - every redundancy group named, once ("iec104.redundancyGroups[1].name: \"a\" names two
//   groups"), with at least one master, each an address or a CIDR range;
// - iec104.selectTimeout and iec104.commandMaxDelay above zero, every iec104.commandAllow entry
//   an address, a CIDR range or "cn:<name>";
// - TLS, on when iec104.tls.cert is set: certificate, key and authorities usable (NewTlsContext,
//   "iec104.tls.key: ..."); a key or authorities without a certificate is refused;
//   iec104.tls.handshakeTimeout above zero ("iec104.tls.handshakeTimeout: 0ms is not a positive
//   duration"), iec104.tls.maxHandshakes not negative (0 takes the default). Logs
//   "IEC 104 TLS已启用: 证书=%s, CA=%s, 要求客户端证书=%v" when TLS is on.
// Members that no key sets keep their defaults.
Result<ServerOptions> StationOptionsFromConfig(const StationConfig& c);

}  // namespace relay::service
