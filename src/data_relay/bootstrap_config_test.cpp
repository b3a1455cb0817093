/*
 * Checks the configuration steps without an etcd server. A Startup object supplies a temporary
 * folder, a reader, a flag set, an environment and an error stream, and its init() runs Init on
 * them, so cases do not share state. The Init tests cover defaults, ranking, decoding and
 * failures. The remaining tests call the identity check, the queue check, the log identity and the
 * masked start-up record directly, mostly on a hand-filled Config.
 */
#include "data_relay/bootstrap_config.h"

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_relay/fatal.h"
#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"

namespace relay::data_relay {
namespace {

using Env = std::map<std::string, std::string>;

// One start-up's sources: a configuration folder, a private reader, flag set and environment.
class Startup {
 public:
  // An empty text writes no file at all, which is how the missing-file case is set up. A test that
  // merely has nothing to configure must therefore still pass some YAML, such as "other: 1".
  explicit Startup(const std::string& file = "", Env env = {}) : dir_("relay-bootstrap-"), env_(std::move(env)) {
    if (!file.empty()) fixtures::WriteFile(dir_.path() + "/config.yaml", file);
  }
  // The result points into this object, so the Startup must outlive every use of it. The wait
  // member stays null, which Init does not look at.
  ConfigSources sources() {
    ConfigSources s;
    s.reader = &reader_;
    s.flags = &flags_;
    s.err = &err_;
    // The copied map keeps the lookup independent of this object. An unset name gives nullopt
    // while a name set to "" gives an empty string, and the ranking test needs that difference.
    s.env = [env = env_](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  // args is taken by value, so adding the folder does not alter the caller's list. The folder goes
  // last, after whatever flags the test passes.
  Error init(std::vector<std::string> args, Config& conf) {
    args.push_back("--config=" + dir_.path());
    return Init(args, conf, sources());
  }
  const std::string& dir() const { return dir_.path(); }
  std::string errText() const { return err_.str(); }

 private:
  fixtures::TempDir dir_;
  Env env_;
  config::Reader reader_;
  config::FlagSet flags_{"relay"};
  std::ostringstream err_;
};

TEST(InitTest, BuiltInDefaultsFillTheRecord) {
  // instanceId is the only key in the file, so the other values below come from the built-in
  // defaults, the flag defaults or the members' own initial values.
  Startup s("instanceId: i1\n");
  Config c;
  ASSERT_FALSE(s.init({}, c));
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.InstanceID, "i1");
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.DataRelayGrpc.Host, kDataRelayHost);
  EXPECT_EQ(c.DataRelayGrpc.Port, 9232);
  // Registered as the text "10s" and decoded to a duration; Etcd.DialTimeout further down is
  // registered as the plain number 60 and stays a number.
  EXPECT_EQ(c.DataRelayGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(c.DataRelayGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DataRelayGrpc.WaitTime, std::chrono::seconds(5));
  EXPECT_EQ(c.DataRelayGrpc.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.DataRelayGrpc.Limit, 100);
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_FALSE(c.Metrics.Enable);
  EXPECT_EQ(c.Metrics.Host, "127.0.0.1");
  EXPECT_EQ(c.Metrics.Port, 9464);
  EXPECT_EQ(c.IEC104.Listen, "");
  EXPECT_EQ(c.IEC104.MaxConnections, 10000);
  EXPECT_TRUE(c.IEC104.Allow.empty());
  EXPECT_EQ(c.EtcdConfig, "/norvex/config/dev.json");
  EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{kEtcdEndpoint}));
  EXPECT_EQ(c.Etcd.Username, "root");
  // RegisterDefaults sets no password, so the member keeps its empty initial value.
  EXPECT_EQ(c.Etcd.Password, "");
  EXPECT_EQ(c.Etcd.DialTimeout, 60);
  EXPECT_EQ(c.Etcd.AutoSyncInterval.count(), 0);
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.MQ.MQTT.Host, kMQTTHost);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, kRabbitHost);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{kKafkaBroker}));
  EXPECT_TRUE(c.App.API.EtcdConfig.empty());
}

// Each row gives the same keys in several sources and expects the value from the highest-ranked
// source that has one.
TEST(InitTest, RankingOfFlagEnvironmentFileAndDefaults) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string file;
    std::string wantProject, wantInstance;
    int64_t wantPort;
  };
  // The first row uses both flag forms, "--project pf" and "--instanceId=if". In the second, the
  // environment sets no INSTANCEID, so the file's "ic" remains although PROJECT and the port come
  // from the environment. The last row has no source for the project except the flag's own
  // default, since RegisterDefaults names none; the instance id falls to its empty flag default.
  const Row rows[] = {
      {"flag beats env and file",
       {"--project", "pf", "--instanceId=if"},
       {{"PROJECT", "pe"}, {"INSTANCEID", "ie"}},
       "project: pc\ninstanceId: ic\n",
       "pf",
       "if",
       9232},
      {"env beats file",
       {},
       {{"PROJECT", "pe"}, {"DATARELAYGRPC.PORT", "1"}},
       "project: pc\ninstanceId: ic\ndataRelayGrpc:\n  port: 2\n",
       "pe",
       "ic",
       1},
      {"file beats defaults", {}, {}, "project: pc\ninstanceId: ic\nDataRelayGrpc:\n  Port: 2\n", "pc", "ic", 2},
      {"empty env counts as absent",
       {},
       {{"PROJECT", ""}, {"DATARELAYGRPC.PORT", ""}},
       "project: pc\ninstanceId: ic\n",
       "pc",
       "ic",
       9232},
      {"flag defaults last", {}, {}, "other: 1\n", "default", "", 9232},
  };
  for (const auto& r : rows) {
    Startup s(r.file, r.env);
    Config c;
    ASSERT_FALSE(s.init(r.args, c)) << r.name;
    EXPECT_EQ(c.Project, r.wantProject) << r.name;
    EXPECT_EQ(c.InstanceID, r.wantInstance) << r.name;
    EXPECT_EQ(c.DataRelayGrpc.Port, r.wantPort) << r.name;
  }
}

// One variable holds the whole list: the text is split at the comma into two endpoints and
// replaces the single default endpoint.
TEST(InitTest, EnvironmentListOfTwoEndpoints) {
  Startup s("instanceId: i\n", {{"ETCD.ENDPOINTS", "10.0.0.1:2379,10.0.0.2:2379"}, {"ETCD.PASSWORD", "pw"}});
  Config c;
  ASSERT_FALSE(s.init({}, c));
  EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379"}));
  // etcd.password has no default and the file does not name it: the variable is not consulted.
  EXPECT_EQ(c.Etcd.Password, "");
}

TEST(InitTest, ListenerSettingsFromFileAndEnvironment) {
  // The list of allowed peers appears only in the environment and still arrives as two entries,
  // because the station section has registered defaults.
  Startup s("instanceId: i\niec104:\n  listen: 10.20.0.5\n  maxConnections: 200\n",
            {{"IEC104.ALLOW", "10.20.0.0/16,192.0.2.15"}});
  Config c;
  ASSERT_FALSE(s.init({}, c));
  EXPECT_EQ(c.IEC104.Listen, "10.20.0.5");
  EXPECT_EQ(c.IEC104.MaxConnections, 200);
  EXPECT_EQ(c.IEC104.Allow, (std::vector<std::string>{"10.20.0.0/16", "192.0.2.15"}));
}

// The first row pins the defaults of the link settings; the second mixes both sources, with t3 and
// timeTags from the environment and the rest from the file.
TEST(InitTest, LinkSettingsFromFileAndEnvironmentWithDefaults) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    Env env;
    std::string file;
    std::string profile, timeTags;
    int64_t k, w, eventBuffer;
    // Milliseconds, because the second row sets t2 to 500ms, which whole seconds could not hold.
    milliseconds t1, t2, t3;
    bool endOfInitialisation;
  };
  const Row rows[] = {
      {"defaults",
       {},
       "instanceId: i\n",
       "compatible",
       "cp56",
       12,
       8,
       10000,
       milliseconds(15000),
       milliseconds(10000),
       milliseconds(20000),
       true},
      {"file and environment",
       {{"IEC104.T3", "7s"}, {"IEC104.TIMETAGS", "none"}},
       "instanceId: i\niec104:\n  profile: standard\n  k: 4\n  w: 3\n  t1: 2s\n  t2: 500ms\n  eventBuffer: 50\n"
       "  endOfInitialisation: false\n",
       "standard",
       "none",
       4,
       3,
       50,
       milliseconds(2000),
       milliseconds(500),
       milliseconds(7000),
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Startup s(r.file, r.env);
    Config c;
    ASSERT_FALSE(s.init({}, c));
    const auto& l = c.IEC104;
    EXPECT_EQ(l.Profile, r.profile);
    EXPECT_EQ(l.TimeTags, r.timeTags);
    // Comparing the three numbers as one vector shows all of them together when one differs.
    EXPECT_EQ((std::vector<int64_t>{l.K, l.W, l.EventBuffer}), (std::vector<int64_t>{r.k, r.w, r.eventBuffer}));
    EXPECT_EQ(l.T1, r.t1);
    EXPECT_EQ(l.T2, r.t2);
    EXPECT_EQ(l.T3, r.t3);
    EXPECT_EQ(l.EndOfInitialisation, r.endOfInitialisation);
  }
}

// Every station key has a built-in default, so its environment variable counts even where no
// file or document names the key.
TEST(InitTest, EveryStationKeyCanComeFromTheEnvironment) {
  // The values differ from the defaults pinned in the tests above, so an ignored variable shows
  // up: without IEC104.K, for example, k would stay at 12.
  Startup s("instanceId: i\n", {{"IEC104.LISTEN", "10.20.0.5"},
                                {"IEC104.MAXCONNECTIONS", "5"},
                                {"IEC104.ALLOW", "10.0.0.0/8,::1"},
                                {"IEC104.COMMANDTIMEOUT", "3s"},
                                {"IEC104.PROFILE", "standard"},
                                {"IEC104.K", "4"},
                                {"IEC104.W", "3"},
                                {"IEC104.T1", "2s"},
                                {"IEC104.T2", "1s"},
                                {"IEC104.T3", "5s"},
                                {"IEC104.EVENTBUFFER", "7"},
                                {"IEC104.TIMETAGS", "none"},
                                {"IEC104.ENDOFINITIALISATION", "false"},
                                {"IEC104.TLS.CERT", "station.pem"},
                                {"IEC104.TLS.KEY", "station.key"},
                                {"IEC104.TLS.CA", "ca.pem"},
                                {"IEC104.TLS.REQUIRECLIENTCERT", "false"},
                                {"IEC104.TLS.HANDSHAKETIMEOUT", "2s"},
                                {"IEC104.TLS.MAXHANDSHAKES", "3"}});
  Config c;
  ASSERT_FALSE(s.init({}, c));
  const auto& l = c.IEC104;
  EXPECT_EQ(l.Listen, "10.20.0.5");
  EXPECT_EQ(l.MaxConnections, 5);
  // The split is at commas only, so the colons of the IPv6 address "::1" survive.
  EXPECT_EQ(l.Allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(l.CommandTimeout, std::chrono::seconds(3));
  EXPECT_EQ(l.Profile, "standard");
  EXPECT_EQ((std::vector<int64_t>{l.K, l.W, l.EventBuffer}), (std::vector<int64_t>{4, 3, 7}));
  EXPECT_EQ(l.T1, std::chrono::seconds(2));
  EXPECT_EQ(l.T2, std::chrono::seconds(1));
  EXPECT_EQ(l.T3, std::chrono::seconds(5));
  EXPECT_EQ(l.TimeTags, "none");
  EXPECT_FALSE(l.EndOfInitialisation);
  EXPECT_EQ(l.TLS.Cert, "station.pem");
  EXPECT_EQ(l.TLS.Key, "station.key");
  EXPECT_EQ(l.TLS.CA, "ca.pem");
  EXPECT_FALSE(l.TLS.RequireClientCert);
  EXPECT_EQ(l.TLS.HandshakeTimeout, std::chrono::seconds(2));
  EXPECT_EQ(l.TLS.MaxHandshakes, 3);
}

// The two logging switches default to on and can be turned off from the file or, since they have
// defaults, from the environment.
TEST(InitTest, LogWriterThreadAndFrameLinesSwitches) {
  struct Row {
    const char* name;
    Env env;
    std::string file;
    bool wantAsync, wantFrames;
  };
  // The environment row also covers two spellings of off, "false" and "0".
  const Row rows[] = {
      {"defaults", {}, "instanceId: i\n", true, true},
      {"file", {}, "instanceId: i\nlog:\n  async: false\n  frames: false\n", false, false},
      {"environment", {{"LOG.FRAMES", "false"}, {"LOG.ASYNC", "0"}}, "instanceId: i\n", false, false},
  };
  for (const auto& r : rows) {
    Startup s(r.file, r.env);
    Config c;
    ASSERT_FALSE(s.init({}, c)) << r.name;
    EXPECT_EQ(c.Log.Async, r.wantAsync) << r.name;
    EXPECT_EQ(c.Log.Frames, r.wantFrames) << r.name;
  }
}

TEST(InitTest, WritesTheConfigurationFolderToStandardError) {
  Startup s("instanceId: i\n");
  Config c;
  ASSERT_FALSE(s.init({}, c));
  // The dot does not match a line end and regex_match must cover the whole text, so a second line
  // on the error stream would fail the test. The captured group is the folder exactly as it was
  // passed in.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 配置文件路径 (.*)\n)");
  std::smatch m;
  const std::string text = s.errText();
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(m[1], s.dir());
}

TEST(InitTest, Failures) {
  {
    // No file text means an empty folder. The error lists the folder that was searched, which
    // shows that --config took effect.
    Startup s;
    Config c;
    Error e = s.init({}, c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "读取配置错误: config file \"config\" not found in [" + s.dir() + "]");
  }
  {
    // A duration needs a unit: "600s" would decode, the bare "600" does not. Reading succeeds here
    // and the decode fails, hence the other prefix; the key is reported in lower case.
    Startup s("dataRelayGrpc:\n  timeout: \"600\"\n");
    Config c;
    Error e = s.init({}, c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(),
              "配置解析错误: cannot decode key \"datarelaygrpc.timeout\" value \"600\" as duration: missing unit in "
              "duration \"600\"");
  }
  {
    Startup s("log: [\n");
    Config c;
    Error e = s.init({}, c);
    ASSERT_TRUE(e);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the text comes from the parser and is left open.
    EXPECT_EQ(e.text().rfind("读取配置错误: while parsing config", 0), 0u) << e.text();
  }
}

TEST(InitTest, FlagErrorsPrintUsageAndEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first, last;
  };
  // The help cases must end with the help notice, the others with the end of the usage text, where
  // the project flag's default is shown.
  const Case cases[] = {
      {{"--help"}, "Usage of relay:\n", "help requested\n"},
      {{"-h"}, "Usage of relay:\n", "help requested\n"},
      {{"--bogus", "1"}, "unknown flag: --bogus\nUsage of relay:\n", "(default \"default\")\n"},
      {{"--project"}, "flag needs an argument: --project\nUsage of relay:\n", "(default \"default\")\n"},
  };
  for (const auto& c : cases) {
    Startup s("instanceId: i\n");
    Config conf;
    // Calls Init directly because Startup::init would append --config, and "--project" has to be
    // the last argument to lack its value.
    Error e = Init(c.args, conf, s.sources());
    ASSERT_TRUE(e);
    ASSERT_NE(errs::As<config::FlagError>(e), nullptr);
    // FatalOutput returns the text for the error, so it can be examined here without ending the
    // process.
    const std::string out = FatalOutput(e);
    EXPECT_EQ(out.rfind(c.first, 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(c.last)) << out;
    EXPECT_NE(out.find("--instanceId string   服务id\n"), std::string::npos) << out;
  }
  Startup s("a: 1\n");
  Config conf;
  // EXPECT_EXIT evaluates the statement in a child process, so Fatal ends only that child; the
  // pattern is matched against the child's standard error.
  EXPECT_EXIT(Fatal(Init({"--bogus"}, conf, s.sources())), ::testing::ExitedWithCode(2), "unknown flag: --bogus");
  EXPECT_EXIT(Fatal(errs::New("实例id未配置或未传参")), ::testing::ExitedWithCode(kStartupFailureStatus),
              "实例id未配置或未传参");
}

TEST(CheckIdentityTest, RequiredMembersInOrder) {
  struct Case {
    std::string project, instance, id, name;
    const char* error;
  };
  // The first row lacks everything and must report the project, which fixes the order of the
  // checks. The third and fourth rows show that either a missing name or a missing id is enough
  // for the service error. A null error marks the row that must pass.
  const Case cases[] = {
      {"", "", "", "", "项目id未配置或未传参"},
      {"p", "", "", "", "实例id未配置或未传参"},
      {"p", "i", "s", "", "服务id和name不能为空"},
      {"p", "i", "", "n", "服务id和name不能为空"},
      {"p", "i", "s", "n", nullptr},
  };
  for (const auto& c : cases) {
    Config conf;
    conf.Project = c.project;
    conf.InstanceID = c.instance;
    conf.Service.ID = c.id;
    conf.Service.Name = c.name;
    Error e = CheckIdentity(conf);
    if (c.error == nullptr) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(CheckQueueTest, RabbitNeedsExchangeAndQueue) {
  struct Case {
    std::string type, exchange, queue;
    const char* error;
  };
  // "RABBIT" must be checked like "rabbit", and the mqtt and kafka rows pass with both names empty
  // because the check does not apply to them.
  const Case cases[] = {
      {"rabbit", "", "q", "mq.rabbit.exchange未配置"},
      {"RABBIT", "x", "", "mq.rabbit.queue未配置"},
      {"rabbit", "x", "q", nullptr},
      {"mqtt", "", "", nullptr},
      {"kafka", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.exchange + "/" + c.queue);
    Config conf;
    conf.MQ.Type = c.type;
    conf.MQ.Rabbit.Exchange = c.exchange;
    conf.MQ.Rabbit.Queue = c.queue;
    Error e = CheckQueue(conf);
    if (c.error == nullptr) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(SetLogIdentityTest, ReplacesConfiguredValues) {
  Startup s("instanceId: i1\nservice:\n  id: s1\n  name: n1\nlog:\n  syslog:\n    serviceName: mine\n");
  Config c;
  ASSERT_FALSE(s.init({"--project", "p1"}, c));
  // The configured name has to arrive first; otherwise the check after SetLogIdentity would not
  // prove a replacement.
  EXPECT_EQ(c.Log.Syslog.ServiceName, "mine");
  SetLogIdentity(c);
  EXPECT_EQ(c.Log.Syslog.ServiceName, "p1-i1-s1");
  EXPECT_EQ(c.Log.Syslog.ProjectId, "p1");
}

TEST(LogStartupConfigTest, SecretsNeverAppearInTheClear) {
  Config c;
  c.Project = "p";
  c.Etcd.Username = "root";
  c.Etcd.Password = "etcd-Secret-1";
  c.MQ.MQTT.Password = "mqtt-Secret-2";
  c.MQ.Rabbit.Password = "rabbit-Secret-3";
  c.App.API.SK = "sk-Secret-4";
  c.App.API.AK = "ak-visible";
  // The capture has to exist before the record is logged, or the line would not be collected.
  fixtures::LogCapture capture;
  LogStartupConfig(c);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The level is 0 and not the default 4 because this Config never went through RegisterDefaults
  // and a decode.
  EXPECT_NE(line.find("启动配置={Log:{Level:0"), std::string::npos) << line;
  for (const char* secret : {"etcd-Secret-1", "mqtt-Secret-2", "rabbit-Secret-3", "sk-Secret-4"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
  // Matching name and mask together shows that the password is replaced in place while the user
  // name stays readable.
  EXPECT_NE(line.find("Username:root Password:******"), std::string::npos) << line;
  EXPECT_NE(line.find("SK:******"), std::string::npos) << line;
  // The access key is expected in the clear; only its secret partner SK is masked.
  EXPECT_NE(line.find("AK:ak-visible"), std::string::npos) << line;
  // The record itself keeps its secrets.
  EXPECT_EQ(c.Etcd.Password, "etcd-Secret-1");
}

}  // namespace
}  // namespace relay::data_relay
