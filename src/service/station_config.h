// The station's configuration keys, section "iec104": each key declared once, here, with its
// built-in default.
//
// The application frame reads the section into this record with the rest of its configuration
// and registers the record's defaults with its configuration reader; the station checks it and
// makes its options of it (StationOptionsFromConfig, service/station_options.h). Members are
// matched by name without regard to letter case ("iec104.maxConnections", "iec104.tls.cert");
// docs/configuration.md describes every key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace relay::service {

// TLS of the IEC 104 listener; on when Cert is set.
struct StationTlsConfig {
  std::string Cert;               // PEM certificate of the station
  std::string Key;                // its PEM private key, readable by the owner only
  std::string CA;                 // PEM authorities of the masters' certificates
  bool RequireClientCert = true;  // a master without a certificate is refused
  // The longest a master's handshake may take; it is closed then.
  std::chrono::nanoseconds HandshakeTimeout{std::chrono::seconds(5)};
  // Handshakes in progress at once, apart from the sessions; one beyond is closed at accept.
  // 0 takes maxConnections / 10, at least 1 and at most 100 (DefaultMaxHandshakes).
  int64_t MaxHandshakes = 0;
  RELAY_FIELDS(Cert, Key, CA, RequireClientCert, HandshakeTimeout, MaxHandshakes)
};

// A number per measured type: normalised (9), scaled (11) and short float (13) values.
struct StationMeasuredConfig {
  double Normalised = 0;
  double Scaled = 0;
  double Float = 0;
  RELAY_FIELDS(Normalised, Scaled, Float)
};

// A period per measured type; zero is none.
struct StationCycleConfig {
  std::chrono::nanoseconds Normalised{0};
  std::chrono::nanoseconds Scaled{0};
  std::chrono::nanoseconds Float{0};
  RELAY_FIELDS(Normalised, Scaled, Float)
};

// A redundancy group: the connections of one duplicated controlling station, by the masters'
// addresses or CIDR ranges; the name keys its queue (and journal).
struct StationRedundancyGroupConfig {
  std::string Name;
  std::vector<std::string> Masters;
  RELAY_FIELDS(Name, Masters)
};

// Where the station listens, how many masters it serves and which ones, how long a double
// command waits for the platform, and the link of the standard profile.
struct StationConfig {
  std::string Listen;              // bind address; empty binds every interface
  int64_t MaxConnections = 10000;  // sessions open at once
  std::vector<std::string> Allow;  // addresses or CIDR ranges; empty allows every master
  // The longest a double command waits for the platform; kept below a master's t1 (15 s) so
  // that the master always gets its confirmation, negative when the platform did not answer.
  std::chrono::nanoseconds CommandTimeout{std::chrono::seconds(10)};
  // How long a select reserves its command point for the execute of the same connection.
  std::chrono::nanoseconds SelectTimeout{std::chrono::seconds(10)};
  // A time-tagged command whose tag is older than this by the station's clock, or further in
  // the future, is refused.
  std::chrono::nanoseconds CommandMaxDelay{std::chrono::seconds(10)};
  // Masters that may select, execute and cancel: addresses, CIDR ranges or "cn:<name>" (the
  // common name of a TLS client certificate); empty lets every master command.
  std::vector<std::string> CommandAllow;
  // "compatible" (every octet as masters of this station know it) or "standard" (the link layer
  // and qualifiers as the standard has them); a service document's "profile" wins.
  std::string Profile = "compatible";
  // Standard profile: windows and timers of the link layer.
  int64_t K = 12;
  int64_t W = 8;
  std::chrono::nanoseconds T1{std::chrono::seconds(15)};
  std::chrono::nanoseconds T2{std::chrono::seconds(10)};
  std::chrono::nanoseconds T3{std::chrono::seconds(20)};
  // Standard profile: events kept per session while it cannot send, and their time tags
  // ("none" or "cp56").
  int64_t EventBuffer = 10000;
  std::string TimeTags = "cp56";
  StationTlsConfig TLS;
  // Standard profile: the end of initialisation (M_EI_NA_1) of each start, sent to every session
  // on its first STARTDT after the start; the compatible profile never sends it.
  bool EndOfInitialisation = true;
  // Standard profile: the deadband of the measured values of each type whose point sets none
  // (absolute, in the platform's units; 0 sends every change).
  StationMeasuredConfig Deadband;
  // Standard profile: the period of cyclic transmission (cause 1) of the measured values of each
  // type whose point sets none; 0 sends none.
  StationCycleConfig Cycle;
  // Standard profile: the period over which the background scan (cause 2) sends every monitored
  // point once; 0 is off.
  std::chrono::nanoseconds BackgroundScan{0};
  // Standard profile: redundancy groups (a connection in none keeps an event buffer of its own),
  // and the folder where their events are kept across a restart (empty: in memory only).
  std::vector<StationRedundancyGroupConfig> RedundancyGroups;
  std::string EventJournal;
  RELAY_FIELDS(Listen, MaxConnections, Allow, CommandTimeout, SelectTimeout, CommandMaxDelay, CommandAllow, Profile, K,
               W, T1, T2, T3, EventBuffer, TimeTags, TLS, EndOfInitialisation, Deadband, Cycle, BackgroundScan,
               RedundancyGroups, EventJournal)
};

}  // namespace relay::service
