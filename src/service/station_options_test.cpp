/*
 * Exercises StationOptionsFromConfig from both sides: which configurations it refuses and with
 * what message, and what accepted ones become. Each parameterised case starts from a default
 * StationConfig and looks for a part of the error text, so rewording a message or changing a
 * default that a case relies on breaks it. The plain tests follow a filled record member by member
 * into ServerOptions, hold a default-made ServerOptions and the result of an untouched record to
 * the same values, and tabulate DefaultMaxHandshakes.
 */
#include "service/station_options.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

namespace relay::service {
namespace {

using namespace std::chrono_literals;

// One configuration and its expected outcome. `name` becomes part of the test's name, so it has to
// be unique in the suite and made of letters and digits.
struct KeysCase {
  std::string name;
  StationConfig keys;
  std::string error;  // a part of the error; empty: accepted
};

// Holds no state; it only gives the test body access to its KeysCase.
class StationKeysTest : public ::testing::TestWithParam<KeysCase> {};

// An empty `error` asks for success. Otherwise the text has to occur somewhere in the message, so
// a case may give just the key, as T3Negative does, or the whole sentence.
TEST_P(StationKeysTest, BoundsAsTheStandard) {
  auto got = StationOptionsFromConfig(GetParam().keys);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(got) << got.error().text();
  } else {
    // Has to be an ASSERT: the next line reads the error, which an accepted configuration does not
    // have.
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(GetParam().error), std::string::npos) << got.error().text();
  }
}

// Starts from the defaults and applies `change`, so whatever the lambda touches is the only
// possible cause of an error. `change` takes the record by reference; a lambda taking it by value
// would alter a copy and leave the defaults in force.
StationConfig with(auto change) {
  StationConfig k;
  change(k);
  return k;
}

// Many cases lean on defaults they do not set. The bound 1..8 on w comes from k = 12, and
// T2NotBelowT1 sets t2 to 15s because that equals the default t1, which shows that equality is
// refused. KLargest and KTooLarge sit on either side of the limit, 32767 and 32768.
// DeadbandNotANumber covers the value that a plain test for negative numbers would miss.
// CycleNegative expects the same "is below 100ms" wording as a period that is merely too short.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationKeysTest,
    ::testing::Values(
        KeysCase{"Defaults", StationConfig{}, ""},
        KeysCase{"Standard", with([](StationConfig& k) { k.Profile = "standard"; }), ""},
        KeysCase{"UnknownProfile", with([](StationConfig& k) { k.Profile = "strict"; }),
                 "iec104.profile: \"strict\" is neither compatible nor standard"},
        KeysCase{"KZero", with([](StationConfig& k) { k.K = 0; }), "iec104.k: 0 is outside 1..32767"},
        KeysCase{"KTooLarge", with([](StationConfig& k) { k.K = 32768; }), "iec104.k: 32768"},
        KeysCase{"KLargest", with([](StationConfig& k) { k.K = 32767; }), ""},
        KeysCase{"WZero", with([](StationConfig& k) { k.W = 0; }), "iec104.w: 0 is outside 1..8"},
        KeysCase{"WAboveTwoThirds", with([](StationConfig& k) { k.W = 9; }),
                 "iec104.w: 9 is outside 1..8 (at most 2k/3 of k = 12)"},
        KeysCase{"KOneWOne", with([](StationConfig& k) {
                   // Two thirds of 1 rounds down to 0, which would leave no valid w. Rounded up,
                   // (2 + 2) / 3 = 1, so this pair is accepted.
                   k.K = 1;
                   k.W = 1;
                 }),
                 ""},
        KeysCase{"KTwoWTwo", with([](StationConfig& k) {
                   // The bound is (4 + 2) / 3 = 2 here, so w may equal k.
                   k.K = 2;
                   k.W = 2;
                 }),
                 ""},
        KeysCase{"T1Zero", with([](StationConfig& k) { k.T1 = 0s; }), "iec104.t1: 0ms is not a positive duration"},
        KeysCase{"T3Negative", with([](StationConfig& k) { k.T3 = -1s; }), "iec104.t3"},
        KeysCase{"T2NotBelowT1", with([](StationConfig& k) { k.T2 = 15s; }),
                 "iec104.t2: 15000ms is not below iec104.t1 (15000ms)"},
        KeysCase{"EventBufferZero", with([](StationConfig& k) { k.EventBuffer = 0; }), "iec104.eventBuffer: 0"},
        KeysCase{"TimeTagsNone", with([](StationConfig& k) { k.TimeTags = "none"; }), ""},
        KeysCase{"TimeTagsUnknown", with([](StationConfig& k) { k.TimeTags = "cp24"; }),
                 "iec104.timeTags: \"cp24\" is neither none nor cp56"},
        KeysCase{"MaxConnectionsZero", with([](StationConfig& k) { k.MaxConnections = 0; }),
                 "iec104.maxConnections: 0 is not a positive number"},
        KeysCase{"MaxConnectionsNegative", with([](StationConfig& k) { k.MaxConnections = -5; }),
                 "iec104.maxConnections: -5 is not a positive number"},
        KeysCase{"AllowRange", with([](StationConfig& k) {
                   // A range and a bare address, IPv4 and IPv6, may stand in one list.
                   k.Allow = {"10.0.0.0/8", "::1"};
                 }),
                 ""},
        KeysCase{"AllowNonsense", with([](StationConfig& k) {
                   // The first entry is valid, so the message has to quote the second one and not
                   // the list as a whole.
                   k.Allow = {"10.0.0.0/8", "host.example"};
                 }),
                 "iec104.allow: \"host.example\" is neither an address nor a CIDR range"},
        KeysCase{"CommandAllowMixed", with([](StationConfig& k) {
                   // Covers the three accepted forms at once: a range, a bare address and a common
                   // name.
                   k.CommandAllow = {"10.0.0.0/8", "fd00::1", "cn:operator-1"};
                 }),
                 ""},
        KeysCase{"CommandAllowHostName", with([](StationConfig& k) { k.CommandAllow = {"scada.example"}; }),
                 "iec104.commandAllow: \"scada.example\" is neither an address, a CIDR range nor cn:<name>"},
        KeysCase{"CommandAllowEmptyName", with([](StationConfig& k) { k.CommandAllow = {"cn:"}; }),
                 "iec104.commandAllow: \"cn:\" names no common name"},
        KeysCase{"SelectTimeoutZero", with([](StationConfig& k) { k.SelectTimeout = 0s; }),
                 "iec104.selectTimeout: 0ms is not a positive duration"},
        KeysCase{"CommandMaxDelayNegative", with([](StationConfig& k) { k.CommandMaxDelay = -1s; }),
                 "iec104.commandMaxDelay: -1000ms is not a positive duration"},
        KeysCase{"TlsKeyWithoutCert", with([](StationConfig& k) { k.TLS.Key = "/etc/station.key"; }),
                 "iec104.tls.cert: not set, but iec104.tls.key or iec104.tls.ca is"},
        KeysCase{"TlsCaWithoutCert", with([](StationConfig& k) { k.TLS.CA = "/etc/ca.pem"; }),
                 "iec104.tls.cert: not set, but iec104.tls.key or iec104.tls.ca is"},
        KeysCase{"TlsCertWithoutKey", with([](StationConfig& k) { k.TLS.Cert = "/etc/station.pem"; }),
                 "iec104.tls.key: required with iec104.tls.cert"},
        KeysCase{"HandshakeTimeoutZero", with([](StationConfig& k) { k.TLS.HandshakeTimeout = 0s; }),
                 "iec104.tls.handshakeTimeout: 0ms is not a positive duration"},
        KeysCase{"HandshakeTimeoutNegative", with([](StationConfig& k) { k.TLS.HandshakeTimeout = -1s; }),
                 "iec104.tls.handshakeTimeout: -1000ms is not a positive duration"},
        KeysCase{"MaxHandshakesNegative", with([](StationConfig& k) { k.TLS.MaxHandshakes = -1; }),
                 "iec104.tls.maxHandshakes: -1 is a negative number"},
        KeysCase{"MaxHandshakesSet", with([](StationConfig& k) { k.TLS.MaxHandshakes = 3; }), ""},
        KeysCase{"DeadbandNegative", with([](StationConfig& k) { k.Deadband.Float = -1; }),
                 "iec104.deadband.float: -1 is not a band"},
        KeysCase{"DeadbandNotANumber", with([](StationConfig& k) { k.Deadband.Normalised = std::nan(""); }),
                 "iec104.deadband.normalised"},
        KeysCase{"CycleBelowShortest", with([](StationConfig& k) { k.Cycle.Scaled = 50ms; }),
                 "iec104.cycle.scaled: 50ms is below 100ms"},
        KeysCase{"CycleNegative", with([](StationConfig& k) { k.Cycle.Normalised = -1s; }),
                 "iec104.cycle.normalised: -1000ms is below 100ms"},
        KeysCase{"BackgroundScanBelowShortest", with([](StationConfig& k) { k.BackgroundScan = 1ms; }),
                 "iec104.backgroundScan: 1ms is below 100ms"},
        KeysCase{"ReportingSet", with([](StationConfig& k) {
                   // A band need not be a whole number, even for scaled values.
                   k.Deadband.Scaled = 2.5;
                   // Exactly the shortest period, which the strict comparison lets through.
                   k.Cycle.Float = 100ms;
                   k.BackgroundScan = 10min;
                 }),
                 ""},
        KeysCase{"GroupsSet", with([](StationConfig& k) {
                   // Masters of one group may mix addresses and ranges, as in the allow list.
                   k.RedundancyGroups = {{"north", {"10.0.0.1", "10.0.0.2"}}, {"south", {"10.1.0.0/16", "fd00::/8"}}};
                 }),
                 ""},
        KeysCase{"GroupUnnamed", with([](StationConfig& k) {
                   // The index in the message counts from 0.
                   k.RedundancyGroups = {{"", {"10.0.0.1"}}};
                 }),
                 "iec104.redundancyGroups[0].name: empty"},
        KeysCase{"GroupNamedTwice", with([](StationConfig& k) {
                   // The masters differ, so the name alone causes the refusal. The later group is
                   // blamed, hence index 1.
                   k.RedundancyGroups = {{"a", {"10.0.0.1"}}, {"a", {"10.0.0.2"}}};
                 }),
                 "iec104.redundancyGroups[1].name: \"a\" names two groups"},
        KeysCase{"GroupWithoutMasters", with([](StationConfig& k) {
                   // The group has a name, since an empty one would be refused before its masters
                   // are looked at.
                   k.RedundancyGroups = {{"a", {}}};
                 }),
                 "iec104.redundancyGroups[0].masters: no master"},
        KeysCase{"GroupMasterHostName", with([](StationConfig& k) {
                   // The message carries the group's key although the entry goes through the same
                   // parser as iec104.allow.
                   k.RedundancyGroups = {{"a", {"10.0.0.1", "scada.example"}}};
                 }),
                 "iec104.redundancyGroups[0].masters: \"scada.example\" is neither an address nor a CIDR range"},
        // The first key at fault is the one named.
        KeysCase{"MaxConnectionsBeforeLink", with([](StationConfig& k) {
                   // Both keys are at fault; if the link were checked first, the error would speak
                   // of iec104.k.
                   k.MaxConnections = 0;
                   k.K = 0;
                 }),
                 "iec104.maxConnections"},
        KeysCase{"LinkBeforeAllow", with([](StationConfig& k) {
                   // The link is checked before the allow list is parsed, so the bad entry goes
                   // unmentioned.
                   k.W = 0;
                   k.Allow = {"nonsense"};
                 }),
                 "iec104.w"},
        KeysCase{"AllowBeforeTls", with([](StationConfig& k) {
                   // A key without a certificate is an error as well, but the TLS keys come after
                   // the allow list.
                   k.Allow = {"nonsense"};
                   k.TLS.Key = "k";
                 }),
                 "iec104.allow"}),
    [](const auto& info) { return info.param.name; });

// The values differ from the defaults, except for the scaled cycle of 0s, so a member that was not
// carried over fails its expectation.
TEST(StationOptions, KeysBecomeOptions) {
  StationConfig keys;
  keys.Listen = "10.20.0.5";
  keys.MaxConnections = 200;
  keys.Allow = {"10.20.0.0/16"};
  keys.CommandTimeout = 3s;
  keys.SelectTimeout = 4s;
  keys.CommandMaxDelay = 6s;
  keys.CommandAllow = {"cn:operator-1"};
  keys.Profile = "standard";
  keys.K = 4;
  // The largest w that k = 4 allows: (8 + 2) / 3 = 3.
  keys.W = 3;
  keys.T1 = 2s;
  // Has to come down together with t1, as the default of 10s is not below 2s.
  keys.T2 = 1s;
  keys.T3 = 5s;
  keys.EventBuffer = 7;
  keys.TimeTags = "none";
  keys.TLS.HandshakeTimeout = 2s;
  keys.TLS.MaxHandshakes = 7;
  keys.EndOfInitialisation = false;  // on by default
  keys.Deadband = {0.01, 5, 0.25};
  // In the order normalised, scaled, float. The 0s in the middle turns off cyclic transmission of
  // scaled values and leaves the other two running.
  keys.Cycle = {10s, 0s, 1min};
  keys.BackgroundScan = 15min;
  auto o = StationOptionsFromConfig(keys);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->listenAddress, "10.20.0.5");
  EXPECT_EQ(o->maxConnections, 200u);
  EXPECT_EQ(o->allow, keys.Allow);
  EXPECT_EQ(o->commandTimeout, 3s);
  EXPECT_EQ(o->selectTimeout, 4s);
  EXPECT_EQ(o->commandMaxDelay, 6s);
  EXPECT_EQ(o->commandAllow, keys.CommandAllow);
  // No certificate is set, so there is no context, yet the two handshake settings below are still
  // carried over.
  EXPECT_EQ(o->tls, nullptr);
  EXPECT_EQ(o->handshakeTimeout, 2s);
  EXPECT_EQ(o->maxHandshakes, 7u);
  const LinkSettings& s = o->link;
  EXPECT_TRUE(s.standard());
  EXPECT_EQ(s.k, 4);
  EXPECT_EQ(s.w, 3);
  EXPECT_EQ(s.t1, 2s);
  EXPECT_EQ(s.t2, 1s);
  EXPECT_EQ(s.t3, 5s);
  EXPECT_EQ(s.eventBuffer, 7u);
  EXPECT_EQ(s.timeTags, TimeTags::None);
  const Reporting& r = s.reporting;
  EXPECT_FALSE(r.endOfInitialisation);
  EXPECT_EQ(r.deadband, (std::array<double, 3>{0.01, 5, 0.25}));
  EXPECT_EQ(r.cycle, (std::array<Reporting::Duration, 3>{10s, 0s, 1min}));
  EXPECT_EQ(r.backgroundScan, 15min);
  // No key sets the clock, so it stays null.
  EXPECT_EQ(r.clock, nullptr);
}

// Options made without a configuration (tests, tools, benchmarks) are those of the keys'
// defaults, which docs/configuration.md lists.
TEST(StationOptions, DefaultOptionsAreWhatTheDefaultKeysGive) {
  // One set of options goes through the checks; `made` below gets its values from the member
  // initialisers and LinkSettings's constructor. A default changed on one route only fails the
  // loop for the other.
  auto fromKeys = StationOptionsFromConfig(StationConfig{});
  ASSERT_TRUE(fromKeys) << fromKeys.error().text();
  const ServerOptions made;
  // The cast gives both pointers the same type, which the braced list needs for its element type
  // to be deduced.
  for (const ServerOptions* o : {static_cast<const ServerOptions*>(&*fromKeys), &made}) {
    EXPECT_EQ(o->listenAddress, "");
    EXPECT_EQ(o->maxConnections, 10000u);
    EXPECT_TRUE(o->allow.empty());
    EXPECT_EQ(o->commandTimeout, 10s);
    EXPECT_EQ(o->selectTimeout, 10s);
    EXPECT_EQ(o->commandMaxDelay, 10s);
    EXPECT_TRUE(o->commandAllow.empty());
    EXPECT_EQ(o->tls, nullptr);
    EXPECT_EQ(o->handshakeTimeout, 5s);
    // The 0 is kept as it is: the conversion does not put DefaultMaxHandshakes's 100 in its place.
    EXPECT_EQ(o->maxHandshakes, 0u) << "taken from maxConnections";
    const LinkSettings& s = o->link;
    EXPECT_EQ(s.profile, Profile::Compatible);
    EXPECT_EQ(s.k, 12);
    // Also the largest w allowed for k = 12, so lowering the default k alone to 11 or less would
    // make the default record invalid or leave w at its limit.
    EXPECT_EQ(s.w, 8);
    EXPECT_EQ(s.t1, 15s);
    EXPECT_EQ(s.t2, 10s);
    EXPECT_EQ(s.t3, 20s);
    EXPECT_EQ(s.eventBuffer, 10000u);
    EXPECT_EQ(s.timeTags, TimeTags::CP56);
    EXPECT_TRUE(s.reporting.endOfInitialisation);
    EXPECT_EQ(s.reporting.deadband, (std::array<double, 3>{}));
    EXPECT_EQ(s.reporting.cycle, (std::array<Reporting::Duration, 3>{}));
    EXPECT_EQ(s.reporting.backgroundScan, Reporting::Duration::zero());
  }
}

// Unset, the handshakes in progress are a tenth of the sessions, at least 1 and at most 100.
TEST(StationOptions, DefaultMaxHandshakesFollowsMaxConnections) {
  // 9 divides to 0 and is lifted to 1, while 25 shows that the fraction is dropped. 1000 reaches
  // the upper limit by division alone; 10000 would give 1000 and is cut.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1},    {9, 1},      {10, 1},     {25, 2},
                                                       {500, 50}, {1000, 100}, {1009, 100}, {10000, 100}};
  for (auto [connections, handshakes] : cases) {
    // The pair's first number is printed on a failure, and EXPECT lets the remaining pairs run.
    EXPECT_EQ(DefaultMaxHandshakes(connections), handshakes) << "maxConnections " << connections;
  }
}

}  // namespace
}  // namespace relay::service
