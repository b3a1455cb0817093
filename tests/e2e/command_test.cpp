// Commands end to end: the bundled master, the gateway and the platform simulator as processes,
// over TLS with client certificates. What the rules refuse never reaches the simulator's record;
// what they let through arrives with the master's identity.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/stack.h"
#include "fixtures/test_pki.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;

const fixtures::TestPki& pki() {
  static const fixtures::TestPki p;
  return p;
}

std::vector<json::Value> records(const Stack& s) {
  std::vector<json::Value> out;
  std::istringstream in(s.CommandsFile());
  for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line));
  return out;
}

// The confirmation lines of a master run: (negative, cause) of each.
std::vector<std::pair<bool, int>> confirmations(const MasterRun& run) {
  std::vector<std::pair<bool, int>> out;
  for (const auto& l : run.lines) {
    if (l.contains("negative")) out.emplace_back(l.value("negative", false), l.value("cause", 0));
  }
  return out;
}

TEST(CommandsEndToEnd, RulesKeepCommandsFromThePlatformAndLetTheCertifiedMasterOperate) {
  StackOptions opts;
  // A master without a certificate may connect but not command; master-1 may. The pump's
  // commands are refused by the platform, and the set-point waits longer than the command may.
  opts.extraConfig =
      "iec104:\n  profile: standard\n  commandTimeout: 1s\n  commandAllow: [\"cn:master-1\"]\n"
      "  tls:\n    cert: " +
      pki().station.cert + "\n    key: " + pki().station.key + "\n    ca: " + pki().ca.cert +
      "\n    requireClientCert: false\n";
  opts.simulatorArgs = {"--refuse-command", "pump", "--delay-command", "t1/r2/open=5"};
  opts.commandTypes = true;
  Stack stack(opts);
  const std::vector<std::string> anonymous = {"--tls-ca", pki().ca.cert};
  const std::vector<std::string> certified = {"--tls-ca",        pki().ca.cert, "--tls-cert",
                                              pki().master.cert, "--tls-key",   pki().master.key};
  auto run = [&](const std::vector<std::string>& who, std::vector<std::string> steps) {
    std::vector<std::string> args = who;
    args.insert(args.end(), steps.begin(), steps.end());
    return stack.Master(args);
  };

  struct Refusal {
    const char* name;
    const std::vector<std::string>& who;
    std::vector<std::string> steps;
  };
  const Refusal refusals[] = {
      {"outside commandAllow: double command", anonymous, {"execute", "24577", "on"}},
      {"outside commandAllow: set-point", anonymous, {"setpoint-float", "24579", "230.5"}},
      {"outside commandAllow: select", anonymous, {"select", "24580", "on"}},
      {"execute of a required point without select", certified, {"execute", "24580", "on"}},
      {"execute of another value than selected", certified, {"select", "24580", "on", "execute", "24580", "off"}},
      {"a point of another type", certified, {"single", "24577", "on"}},
      {"unknown point", certified, {"setpoint-float", "24600", "1"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    MasterRun m = run(r.who, r.steps);
    EXPECT_EQ(m.status, 1) << m.output;
    auto c = confirmations(m);
    ASSERT_FALSE(c.empty()) << m.output;
    EXPECT_TRUE(c.back().first) << m.output;
  }
  EXPECT_EQ(stack.CommandsFile(), "") << "no refused command reaches the platform";

  // The set-point of the certified master, with --strict: confirmed, then terminated.
  MasterRun setpoint = run(certified, {"--strict", "setpoint-float", "24579", "230.5"});
  ASSERT_EQ(setpoint.status, 0) << setpoint.output << stack.GatewayLog();
  EXPECT_EQ(confirmations(setpoint), (std::vector<std::pair<bool, int>>{{false, 7}, {false, 10}}));
  auto sent = records(stack);
  ASSERT_EQ(sent.size(), 1u) << stack.CommandsFile();
  EXPECT_EQ(sent[0]["name"], "setVoltage");
  EXPECT_EQ(sent[0]["table"], "t1");
  EXPECT_EQ(sent[0]["tableData"], "r1");
  EXPECT_EQ(sent[0]["params"], json::Value::parse(R"({"controlType": 0, "value": 230.5})"));
  EXPECT_EQ(sent[0]["authorizers"], json::Value::parse(R"(["cn:master-1"])"));

  // Selected first, the required point operates.
  MasterRun guarded = run(certified, {"command", "24580", "on"});
  ASSERT_EQ(guarded.status, 0) << guarded.output;
  ASSERT_EQ(records(stack).size(), 2u);

  // The platform refuses the pump's command, and answers the breaker's open too late: both are
  // negative confirmations, and both reached the platform.
  MasterRun pump = run(certified, {"single", "24581", "on"});
  EXPECT_EQ(pump.status, 1) << pump.output;
  EXPECT_EQ(confirmations(pump), (std::vector<std::pair<bool, int>>{{true, 7}}));
  MasterRun late = run(certified, {"execute", "24578", "off"});
  EXPECT_EQ(late.status, 1) << late.output;
  EXPECT_EQ(confirmations(late), (std::vector<std::pair<bool, int>>{{true, 7}}));
  EXPECT_TRUE(Stack::WaitFor(stack.gatewayLogFile(), "平台调用超时", 10s)) << stack.GatewayLog();
  sent = records(stack);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["name"], "pump");
  EXPECT_EQ(sent[3]["name"], "open");
}

}  // namespace
}  // namespace relay::e2e
