// The IEC 104 listener with TLS: who is served, who is refused and why, and what the master
// reads once the stream is decrypted.
#include "fixtures/shell.h"
#include "service/tls.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"
#include "fixtures/test_pki.h"
#include "json/json.h"
#include "metrics/test_exposition.h"
#include "service/server.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using metrics::testexposition::Current;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::HexOf;
using testsupport::RawMaster;
using testsupport::TlsClientOptions;

const std::map<std::string, std::string> kTlsRefusal = {{"reason", "tls"}};

// One PKI for the whole program: making keys is the slow part.
const fixtures::TestPki& pki() {
  static const fixtures::TestPki p;
  return p;
}

TlsSettings stationSettings() { return {pki().station.cert, pki().station.key, pki().ca.cert, true}; }

std::shared_ptr<asio::ssl::context> stationContext(TlsSettings s = stationSettings()) {
  auto ctx = NewTlsContext(s);
  if (!ctx) throw std::runtime_error(ctx.error().text());
  return *ctx;
}

TlsClientOptions withCertificate(const fixtures::CertificateFiles& f) { return {pki().ca.cert, f.cert, f.key}; }

Bytes iFrame(uint16_t ns, const Bytes& asdu) { return RawMaster::IFrame(ns, 0, asdu); }
const Bytes kStartDtAct = Hex("68 04 07 00 00 00");

class TlsStationTest : public ::testing::Test {
 protected:
  void start(ServerOptions opts) {
    server = NewDriverIEC104Server(std::move(opts));
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  ServerOptions tlsOptions() {
    ServerOptions o;
    o.tls = stationContext();
    return o;
  }
  // Whether the station ends the connection of a master that completed (or failed) its side of
  // the handshake, before answering anything.
  bool refused(uint16_t port, const TlsClientOptions& tls) {
    try {
      RawMaster m(port, tls, 5s);
      m.send(kStartDtAct);
      return m.closedWithin(5s);
    } catch (const std::runtime_error&) {
      return true;  // under TLS 1.2 the refusal arrives inside the handshake
    }
  }

  fixtures::LogCapture logs;  // first: outlives the server and its threads
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::string doc = testsupport::ServiceDocument()
                        .tag(1, 1, 0, "t1", "r1", "on")
                        .tag(1, 9, 5, "t1", "r2", "temp")
                        .command(1, 0, "t1", "r1", "close")
                        .text();
  std::shared_ptr<DriverIEC104Server> server;
};

// The same exchange over plain TCP and over TLS: the decrypted octets are the plain octets,
// frame for frame, and the double command's execute reaches the platform.
TEST_F(TlsStationTest, TlsMasterGetsTheOctetsOfAPlainMaster) {
  const Bytes giAsdu = Hex("64 01 06 00 01 00 00 00 00 14");
  const Bytes selectAsdu = Hex("2E 01 06 00 01 00 01 60 00 82");
  const Bytes executeAsdu = Hex("2E 01 06 00 01 00 01 60 00 02");
  auto exchange = [&](RawMaster& m) {
    std::vector<Bytes> got;
    m.send(kStartDtAct);
    got.push_back(m.readFrame());
    m.send(iFrame(0, giAsdu));
    for (int i = 0; i < 4; ++i) got.push_back(m.readFrame());  // confirmation, two points, termination
    m.send(iFrame(1, selectAsdu));
    got.push_back(m.readFrame());
    m.send(iFrame(2, executeAsdu));
    got.push_back(m.readFrame());
    m.send(Hex("68 04 43 00 00 00"));
    got.push_back(m.readFrame());
    return got;
  };
  auto publish = [&] {
    for (auto [record, fields] : {std::pair{"r1", json::Value{{"on", 1}}}, {"r2", json::Value{{"temp", "1234.7"}}}}) {
      json::Value msg{{"tableId", "t1"}, {"tableDataId", record}, {"time", 1000}, {"fields", fields}};
      ASSERT_GT(mq->deliver(std::string("data/p1/t1/") + record, msg.dump()), 0);
    }
  };

  start({});
  publish();
  std::vector<Bytes> plain;
  {
    RawMaster m(server->ListenPort());
    plain = exchange(m);
  }
  ASSERT_EQ(api->commands().size(), 1u);

  start(tlsOptions());
  publish();
  std::vector<Bytes> tls;
  {
    RawMaster m(server->ListenPort(), withCertificate(pki().master));
    tls = exchange(m);
  }
  ASSERT_EQ(tls.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(HexOf(tls[i]), HexOf(plain[i])) << "frame " << i;
  EXPECT_EQ(HexOf(tls[5]).substr(18), "2E 01 07 00 01 00 01 60 00 82") << "select confirmed";
  EXPECT_EQ(api->commands().size(), 2u) << "the execute over TLS reached the platform";
  EXPECT_EQ(logs.Count("拒绝客户端TLS连接"), 0u);
}

// Each kind of bad master is refused: closed before any answer, counted, and logged with its
// address and OpenSSL's reason.
TEST_F(TlsStationTest, MastersWithoutAValidCertificateAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    TlsClientOptions master;
    const char* reason;
  };
  const Case cases[] = {
      {"no certificate", {pki().ca.cert, "", ""}, "peer did not return a certificate"},
      {"another authority's certificate", withCertificate(pki().foreignMaster),
       "unable to get local issuer certificate"},
      {"expired certificate", withCertificate(pki().expiredMaster), "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(tlsOptions());  // a fresh station: each refusal starts its own burst
    const double before = Current("iec104_relay_sessions_refused_total", kTlsRefusal);
    EXPECT_TRUE(refused(server->ListenPort(), c.master));
    EXPECT_TRUE(logs.WaitCount(std::string("拒绝客户端TLS连接: 地址=127.0.0.1:"), 1, 5s));
    EXPECT_TRUE(logs.WaitCount(c.reason, 1, 5s)) << "the log names the reason";
    EXPECT_TRUE(fixtures::WaitUntil(
        [&] { return Current("iec104_relay_sessions_refused_total", kTlsRefusal) == before + 1; }, 5s));
    EXPECT_EQ(server->SessionCount(), 0u);
    server.reset();
  }
  EXPECT_EQ(logs.Count("拒绝客户端TLS连接"), std::size(cases)) << "one line per refused master";
}

// Plain masters on a TLS port, several at once: each is refused and counted, the burst is logged
// once.
TEST_F(TlsStationTest, PlainMastersOnTheTlsPortAreRefusedAndLoggedOncePerBurst) {
  start(tlsOptions());
  const double before = Current("iec104_relay_sessions_refused_total", kTlsRefusal);
  std::vector<std::unique_ptr<RawMaster>> masters;
  for (int i = 0; i < 3; ++i) masters.push_back(std::make_unique<RawMaster>(server->ListenPort()));
  for (auto& m : masters) {
    m->send(kStartDtAct);
    EXPECT_TRUE(m->closedWithin(5s)) << "no STARTDT con for a master that does not speak TLS";
  }
  EXPECT_TRUE(fixtures::WaitUntil(
      [&] { return Current("iec104_relay_sessions_refused_total", kTlsRefusal) == before + 3; }, 5s));
  EXPECT_TRUE(logs.WaitCount("拒绝客户端TLS连接: 地址=127.0.0.1:", 1, 5s));
  EXPECT_EQ(logs.Count("wrong version number"), 1u) << "one line for the burst";
  EXPECT_EQ(server->SessionCount(), 0u);
}

// Half-open connections (TCP up, no ClientHello) hold handshake slots, not sessions: more of them
// than maxConnections do not keep a good master out, and each is closed at handshakeTimeout,
// which is the handshake's own bound and not the session deadline.
TEST_F(TlsStationTest, HalfOpenConnectionsHoldHandshakeSlotsUntilTheirTimeout) {
  ServerOptions opts = tlsOptions();
  opts.maxConnections = 2;
  opts.maxHandshakes = 4;
  opts.handshakeTimeout = 2s;
  start(opts);
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawMaster>> halfOpen;
  for (int i = 0; i < 3; ++i) halfOpen.push_back(std::make_unique<RawMaster>(server->ListenPort()));
  {
    RawMaster good(server->ListenPort(), withCertificate(pki().master), 5s);
    good.send(kStartDtAct);
    EXPECT_EQ(HexOf(good.readFrame()), "68 04 0B 00 00 00") << "served while three handshakes wait";
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 2s) << "before the half-open ones were closed";
  }
  for (auto& m : halfOpen) EXPECT_TRUE(m->closedWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 1900ms) << "not before handshakeTimeout";
  EXPECT_TRUE(logs.WaitCount("握手超时", 1, 5s));
  EXPECT_EQ(logs.Count("连接数已达上限"), 0u);
}

// Beyond maxHandshakes a connection is closed at once, counted and logged once per burst; the
// slots free again when the stalled handshakes time out. Completed handshakes still meet the
// session limit.
TEST_F(TlsStationTest, HandshakesBeyondTheirLimitAreRefused) {
  const std::map<std::string, std::string> tooManyHandshakes = {{"reason", "max_handshakes"}};
  ServerOptions opts = tlsOptions();
  opts.maxConnections = 1;
  opts.maxHandshakes = 2;
  opts.handshakeTimeout = 500ms;
  start(opts);
  const double before = Current("iec104_relay_sessions_refused_total", tooManyHandshakes);
  RawMaster first(server->ListenPort());
  RawMaster second(server->ListenPort());
  std::vector<std::unique_ptr<RawMaster>> beyond;
  for (int i = 0; i < 2; ++i) beyond.push_back(std::make_unique<RawMaster>(server->ListenPort()));
  for (auto& m : beyond) EXPECT_TRUE(m->closedWithin(400ms)) << "closed at accept, not at the timeout";
  EXPECT_TRUE(fixtures::WaitUntil(
      [&] { return Current("iec104_relay_sessions_refused_total", tooManyHandshakes) == before + 2; }, 5s));
  EXPECT_EQ(logs.Count("TLS握手数已达上限"), 1u) << "one line for the burst";
  EXPECT_TRUE(first.closedWithin(5s));
  EXPECT_TRUE(second.closedWithin(5s));

  const std::map<std::string, std::string> tooMany = {{"reason", "max_connections"}};
  const double sessionsFull = Current("iec104_relay_sessions_refused_total", tooMany);
  RawMaster served(server->ListenPort(), withCertificate(pki().master), 5s);
  served.send(kStartDtAct);
  EXPECT_EQ(HexOf(served.readFrame()), "68 04 0B 00 00 00") << "the slots are free again";
  EXPECT_TRUE(refused(server->ListenPort(), withCertificate(pki().master))) << "the one session is open";
  EXPECT_TRUE(fixtures::WaitUntil(
      [&] { return Current("iec104_relay_sessions_refused_total", tooMany) == sessionsFull + 1; }, 5s));
}

TEST_F(TlsStationTest, AllowListRefusesBeforeTheHandshake) {
  ServerOptions opts = tlsOptions();
  opts.allow = {"10.0.0.0/8"};
  start(opts);
  EXPECT_TRUE(refused(server->ListenPort(), withCertificate(pki().master)));
  EXPECT_TRUE(logs.WaitCount("地址不在允许列表", 1, 5s));
  EXPECT_EQ(logs.Count("拒绝客户端TLS连接"), 0u) << "no handshake was attempted";
}

// Without requireClientCert a master may come without a certificate, but one it shows must
// still be issued by the configured authority.
TEST_F(TlsStationTest, OptionalClientCertificateStillVerifiesWhatIsPresented) {
  TlsSettings s = stationSettings();
  s.requireClientCert = false;
  ServerOptions opts;
  opts.tls = stationContext(s);
  start(opts);
  {
    RawMaster anonymous(server->ListenPort(), TlsClientOptions{pki().ca.cert, "", ""});
    anonymous.send(kStartDtAct);
    EXPECT_EQ(HexOf(anonymous.readFrame()), "68 04 0B 00 00 00");
  }
  EXPECT_TRUE(refused(server->ListenPort(), withCertificate(pki().foreignMaster)));
  EXPECT_TRUE(logs.WaitCount("unable to get local issuer certificate", 1, 5s));
}

// A set-point over TLS reaches the platform with the master's certificate name as who commanded;
// iec104.commandAllow takes masters by that name, and a master without a certificate is known by
// its address alone.
TEST_F(TlsStationTest, CommandsCarryTheCertificatesNameAndAreAllowedByIt) {
  doc = testsupport::ServiceDocument().command(1, 3, "t1", "r1", "setpoint", 50).text();
  const Bytes setpoint = Hex("32 01 06 00 01 00 04 60 00 00 00 48 41 00");  // 12.5, execute
  auto operate = [&](const TlsClientOptions& tls) {
    RawMaster m(server->ListenPort(), tls);
    m.send(iFrame(0, setpoint));
    return HexOf(m.readFrame()).substr(18);
  };

  TlsSettings s = stationSettings();
  s.requireClientCert = false;
  ServerOptions opts;
  opts.tls = stationContext(s);
  opts.commandAllow = {"cn:master-1"};
  start(opts);
  EXPECT_EQ(operate(withCertificate(pki().master)), "32 01 07 00 01 00 04 60 00 00 00 48 41 00");
  ASSERT_EQ(api->commands().size(), 1u);
  const json::Value sent = json::Value::parse(std::get<2>(api->commands()[0]));
  EXPECT_EQ(sent["name"], "setpoint");
  EXPECT_EQ(sent["params"], json::Value::parse(R"({"controlType": 0, "value": 12.5})"));
  EXPECT_EQ(sent["authorizers"], json::Value::parse(R"(["cn:master-1"])"));

  // Without a certificate the master has no name: refused by a list of names.
  EXPECT_EQ(operate(TlsClientOptions{pki().ca.cert, "", ""}), "32 01 47 00 01 00 04 60 00 00 00 48 41 00");
  EXPECT_EQ(api->commands().size(), 1u);

  opts.commandAllow = {};
  opts.tls = stationContext(s);
  start(opts);
  EXPECT_EQ(operate(TlsClientOptions{pki().ca.cert, "", ""}), "32 01 07 00 01 00 04 60 00 00 00 48 41 00");
  ASSERT_EQ(api->commands().size(), 2u);
  EXPECT_EQ(json::Value::parse(std::get<2>(api->commands()[1]))["authorizers"], json::Value::parse(R"(["127.0.0.1"])"));
}

// Every configuration fault stops start-up with the key it concerns.
TEST(TlsContext, BadFilesAndKeysNameTheirKey) {
  const auto& p = pki();
  const std::string dir = p.dir();
  const std::string openKey = dir + "/open.key";
  std::filesystem::copy_file(p.master.key, openKey, std::filesystem::copy_options::overwrite_existing);
  ::chmod(openKey.c_str(), 0644);
  const std::string notPem = dir + "/not-pem.txt";
  fixtures::WriteFile(notPem, "not a certificate\n");
  ::chmod(notPem.c_str(), 0600);

  struct Case {
    const char* name;
    TlsSettings settings;
    const char* key;   // the key the error must name
    const char* says;  // and a word of why
  };
  const Case cases[] = {
      {"missing certificate file",
       {dir + "/nope.crt", p.station.key, p.ca.cert, true},
       "iec104.tls.cert",
       "No such file"},
      {"certificate not PEM", {notPem, p.station.key, p.ca.cert, true}, "iec104.tls.cert", "not a PEM certificate"},
      {"missing key", {p.station.cert, "", p.ca.cert, true}, "iec104.tls.key", "required"},
      {"key not PEM", {p.station.cert, notPem, p.ca.cert, true}, "iec104.tls.key", "private key"},
      {"key of another certificate",
       {p.station.cert, p.master.key, p.ca.cert, true},
       "iec104.tls.key",
       "does not match"},
      {"key readable by others", {p.master.cert, openKey, p.ca.cert, true}, "iec104.tls.key", "other users"},
      {"missing CA file", {p.station.cert, p.station.key, dir + "/nope-ca.crt", true}, "iec104.tls.ca", "No such file"},
      {"CA not PEM", {p.station.cert, p.station.key, notPem, true}, "iec104.tls.ca", "not a PEM certificate"},
      {"client certificates without a CA", {p.station.cert, p.station.key, "", true}, "iec104.tls.ca", "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewTlsContext(c.settings);
    ASSERT_FALSE(ctx);
    const std::string text = ctx.error().text();
    EXPECT_EQ(text.rfind(std::string(c.key) + ":", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST(TlsContext, GroupReadableKeyIsAcceptedWithAWarning) {
  fixtures::LogCapture logs;
  const std::string key = pki().dir() + "/group.key";
  std::filesystem::copy_file(pki().station.key, key, std::filesystem::copy_options::overwrite_existing);
  ::chmod(key.c_str(), 0640);
  auto ctx = NewTlsContext({pki().station.cert, key, pki().ca.cert, true});
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(logs.Count("TLS私钥文件可被同组用户访问: 文件=" + key + ", 权限=0640"), 1u);
  EXPECT_EQ(logs.Count("PRIVATE KEY"), 0u) << "no key material in the log";
}

}  // namespace
}  // namespace relay::service

namespace relay::service {
namespace {

// Copies `from` over `to`, mode 0600 (what a renewal does to the configured files).
void replaceFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Certificates renewed under a running station: a new master sees the new certificate, a session
// made before goes on with the old one, and new files that would not work are refused while the
// station keeps serving with what it has.
TEST_F(TlsStationTest, ReloadedCertificatesServeNewMastersWhileOldSessionsGoOn) {
  fixtures::TempDir dir("relay-tls-reload");
  const std::string cert = dir.path() + "/station.pem", key = dir.path() + "/station.key";
  replaceFile(pki().station.cert, cert);
  replaceFile(pki().station.key, key);
  ServerOptions o;
  o.tlsFiles = {cert, key, pki().ca.cert, true};
  o.tls = stationContext(o.tlsFiles);
  start(o);
  ASSERT_TRUE(server->CertificateNotAfter());
  // The test authority's station certificate runs out tomorrow: warned about at start.
  EXPECT_EQ(logs.Count("TLS证书即将过期: 证书=" + cert), 1u);

  RawMaster old(server->ListenPort(), withCertificate(pki().master));
  EXPECT_EQ(old.peerCommonName(), "localhost");
  old.send(kStartDtAct);
  EXPECT_EQ(HexOf(old.readFrame()), "68 04 0B 00 00 00");

  replaceFile(pki().renewedStation.cert, cert);
  replaceFile(pki().renewedStation.key, key);
  ASSERT_FALSE(server->ReloadTls());
  EXPECT_EQ(logs.Count("TLS证书已重新加载: 证书=" + cert), 1u);
  // The renewed certificate runs out in 20 days: still within the month that is warned about.
  EXPECT_EQ(logs.Count("TLS证书即将过期: 证书=" + cert), 2u);
  EXPECT_EQ(logs.Count("剩余天数=19"), 1u);
  const auto left = *server->CertificateNotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 19));
  EXPECT_LT(left, std::chrono::hours(24 * 21));

  auto renewedMasterServed = [&](const char* what) {
    RawMaster m(server->ListenPort(), withCertificate(pki().master));
    EXPECT_EQ(m.peerCommonName(), "station-renewed") << what;
    m.send(kStartDtAct);
    EXPECT_EQ(HexOf(m.readFrame()), "68 04 0B 00 00 00") << what;
    m.send(iFrame(0, Hex("64 01 06 00 01 00 00 00 00 14")));
    EXPECT_EQ(HexOf(m.readFrame()).substr(18), "64 01 07 00 01 00 00 00 00 14") << what;
  };
  renewedMasterServed("after the reload");

  // The session made before the reload still works, on the certificate it began with.
  old.send(Hex("68 04 43 00 00 00"));
  EXPECT_EQ(HexOf(old.readFrame()), "68 04 83 00 00 00");
  EXPECT_EQ(old.peerCommonName(), "localhost");

  // Files that would not work are refused: the error is logged and the renewed ones stay.
  struct Bad {
    const char* name;
    std::function<void()> damage;
    const char* names;  // the key the error names
  } bad[] = {
      {"not a certificate", [&] { fixtures::WriteFile(cert, "not a certificate\n"); }, "iec104.tls.cert"},
      {"the key of another certificate",
       [&] {
         replaceFile(pki().renewedStation.cert, cert);
         replaceFile(pki().station.key, key);
       },
       "iec104.tls.key"},
      {"a key others may read",
       [&] {
         replaceFile(pki().renewedStation.key, key);
         std::filesystem::permissions(key, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
       },
       "iec104.tls.key"},
      {"a missing certificate", [&] { std::filesystem::remove(cert); }, "iec104.tls.cert"},
  };
  for (const auto& b : bad) {
    b.damage();
    const std::size_t before = logs.Count("TLS证书重新加载失败, 继续使用原证书");
    Error err = server->ReloadTls();
    ASSERT_TRUE(err) << b.name;
    EXPECT_NE(err.text().find(b.names), std::string::npos) << b.name << ": " << err.text();
    EXPECT_EQ(logs.Count("TLS证书重新加载失败, 继续使用原证书"), before + 1) << b.name;
    renewedMasterServed(b.name);
  }
  EXPECT_EQ(logs.Count("TLS证书已重新加载"), 1u);
}

TEST_F(TlsStationTest, WithoutTlsAReloadChangesNothing) {
  start({});
  EXPECT_FALSE(server->ReloadTls());
  EXPECT_FALSE(server->CertificateNotAfter());
  RawMaster m(server->ListenPort());
  m.send(kStartDtAct);
  EXPECT_EQ(HexOf(m.readFrame()), "68 04 0B 00 00 00");
}

}  // namespace
}  // namespace relay::service

namespace relay::service {
namespace {

using fixtures::Shell;

std::vector<std::string> splitText(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  return parts;
}

// Every frame of a TLS session of the standard profile, captured decrypted and read back by
// Wireshark's IEC 104 dissector: interrogation, counter interrogation, a double command,
// spontaneous data, the link's U- and S-frames. Each frame is one packet that dissects as
// the frame it is, without a malformed or expert mark, with the session's real ports.
TEST_F(TlsStationTest, TheCaptureOfATlsSessionDecodesFrameForFrameInTshark) {
  if (Shell("command -v tshark 2>/dev/null").empty()) GTEST_SKIP() << "tshark not installed";
  fixtures::TempDir dir("relay-capture");
  ServerOptions o = tlsOptions();
  o.link.profile = Profile::Standard;
  o.capture.folder = dir.path() + "/frames";
  doc = testsupport::ServiceDocument()
            .profile("standard")
            .tag(1, 1, 0, "t1", "r1", "on")
            .tag(1, 9, 5, "t1", "r2", "temp")
            .tag(1, 15, 3, "t1", "r3", "energy")
            .command(1, 0, "t1", "r1", "close")
            .text();
  start(o);
  ASSERT_TRUE(server->CaptureOn());
  auto publish = [&](const char* record, json::Value fields) {
    json::Value msg{{"tableId", "t1"}, {"tableDataId", record}, {"time", 1765800000000}, {"fields", fields}};
    ASSERT_GT(mq->deliver(std::string("data/p1/t1/") + record, msg.dump()), 0);
  };
  publish("r1", {{"on", 1}});
  publish("r2", {{"temp", 1234}});
  publish("r3", {{"energy", 98765}});

  std::vector<std::string> typeIds;  // per captured frame in order: the type identification, "" for S and U
  std::vector<Bytes> sent, received;
  RawMaster m(server->ListenPort(), withCertificate(pki().master));
  uint16_t ns = 0, nr = 0;
  auto send = [&](const Bytes& f) {
    m.send(f);
    sent.push_back(f);
    typeIds.push_back(f[2] & 1 ? "" : std::to_string(f[6]));
  };
  auto read = [&]() {
    Bytes f = m.readFrame();
    received.push_back(f);
    typeIds.push_back(f[2] & 1 ? "" : std::to_string(f[6]));
    if ((f[2] & 1) == 0) ++nr;
    return testsupport::Frame::Parse(f);
  };
  auto request = [&](const Bytes& asdu) { send(RawMaster::IFrame(ns++, nr, asdu)); };
  auto untilTermination = [&](uint8_t type) {
    for (int i = 0; i < 20; ++i) {
      auto f = read();
      if (f.isI && f.type == type && (f.cause & 0x3F) == 10) return;
    }
    ADD_FAILURE() << "no termination of type " << int(type);
  };

  send(kStartDtAct);
  read();
  const auto initialisation = read();  // the end of initialisation of common address 1
  EXPECT_EQ(initialisation.type, 70);
  EXPECT_EQ(initialisation.cause, 4);
  request(Hex("64 01 06 00 01 00 00 00 00 14"));  // general interrogation
  untilTermination(100);
  request(Hex("65 01 06 00 01 00 00 00 00 05"));  // counter interrogation
  untilTermination(101);
  request(Hex("2E 01 06 00 01 00 01 60 00 82"));  // select
  read();
  request(Hex("2E 01 06 00 01 00 01 60 00 02"));  // execute: confirmed, then terminated
  untilTermination(46);
  publish("r2", {{"temp", 2345}});  // a change: sent by itself
  EXPECT_EQ(read().cause & 0x3F, 3);
  Bytes ack = Hex("68 04 01 00");  // an S-frame for everything received
  ack.push_back(static_cast<uint8_t>(nr << 1));
  ack.push_back(static_cast<uint8_t>(nr >> 7));
  send(ack);
  send(Hex("68 04 43 00 00 00"));  // test frame, answered
  read();
  ASSERT_FALSE(server->SetCapture(false));  // written out and closed
  m.close();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(o.capture.folder)) files.push_back(e.path().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 7), ".pcapng");
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string port = std::to_string(server->ListenPort());
  const std::string out =
      Shell("tshark -r '" + files[0] + "' -d tcp.port==" + port +
            ",iec60870_104 -T fields -E separator=/t -e frame.number -e _ws.malformed -e _ws.expert.severity"
            " -e tcp.srcport -e tcp.dstport -e iec60870_104.apdulen -e iec60870_asdu.typeid -e ip.src -e ip.dst"
            " 2>/dev/null");
  const auto lines = splitText(out, '\n');
  ASSERT_EQ(lines.size(), sent.size() + received.size()) << out;
  std::size_t fromMaster = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto f = splitText(lines[i], '\t');
    f.resize(9);
    EXPECT_EQ(f[1], "") << "malformed: " << lines[i];
    EXPECT_EQ(f[2], "") << "expert mark: " << lines[i];
    EXPECT_TRUE(f[3] == port || f[4] == port) << lines[i];
    fromMaster += f[4] == port ? 1 : 0;
    EXPECT_EQ(f[6], typeIds[i]) << "packet " << i + 1 << ": " << lines[i];
    EXPECT_EQ(f[7], "127.0.0.1") << lines[i];
    EXPECT_EQ(f[8], "127.0.0.1") << lines[i];
  }
  EXPECT_EQ(fromMaster, sent.size());
  for (const char* type : {"70", "100", "101", "46", "1", "9", "15"}) {
    EXPECT_NE(std::find(typeIds.begin(), typeIds.end(), type), typeIds.end()) << type;
  }
}

}  // namespace
}  // namespace relay::service
