/*
 * Runs LoadConfig from end to end against one etcd server shared by the suite. Each test writes
 * its document under a key of its own, and load() writes a local file that points at that key,
 * then starts up with the fixture's private reader, flag set and error stream. The tests check how
 * the document ranks against local sources and the exact text of errors from the scan, the dial
 * and the login.
 */
#include "data_relay/bootstrap_config.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "etcd/client.h"
#include "fixtures/etcd_fixture.h"
#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"

namespace relay::data_relay {
namespace {

using Env = std::map<std::string, std::string>;

// Start-up against a real etcd with authentication: the document is written through a client.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Authentication is switched on before any test runs, so both putDocument and the code under
  // test have to log in with kPassword.
  static void SetUpTestSuite() {
    server_ = new fixtures::EtcdServer();
    server_->EnableAuth(kPassword);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The test's name becomes part of the key, for example
  // /norvex/config/WrongPasswordIsRefused.json, so tests on the shared server do not read each
  // other's documents.
  void SetUp() override {
    key_ = std::string("/norvex/config/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  }

  // The suffix goes after ".json", so ".bak" creates a neighbouring key that starts with the
  // document's own key. A failed ASSERT leaves only this helper; the calling test carries on.
  void putDocument(const std::string& suffix, const std::string& value) {
    etcd::Config c;
    c.Endpoints = {server_->Endpoint()};
    c.DialTimeout = 5;
    c.Username = "root";
    c.Password = kPassword;
    auto client = etcd::NewConn(c);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->Put(Context(), key_ + suffix, value).has_value());
  }

  // The local file names the etcd server and the document; the password comes from the
  // environment, as an operator would pass it.
  Error load(const std::string& extraFile, Config& conf, std::vector<std::string> args = {}, int dialTimeout = 5,
             std::string endpoint = "") {
    if (endpoint.empty()) endpoint = server_->Endpoint();
    // The placeholder makes the file name etcd.password, which has no built-in default; without
    // that the ETCD.PASSWORD variable would not be consulted. extraFile follows at the top level
    // of the YAML, so its keys must start in the first column.
    fixtures::WriteFile(dir_.path() + "/config.yml", "etcdConfig: " + key_ + "\netcd:\n  endpoints: " + endpoint +
                                                         "\n  dialTimeout: " + std::to_string(dialTimeout) +
                                                         "\n  password: placeholder\n" + extraFile);
    ConfigSources s;
    s.reader = &reader_;
    s.flags = &flags_;
    s.err = &err_;
    Env env = {{"ETCD.PASSWORD", kPassword}};
    // Answers from a copied map instead of the process environment, so variables set on the test
    // machine cannot change the outcome.
    s.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    args.push_back("--config");
    args.push_back(dir_.path());
    return LoadConfig(args, conf, s);
  }

  static constexpr const char* kPassword = "Etcd-Pass-77";
  static fixtures::EtcdServer* server_;
  std::string key_;
  fixtures::TempDir dir_{"relay-loadconfig-"};
  config::Reader reader_;
  config::FlagSet flags_{"relay"};
  std::ostringstream err_;
};
fixtures::EtcdServer* LoadConfigTest::server_ = nullptr;

TEST_F(LoadConfigTest, DocumentFillsWhatNoLocalSourceGives) {
  // The keys are spelled in mixed case and the port is a string, yet they must still reach
  // Service.ID and the integer DataRelayGrpc.Port as 19232.
  putDocument("", R"({"Service": {"ID": "svc", "name": "gateway"},
                      "instanceId": "from-doc",
                      "project": "doc-project",
                      "mq": {"mqtt": {"host": "broker.doc", "password": "${etcd.username}-mq"}},
                      "DataRelayGrpc": {"Port": "19232"},
                      "app": {"api": {"ak": "ak1", "sk": "sk-Secret"}}})");
  Config c;
  fixtures::LogCapture capture;
  // The document also offers a project and an instance id. The flag must win for the first and the
  // file for the second, which gives the log name flag-project-local-instance-svc.
  ASSERT_FALSE(load("instanceId: local-instance\n", c, {"--project", "flag-project"}));
  LogStartupConfig(c);

  EXPECT_EQ(c.Project, "flag-project");
  EXPECT_EQ(c.InstanceID, "local-instance");
  EXPECT_EQ(c.Service.ID, "svc");
  EXPECT_EQ(c.Service.Name, "gateway");
  EXPECT_EQ(c.MQ.MQTT.Host, "broker.doc");
  EXPECT_EQ(c.MQ.MQTT.Password, "-mq") << "the document has no etcd.username of its own";
  EXPECT_EQ(c.DataRelayGrpc.Port, 19232);
  EXPECT_EQ(c.Etcd.Password, kPassword);
  EXPECT_EQ(c.App.API.AK, "ak1");
  EXPECT_EQ(c.Log.Syslog.ServiceName, "flag-project-local-instance-svc");
  EXPECT_EQ(c.Log.Syslog.ProjectId, "flag-project");

  // Exactly one record is expected; without this check the search for secrets below would also
  // pass if nothing had been logged.
  ASSERT_EQ(capture.Count("启动配置="), 1u);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-Secret"), std::string::npos) << line;
  }
}

TEST_F(LoadConfigTest, IdentityMissingFromAllSources) {
  putDocument("", R"({"service": {"id": "svc"}})");
  Config c;
  Error e = load("instanceId: i\n", c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "服务id和name不能为空");

  // With no instanceId in the file, the instance check fails before the service check, although
  // the service name is still missing too. Both loads share reader_, so this also shows that the
  // second read drops the instanceId of the first file.
  Config d;
  e = load("", d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "实例id未配置或未传参");
}

TEST_F(LoadConfigTest, DocumentFailuresAreWrapped) {
  putDocument("", R"({"service": {"id": "svc", "name": "n"}})");
  // The main document is valid on its own. The error names the neighbouring key, so the scan takes
  // in more than the exact key and rejects a format it does not support.
  putDocument(".bak", "{}");
  Config c;
  Error e = load("instanceId: i\n", c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "读etcd错误,load etcd配置错误: unsupported key: " + key_ + ".bak format: bak");
}

TEST_F(LoadConfigTest, UnreachableEtcdFailsAfterTheDialTimeout) {
  Config c;
  // Nothing is expected to listen on a port just found free, so the dial has to run out of time.
  // The dialTimeout of 1 passed to load comes back in the text as "within 1s".
  const std::string closed = "127.0.0.1:" + std::to_string(fixtures::FreeLoopbackPort());
  Error e = load("instanceId: i\n", c, {}, 1, closed);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "读etcd错误,读配置,etcd连接创建错误: 创建etcd客户端错误: context deadline exceeded: no etcd endpoint "
            "connected within 1s (endpoints tried: " +
                closed + ")");
}

TEST_F(LoadConfigTest, WrongPasswordIsRefused) {
  Config c;
  // A flag cannot carry the password, but the file can; the environment still wins over it.
  std::string file = "instanceId: i\n";
  Error e;
  {
    ConfigSources s;
    s.reader = &reader_;
    s.flags = &flags_;
    s.err = &err_;
    // Every variable is reported as unset, so the file's wrong password is the one that reaches
    // the server.
    s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    fixtures::WriteFile(dir_.path() + "/config.yml", "etcdConfig: " + key_ +
                                                         "\netcd:\n  endpoints: " + server_->Endpoint() +
                                                         "\n  dialTimeout: 5\n  password: wrong\n" + file);
    e = LoadConfig({"--config", dir_.path()}, c, s);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "读etcd错误,读配置,etcd连接创建错误: 创建etcd客户端错误: etcdserver: authentication failed, invalid user "
            "ID or password");
}

}  // namespace
}  // namespace relay::data_relay
