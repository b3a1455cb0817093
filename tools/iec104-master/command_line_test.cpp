/*
 * Tests the command-line parser by reading back the fields of the Options it returns. Accepted
 * lines are only parsed. Rejected lines are also handed to RunMain, which has to turn the parser's
 * error into exit status 2, with the usage text on the error stream and nothing on the output
 * stream.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "master.h"

namespace relay::master104 {
namespace {

using namespace std::chrono_literals;
using K = Step::Kind;

// The same variable takes several parse results in turn; each call starts from fresh defaults, so
// no setting carries over from the line before.
TEST(MasterCommandLine, DefaultsAndOptions) {
  auto o = ParseCommandLine({"gi"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 2404);
  EXPECT_EQ(o->ca, 1);
  EXPECT_EQ(o->timeout, 10s);
  EXPECT_FALSE(o->json);
  EXPECT_EQ(o->k, 12);
  EXPECT_EQ(o->w, 8);

  // Covers a hexadecimal common address (0x102 is 258) and a fractional time-out (0.25 s is 250
  // ms). --w has to come with --k 4 here, since the default window of 8 would exceed it.
  o = ParseCommandLine({"--host", "localhost", "--port", "2500", "--ca", "0x102", "--timeout", "0.25", "--json", "--k",
                        "4", "--w", "2", "ci"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->host, "localhost");
  EXPECT_EQ(o->port, 2500);
  EXPECT_EQ(o->ca, 0x102);
  EXPECT_EQ(o->timeout, 250ms);
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->k, 4);
  EXPECT_EQ(o->w, 2);
  EXPECT_TRUE(o->tlsCa.empty()) << "plain TCP unless asked";

  // The parser stores the file names without opening them, so the files need not exist.
  o = ParseCommandLine({"--tls-ca", "ca.crt", "--tls-cert", "m.crt", "--tls-key", "m.key", "gi"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->tlsCa, "ca.crt");
  EXPECT_EQ(o->tlsCert, "m.crt");
  EXPECT_EQ(o->tlsKey, "m.key");
}

// Twenty words make ten steps, because operands are taken up by the step before them; the indexes
// below count steps, not words.
TEST(MasterCommandLine, StepsRunInTheGivenOrder) {
  auto o =
      ParseCommandLine({"gi",     "ci", "clock",   "select", "24577", "on",     "execute", "24577", "off",   "cancel",
                        "0x6002", "on", "command", "24580",  "off",   "testfr", "watch",   "1.5",   "sleep", "2"});
  ASSERT_TRUE(o) << o.error();
  std::vector<std::string> names;
  for (const Step& s : o->steps) names.push_back(s.name());
  // Reading the names back also checks that Step::name returns the words that the parser accepts.
  EXPECT_EQ(names, (std::vector<std::string>{"gi", "ci", "clock", "select", "execute", "cancel", "command", "testfr",
                                             "watch", "sleep"}));
  EXPECT_EQ(o->steps[3].ioa, 24577u);
  EXPECT_TRUE(o->steps[3].on);
  EXPECT_FALSE(o->steps[4].on);
  // 0x6002 on the command line, which shows that addresses may be hexadecimal too.
  EXPECT_EQ(o->steps[5].ioa, 24578u);
  EXPECT_EQ(o->steps[6].kind, K::Command);
  EXPECT_EQ(o->steps[8].duration, 1500ms);
  EXPECT_EQ(o->steps[9].duration, 2s);
}

TEST(MasterCommandLine, AStandbyConnectionAndItsSteps) {
  auto o = ParseCommandLine({"--host", "10.0.0.5", "--port", "2405", "--standby", "gi", "switch", "cut", "gi"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->standby);
  EXPECT_EQ(o->standbyHost, "") << "the standby goes where --host says";
  // Zero can only mean "not given", as the parser takes ports from 1 upwards.
  EXPECT_EQ(o->standbyPort, 0);
  std::vector<K> kinds;
  for (const Step& s : o->steps) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::GI, K::Switch, K::Cut, K::GI}));
  EXPECT_EQ(o->steps[1].name(), "switch");
  EXPECT_EQ(o->steps[2].name(), "cut");

  // Another address alone implies a standby.
  o = ParseCommandLine({"--standby-host", "10.0.0.6", "--standby-port", "2406", "switch"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->standby);
  EXPECT_EQ(o->standbyHost, "10.0.0.6");
  EXPECT_EQ(o->standbyPort, 2406);

  o = ParseCommandLine({"gi"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->standby);
}

// Uses the ends of the ranges: -32768 and 0x7FFF (32767) for the 16-bit set-points, 0xFFFFFFFF for
// the bitstring. -12.5 has an exact binary form, so the float can be compared for equality.
TEST(MasterCommandLine, CommandsOfEveryType) {
  auto o = ParseCommandLine({"--time",    "--select",       "single",          "24577",
                             "on",        "step",           "24578",           "lower",
                             "step",      "24578",          "higher",          "setpoint-normalised",
                             "24579",     "-32768",         "setpoint-scaled", "24580",
                             "0x7FFF",    "setpoint-float", "24581",           "-12.5",
                             "bitstring", "24582",          "0xFFFFFFFF"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->time);
  EXPECT_TRUE(o->select);
  // An ASSERT, because the lines below index into the list and must not run if it is shorter.
  ASSERT_EQ(o->steps.size(), 7u);
  EXPECT_EQ(o->steps[0].kind, K::Single);
  EXPECT_TRUE(o->steps[0].on);
  EXPECT_EQ(o->steps[1].value, 1);
  EXPECT_EQ(o->steps[2].value, 2);
  EXPECT_EQ(o->steps[3].value, -32768);
  EXPECT_EQ(o->steps[4].value, 32767);
  EXPECT_EQ(o->steps[5].value, -12.5);
  EXPECT_EQ(o->steps[6].value, 4294967295.0);
  EXPECT_EQ(o->steps[6].ioa, 24582u);
  std::vector<std::string> names;
  for (const Step& s : o->steps) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"single", "step", "step", "setpoint-normalised", "setpoint-scaled",
                                             "setpoint-float", "bitstring"}));
  o = ParseCommandLine({"gi"});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->time);
  EXPECT_FALSE(o->select);
}

TEST(MasterCommandLine, RejectsWhatItCannotRun) {
  // Each line breaks one rule. Some are less plain than others: "gi --json" has an option after a
  // step, "--standby switch 5" gives an operand to a step that takes none, and 1e39 is above the
  // largest short float, about 3.4e38.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--json"},
      {"--port"},
      {"--port", "0", "gi"},
      {"--port", "65536", "gi"},
      {"--port", "24x", "gi"},
      {"--ca", "65536", "gi"},
      {"--timeout", "0", "gi"},
      {"--timeout", "-1", "gi"},
      {"--k", "0", "gi"},
      {"--k", "4", "--w", "8", "gi"},
      {"--verbose", "gi"},
      {"interrogate"},
      {"select", "24577"},
      {"execute", "24577", "close"},
      {"cancel", "16777216", "on"},
      {"command", "-1", "on"},
      {"watch"},
      {"sleep", "soon"},
      {"gi", "--json"},
      {"--tls-ca", "", "gi"},
      {"--tls-ca", "ca.crt", "--tls-cert", "m.crt", "gi"},
      {"--tls-ca", "ca.crt", "--tls-key", "m.key", "gi"},
      {"--tls-cert", "m.crt", "--tls-key", "m.key", "gi"},
      {"single", "24577", "close"},
      {"single", "24577"},
      {"step", "24577", "up"},
      {"setpoint-normalised", "24577", "32768"},
      {"setpoint-scaled", "24577", "1.5"},
      {"setpoint-float", "24577", "inf"},
      {"setpoint-float", "24577", "1e39"},
      {"bitstring", "24577", "0x100000000"},
      {"bitstring", "24577", "-1"},
      {"bitstring", "16777216", "1"},
      {"switch"},
      {"gi", "cut"},
      {"--standby-port", "0", "switch"},
      {"--standby-host", "", "switch"},
      {"--standby", "switch", "5"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    // Adds the command line to any failure message, as the assertions in the loop are the same for
    // each entry.
    SCOPED_TRACE(joined);
    auto o = ParseCommandLine(args);
    EXPECT_FALSE(o);

    std::ostringstream out, err;
    EXPECT_EQ(RunMain(args, out, err), 2);
    EXPECT_NE(err.str().find("usage: iec104-master"), std::string::npos);
    // Usage goes to the error stream alone, so a program reading the standard output never finds
    // it among the results.
    EXPECT_TRUE(out.str().empty());
  }
}

}  // namespace
}  // namespace relay::master104
