// What an operator does to a running gateway, end to end: certificates renewed with SIGHUP while
// masters stay connected, the status page of the running instance, and the frame capture
// switched with SIGUSR2 and from the diagnostics endpoint and read back by tshark.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/shell.h"
#include "e2e/stack.h"
#include "fixtures/test_pki.h"
#include "service/testsupport/raw_master.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;
using service::testsupport::Frame;
using service::testsupport::Hex;
using service::testsupport::HexOf;
using service::testsupport::RawMaster;
using service::testsupport::TlsClientOptions;

using fixtures::Shell;

void replaceFile(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Operator, CertificatesRenewedWithSighupStatusPageAndCaptureSwitchedAtRunTime) {
  const fixtures::TestPki pki;
  fixtures::TempDir dir("relay-e2e-operator");
  const std::string cert = dir.path() + "/station.pem", key = dir.path() + "/station.key";
  const std::string captureDir = dir.path() + "/capture";
  replaceFile(pki.station.cert, cert);
  replaceFile(pki.station.key, key);
  StackOptions opts;
  opts.extraConfig = "iec104:\n  tls:\n    cert: " + cert + "\n    key: " + key + "\n    ca: " + pki.ca.cert + "\n";
  opts.logConfig = "  capture: " + captureDir + "\n";
  auto stack = std::make_unique<Stack>(opts);
  const TlsClientOptions asMaster{pki.ca.cert, pki.master.cert, pki.master.key};
  const auto port = static_cast<uint16_t>(stack->iecPort());

  // A master in session before the renewal: started, interrogated.
  RawMaster old(port, asMaster);
  EXPECT_EQ(old.peerCommonName(), "localhost");
  old.send(Hex("68 04 07 00 00 00"));
  EXPECT_EQ(HexOf(old.readFrame()), "68 04 0B 00 00 00");
  old.send(RawMaster::IFrame(0, 0, Hex("64 01 06 00 01 00 00 00 00 14")));
  for (int i = 0; i < 20; ++i) {
    const Frame f = Frame::Parse(old.readFrame());
    if (f.isI && f.type == 100 && (f.cause & 0x3F) == 10) break;
  }

  replaceFile(pki.renewedStation.cert, cert);
  replaceFile(pki.renewedStation.key, key);
  ASSERT_EQ(::kill(stack->gateway().pid(), SIGHUP), 0);
  ASSERT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "TLS证书已重新加载", 10s)) << stack->GatewayLog();
  EXPECT_EQ(Stack::Count(stack->gatewayLogFile(), "TLS证书即将过期"), 2u);  // both run out within the month

  // A master after it sees the new certificate; the one before goes on with the old.
  RawMaster renewed(port, asMaster);
  EXPECT_EQ(renewed.peerCommonName(), "station-renewed");
  old.send(Hex("68 04 43 00 00 00"));
  EXPECT_EQ(HexOf(old.readFrame()), "68 04 83 00 00 00");

  // The status page of the running instance lists both masters in their states.
  httplib::Client http("127.0.0.1", stack->pprofPort());
  http.set_read_timeout(10, 0);
  nlohmann::json status;
  for (int i = 0; i < 100; ++i) {
    auto res = http.Get("/status.json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    status = nlohmann::json::parse(res->body);
    if (status["sessions"].size() == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status["sessions"].size(), 2u) << status.dump(2);
  EXPECT_EQ(status["sessions"][0]["state"], "started");
  EXPECT_GE(status["sessions"][0]["framesIn"].get<int>(), 3);
  EXPECT_EQ(status["sessions"][1]["state"], "stopped");
  EXPECT_EQ(status["sessions"][1]["framesIn"], 0);
  ASSERT_EQ(status["dataRelayLink"].size(), 1u);
  EXPECT_EQ(status["dataRelayLink"][0]["state"], "up");
  EXPECT_EQ(status["queue"][0]["state"], "subscribed");
  EXPECT_GE(status["commonAddresses"].size(), 1u);
  auto page = http.Get("/status");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(status["sessions"][0]["address"].get<std::string>()), std::string::npos);

  // The capture ran from the start; SIGUSR2 switches it off, which closes its file.
  auto state = http.Get("/debug/capture");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "capture on\n");
  ASSERT_EQ(::kill(stack->gateway().pid(), SIGUSR2), 0);
  ASSERT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "帧捕获已关闭", 10s)) << stack->GatewayLog();
  EXPECT_EQ(http.Get("/debug/capture")->body, "capture off\n");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(captureDir)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  if (!Shell("command -v tshark 2>/dev/null").empty()) {
    const std::string out = Shell("tshark -r '" + files[0] + "' -d tcp.port==" + std::to_string(port) +
                                  ",iec60870_104 -T fields -e _ws.malformed -e iec60870_asdu.typeid 2>/dev/null");
    std::istringstream in(out);
    int packets = 0, interrogations = 0;
    for (std::string line; std::getline(in, line);) {
      ++packets;
      EXPECT_EQ(line.find('\t'), 0u) << "malformed: " << line;
      if (line == "\t100") ++interrogations;
    }
    // STARTDT act and con, the interrogation's activation, confirmation and termination, the
    // test frame and its confirmation at least.
    EXPECT_GE(packets, 7);
    EXPECT_EQ(interrogations, 3);
  }

  // Switched on again from the diagnostics endpoint: a new file.
  auto on = http.Post("/debug/capture?state=on", "", "text/plain");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200);
  EXPECT_EQ(on->body, "capture on\n");
  auto bad = http.Post("/debug/capture?state=maybe", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  renewed.send(Hex("68 04 43 00 00 00"));
  EXPECT_EQ(HexOf(renewed.readFrame()), "68 04 83 00 00 00");
  EXPECT_TRUE(Stack::WaitFor(stack->gatewayLogFile(), "帧捕获已开启", 10s));
  EXPECT_TRUE(stack->LinesWithSecrets().empty());
}

}  // namespace
}  // namespace relay::e2e
