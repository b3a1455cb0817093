// The simulator as a process, checked with real clients: the gateway's API client through a real
// etcd, a data relay stream client, an MQTT subscriber on a real mosquitto.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/core.grpc.pb.h"
#include "apiclient/registry.h"
#include "apiclient/spm.grpc.pb.h"
#include "datarelay/data_relay.grpc.pb.h"
#include "etcd/client.h"
#include "fixtures/etcd_fixture.h"
#include "fixtures/mosquitto_fixture.h"
#include "fixtures/server_process.h"
#include "json/json.h"

namespace relay::sim {
namespace {

using namespace std::chrono_literals;
using fixtures::ReadFile;
using fixtures::WaitUntil;
using fixtures::WriteFile;

// Covers a boolean, a fraction, an integer and a record id with a slash in it: "meters/a/b" is
// table "meters", record "a/b".
constexpr const char* kLatest = R"({
  "substation/feeder1": {"breaker": true, "voltage": 230.5},
  "substation/feeder2": {"breaker": false},
  "meters/a/b": {"energy": 1200}
})";

// The simulator process with its files in a temporary folder.
class Sim {
 public:
  // The files are written here and not in Start, so that a test can replace one of them before it
  // starts the process.
  Sim() : dir_("platform-sim-test") {
    WriteFile(path("service.json"), R"({"port": 0, "setting": []})");
    WriteFile(path("latest.json"), kLatest);
  }
  // Stopped in the destructor body, while the folder that holds its log and input files still
  // exists.
  ~Sim() { proc_.Stop(); }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Starts with --listen, --etcd (the shared etcd), --instance-doc and --latest set, plus `extra`;
  // waits for "platform-sim ready".
  void Start(std::vector<std::string> extra, const std::string& etcd = fixtures::EtcdServer::Shared().Endpoint()) {
    // The port is chosen by the test and not left to the system, because clients need to know the
    // address to connect to.
    port_ = fixtures::FreeLoopbackPort();
    std::vector<std::string> argv = {PLATFORM_SIM_BIN, "--listen",           address(),  "--etcd",           etcd,
                                     "--instance-doc", path("service.json"), "--latest", path("latest.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv, {}, path("sim.log"));
    // A failed ASSERT only leaves this function, not the calling test, which then goes on against
    // a simulator that is not ready.
    ASSERT_TRUE(WaitLine("platform-sim ready")) << Log();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(path("sim.log")); }
  // Searches the whole log from its start on every poll, so a line printed earlier also counts. It
  // cannot wait for a second copy of the same text. Ending the text with "\n" makes sure the line
  // holds nothing more.
  bool WaitLine(const std::string& text, std::chrono::milliseconds bound = 20s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
  }
  fixtures::ChildProcess& process() { return proc_; }

 private:
  fixtures::TempDir dir_;
  int port_ = 0;
  fixtures::ChildProcess proc_;
};

// Failure throws instead of using ASSERT, which is not possible in a function that returns a
// value. The caller closes the client.
std::shared_ptr<etcd::Client> openEtcd(const std::string& endpoint = fixtures::EtcdServer::Shared().Endpoint(),
                                       const std::string& user = "", const std::string& password = "") {
  etcd::Config ec;
  ec.Endpoints = {endpoint};
  ec.DialTimeout = 10;
  ec.Username = user;
  ec.Password = password;
  auto c = etcd::NewConn(ec);
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

// The gateway's platform client, found through the simulator's registration.
struct Gateway {
  explicit Gateway(const std::string& ak = "ak-1", const std::string& sk = "sk-1") : etcd(openEtcd()) {
    apiclient::Config cfg;
    cfg.EtcdConfig = "/platform-sim-test/none.json";
    cfg.Type = "tenant";
    cfg.AK = ak;
    cfg.SK = sk;
    cfg.Timeout = 5;
    auto built = apiclient::NewClient(etcd, cfg);
    if (!built) throw std::runtime_error(built.error().text());
    client = built->client;
    cleanup = built->cleanup;
  }
  // Taken down in reverse order of construction: the API client was built on the etcd connection,
  // so that is closed last.
  ~Gateway() {
    cleanup();
    client.reset();
    etcd->Close();
  }
  Error Latest(const std::vector<apiclient::LatestQuery>& q, std::vector<entity::LatestData>& out) {
    return client->PostLatest(Context::Background(), "default", q, out);
  }

  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<apiclient::Client> client;
  std::function<void()> cleanup;
};

// The keys are the ones PostLatest requires of each query item; the record id goes out as text.
apiclient::LatestQuery point(const std::string& table, const std::string& record, const std::string& tag) {
  return {{"id", record}, {"tableId", table}, {"tagId", tag}};
}

// Turns rows into a map such as "substation/feeder1/voltage" to 230.5, so that tests need not
// depend on row order. Two rows for the same point would collapse into the later one.
std::map<std::string, double> byKey(const std::vector<entity::LatestData>& rows) {
  std::map<std::string, double> out;
  for (const auto& r : rows) {
    // Text ids are taken as they are because dump() would put quotes round them; numeric ids use
    // their JSON form.
    out[r.TableID + "/" + (r.ID.is_string() ? r.ID.get<std::string>() : r.ID.dump()) + "/" + r.TagID] = r.Value;
  }
  return out;
}

// Collects every message under a topic filter.
class Subscriber {
 public:
  Subscriber(const fixtures::MosquittoServer& broker, const std::string& filter)
      : client_("tcp://127.0.0.1:" + std::to_string(broker.port()), "sim-test-sub",
                static_cast<mqtt::iclient_persistence*>(nullptr)) {
    // Set before connecting, so no message can arrive without a handler. The callback runs on a
    // thread of the MQTT library, which is why the list is guarded by mu_.
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(m->get_topic(), m->to_string());
      cv_.notify_all();
    });
    // A clean session discards anything the broker kept for this client id. The id is fixed, so
    // two subscribers on one broker cannot be connected at once: the broker drops the older one.
    auto opts = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true).finalize();
    client_.connect(opts)->wait();
    // Waits for the broker's acknowledgement, so whatever is published after the constructor
    // returns will reach this subscriber.
    client_.subscribe(filter, 1)->wait();
  }
  ~Subscriber() {
    // The connection is ended here because client_ is destroyed after the mutex and list that its
    // callback uses. The broker may already be gone, so the wait is bounded and exceptions are
    // swallowed; one leaving a destructor would end the program.
    try {
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }
  // Waits until `pred` holds for the messages so far.
  template <class P>
  bool Wait(P pred, std::chrono::milliseconds bound = 20s) {
    // The predicate runs with mu_ held, so it must work on the list it is given; calling Take from
    // it would deadlock.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(messages_); });
  }
  using Messages = std::vector<std::pair<std::string, std::string>>;
  // Returns a copy and leaves the list in place, so later waits still count the earlier messages.
  Messages Take() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  Messages messages_;
};

// Messages on `topic` that carry every one of `fields`.
size_t wholeRecords(const Subscriber::Messages& ms, const std::string& topic, size_t fields) {
  // A step message carries one field, so the count tells whole records from steps only for records
  // with at least two fields. The topic is compared first, which saves parsing messages of other
  // records.
  size_t n = 0;
  for (const auto& [t, body] : ms) {
    if (t == topic && nlohmann::json::parse(body)["fields"].size() == fields) ++n;
  }
  return n;
}

// Waits for the simulator's exit; its exit status, or -1.
int exitStatus(fixtures::ChildProcess& p) {
  // Polls with WNOHANG so that a process that never ends costs 30 seconds and not the whole test
  // run.
  const pid_t pid = p.pid();
  int status = -1;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) return -1;
  // waitpid has reaped the child and the system may reuse its pid, so the fixture must not act on
  // it later.
  p.Forget();
  // Death by a signal gives -1, which tells a handled SIGTERM with its own exit status from one
  // that simply killed the process.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformSimTest, GatewayClientQueriesLatestValuesAndSendsCommands) {
  Sim sim;
  sim.Start(
      {"--commands", sim.path("commands.jsonl"), "--ak", "ak-1", "--sk", "sk-1", "--token", "tok-xyz", "--mqtt", ""});
  Gateway gw;

  std::vector<entity::LatestData> rows;
  // Six points are asked for and four come back: feeder1 has no tag "missing", and there is no
  // record "nowhere".
  Error err = gw.Latest({point("substation", "feeder1", "breaker"), point("substation", "feeder1", "voltage"),
                         point("substation", "feeder1", "missing"), point("substation", "nowhere", "breaker"),
                         point("meters", "a/b", "energy"), point("substation", "feeder2", "breaker")},
                        rows);
  ASSERT_FALSE(err) << err.text();
  // Absent records and tags are left out; booleans come back as 1 and 0; a record id may hold "/".
  EXPECT_EQ(byKey(rows), (std::map<std::string, double>{{"substation/feeder1/breaker", 1},
                                                        {"substation/feeder1/voltage", 230.5},
                                                        {"meters/a/b/energy", 1200},
                                                        {"substation/feeder2/breaker", 0}}));
  // PostLatest sends "off" as false in every row.
  for (const auto& r : rows) EXPECT_FALSE(r.Off);

  entity::CmdHandlerConfig cmd;
  cmd.Table = "substation";
  cmd.TableData = "feeder1";
  cmd.Name = "switchBreaker";
  cmd.Params = std::map<std::string, json::Value>{{"controlType", 2}};
  json::Value answer;
  err = gw.client->ChangeCommand(Context::Background(), "default", "", cmd, answer);
  ASSERT_FALSE(err) << err.text();
  // The expected text comes from marshalling the same command again. It can match because the
  // simulator parses into an ordered JSON type and dumps it compactly.
  auto sent = json::Marshal(cmd);
  // The file is compared whole below, so the check also proves that exactly one command was
  // recorded.
  ASSERT_TRUE(sent);
  // The line holds the payload as the gateway encoded it, key order included.
  EXPECT_EQ(ReadFile(sim.path("commands.jsonl")), *sent + "\n");
  EXPECT_TRUE(sim.WaitLine("command: " + *sent + "\n")) << sim.Log();

  // Neither the token nor the secret key is ever printed.
  const std::string log = sim.Log();
  // Searches for the bare values anywhere in the log, so the token and key chosen for this test
  // must not occur in ordinary output.
  EXPECT_EQ(log.find("tok-xyz"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-1"), std::string::npos) << log;
}

// Commands named for refusal are answered as refused, and delayed ones only after their delay;
// both are recorded like any other.
TEST(PlatformSimTest, CommandsCanBeRefusedOrDelayed) {
  Sim sim;
  // A bare name such as lockOut matches on any point, while substation/feeder2/open matches on
  // that point alone. The comma separates two entries of one option.
  sim.Start({"--commands", sim.path("commands.jsonl"), "--refuse-command", "lockOut,substation/feeder2/open",
             "--delay-command", "substation/feeder1/slowClose=0.6", "--mqtt", ""});
  Gateway gw;
  // Only record and command name vary; the table stays "substation" so that the full three-part
  // names above can match.
  auto send = [&](const std::string& record, const std::string& name) {
    entity::CmdHandlerConfig cmd;
    cmd.Table = "substation";
    cmd.TableData = record;
    cmd.Name = name;
    cmd.Params = std::map<std::string, json::Value>{{"controlType", 1}};
    json::Value answer;
    return gw.client->ChangeCommand(Context::Background(), "default", "", cmd, answer);
  };
  Error err = send("feeder1", "lockOut");
  ASSERT_TRUE(err);
  // The part after the comma is the detail text that ChangeCommand put in its refusal; the code
  // 409 and the info text do not show up here.
  EXPECT_EQ(err.text(), "响应不成功, command lockOut refused by the simulator");
  EXPECT_TRUE(send("feeder2", "open")) << "refused for that point";
  EXPECT_FALSE(send("feeder1", "open")) << "accepted for another point";

  // A steady clock is not moved by changes of the system time. Only the lower bound is checked,
  // since an upper one would depend on how busy the machine is.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(send("feeder1", "slowClose"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 600ms) << "answered only after its delay";
  EXPECT_TRUE(sim.WaitLine("command delayed: slowClose")) << sim.Log();

  std::istringstream lines(ReadFile(sim.path("commands.jsonl")));
  std::vector<std::string> names;
  // Commands are sent one after another, so the file order is fixed. The two "open" entries are
  // the refused one for feeder2 and the accepted one for feeder1.
  for (std::string line; std::getline(lines, line);) names.push_back(json::Value::parse(line)["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"lockOut", "open", "open", "slowClose"}));
}

TEST(PlatformSimTest, TokenCallsCheckTheKeyPair) {
  Sim sim;
  sim.Start({"--ak", "ak-1", "--sk", "sk-right", "--token", "tok-abc", "--mqtt", ""});
  // Plain stubs are used here so that the raw Response can be inspected; the gateway's client
  // would turn it into an error.
  auto channel = grpc::CreateChannel(sim.address(), grpc::InsecureChannelCredentials());
  auto spm = ::spm::UserService::NewStub(channel);
  auto app = ::core::AppService::NewStub(channel);

  struct Case {
    const char* name;
    bool tenant;
    std::string ak, sk;
    bool issued;
  };
  // The flag selects the service: true calls the spm user service, false the core app service.
  // Both end in the same Token handler, so a pair must get the same verdict from either.
  const Case cases[] = {
      {"tenant, right pair", true, "ak-1", "sk-right", true},
      {"project, right pair", false, "ak-1", "sk-right", true},
      {"tenant, wrong secret", true, "ak-1", "sk-wrong", false},
      {"project, wrong secret", false, "ak-1", "sk-wrong", false},
      {"tenant, wrong access key", true, "ak-2", "sk-right", false},
      {"project, empty pair", false, "", "", false},
  };
  for (const auto& c : cases) {
    ::api::GetTokenRequest req;
    req.set_ak(c.ak);
    req.set_sk(c.sk);
    ::api::Response resp;
    // A ClientContext serves a single call, so each case makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    const int64_t before = std::time(nullptr);
    auto st = c.tenant ? spm->GetToken(&ctx, req, &resp) : app->GetToken(&ctx, req, &resp);
    // The call itself succeeds for refused pairs as well; the verdict is in the Response status
    // checked next.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    ASSERT_EQ(resp.status(), c.issued) << c.name;
    if (!c.issued) {
      EXPECT_TRUE(resp.result().empty()) << c.name;
      // A refusal has no result, and parsing empty text would throw.
      continue;
    }
    auto token = nlohmann::json::parse(resp.result());
    EXPECT_EQ(token["accessToken"], "tok-abc") << c.name;
    // The clock may tick during the call, so the expiry is boxed in from both sides: with 1000
    // before and 1001 after, 4600 and 4601 both pass.
    EXPECT_GE(token["expiresAt"].get<int64_t>(), before + 3600) << c.name;
    EXPECT_LE(token["expiresAt"].get<int64_t>(), std::time(nullptr) + 3600) << c.name;
  }

  // The gateway's client with a wrong secret key gets no token, so its call fails.
  Gateway gw("ak-1", "sk-wrong");
  std::vector<entity::LatestData> rows;
  Error err = gw.Latest({point("substation", "feeder1", "breaker")}, rows);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("响应token不成功"), std::string::npos) << err.text();

  // A data call without the token handed out is refused.
  auto query = ::core::DataQueryService::NewStub(channel);
  // The first round sends no metadata at all and the second sends a wrong value, which covers both
  // halves of the check in authorized.
  for (const char* token : {"", "tok-other"}) {
    ::api::CreateRequest req;
    req.set_data(R"([{"id":"feeder1","tableId":"substation","tagId":"breaker"}])");
    ::api::Response resp;
    grpc::ClientContext ctx;
    if (*token) ctx.AddMetadata("authorization", token);
    EXPECT_EQ(query->PostLatest(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
  }
  // Read after all the calls, so it also covers the refused ones: a wrong key must not be echoed
  // either.
  const std::string log = sim.Log();
  EXPECT_EQ(log.find("sk-right"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-wrong"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-abc"), std::string::npos) << log;
}

TEST(PlatformSimTest, SignalsSwitchTheLatestQueryOffAndOn) {
  Sim sim;
  sim.Start({"--mqtt", ""});
  Gateway gw;
  const std::vector<apiclient::LatestQuery> q = {point("substation", "feeder1", "voltage")};
  std::vector<entity::LatestData> rows;
  // A first successful query shows that the later failure comes from the signal and not from the
  // setup.
  Error err = gw.Latest(q, rows);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(rows.size(), 1u);

  sim.process().KillGroup(SIGUSR1);
  // Signals are delivered asynchronously, so the query has to wait for the printed line. Without
  // that it could still be answered with the switch on.
  ASSERT_TRUE(sim.WaitLine("latest-data query off\n")) << sim.Log();
  rows.clear();
  err = gw.Latest(q, rows);
  ASSERT_TRUE(err);
  // This is the message of the UNAVAILABLE status from PostLatest, passed through by the gateway's
  // client.
  EXPECT_NE(err.text().find("latest-data query off"), std::string::npos) << err.text();

  sim.process().KillGroup(SIGUSR2);
  ASSERT_TRUE(sim.WaitLine("latest-data query on\n")) << sim.Log();
  err = gw.Latest(q, rows);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(byKey(rows), (std::map<std::string, double>{{"substation/feeder1/voltage", 230.5}}));
  // By default either signal would end the process, so still running shows that both are handled.
  EXPECT_TRUE(sim.process().Running());
}

TEST(PlatformSimTest, StartStreamSendsTheDocumentAndPrintsEachResult) {
  Sim sim;
  // The spaces and the non-ASCII character are there on purpose: parsing the document and dumping
  // it again would lose the spaces, and the comparison with req.data() below would fail.
  const std::string doc = R"({"port": 2404, "setting": [{"rtu": 1, "tags": [], "commands": []}], "note": "站"})";
  WriteFile(sim.path("service.json"), doc);
  sim.Start({"--mqtt", ""});
  auto stub = ::datarelay::DataRelayInstanceService::NewStub(
      grpc::CreateChannel(sim.address(), grpc::InsecureChannelCredentials()));

  {
    ::datarelay::HealthCheckRequest req;
    req.set_service("inst-1");
    ::datarelay::HealthCheckResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->HealthCheck(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), ::datarelay::HealthCheckResponse::SERVING);
    EXPECT_EQ(resp.errors_size(), 0);
  }

  // Each stream gets one start request with the next id; every Result is printed.
  struct Answer {
    bool status;
    std::string info, detail;
  };
  // One failure and one success, so both spellings of status are seen in the log, with and without
  // a detail text.
  const Answer answers[] = {{false, "执行错误", "listen tcp :2404: address in use"}, {true, "ok", ""}};
  // Counts from 1 because the simulator's ids do; answers is indexed with n - 1. The id goes on
  // counting across streams of one process.
  for (int n = 1; n <= 2; ++n) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("instanceid", "696e73742d31");
    auto stream = stub->StartStream(&ctx);
    ::datarelay::DataRelayInstanceStartRequest req;
    ASSERT_TRUE(stream->Read(&req));
    EXPECT_EQ(req.request(), "start-" + std::to_string(n));
    EXPECT_EQ(req.data(), doc);
    const Answer& a = answers[n - 1];
    ::datarelay::Result r;
    r.set_request(req.request());
    r.set_status(a.status);
    r.set_info(a.info);
    r.set_detail(a.detail);
    ASSERT_TRUE(stream->Write(r));
    EXPECT_TRUE(sim.WaitLine("start result: request=start-" + std::to_string(n) + " status=" +
                             (a.status ? "true" : "false") + " info=" + a.info + " detail=" + a.detail + "\n"))
        << sim.Log();
    // Ends the Read loop in the simulator's StartStream, which then returns OK. Without it, Finish
    // would wait for a handler that is itself still waiting.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  // The HTTP-proxy stream is accepted and sends nothing; it ends when the instance ends it.
  grpc::ClientContext ctx;
  auto proxy = stub->HttpProxyStream(&ctx);
  // The writing side is closed first, since the simulator sends nothing and returns only when its
  // own Read fails. A Read before that would block both sides.
  ASSERT_TRUE(proxy->WritesDone());
  ::datarelay::HttpProxyRequest none;
  EXPECT_FALSE(proxy->Read(&none));
  EXPECT_TRUE(proxy->Finish().ok());
}

TEST(PlatformSimTest, RegistersItsServicesAndRemovesThemOnSigterm) {
  auto store = openEtcd();
  // The etcd is shared with the other tests, and entries left from them would spoil the exact
  // comparison of services below.
  ASSERT_TRUE(store->Delete(Context::Background(), "/microservices/", true));
  Sim sim;
  sim.Start({"--mqtt", ""});

  auto snap = store->Range(Context::Background(), "/microservices/", true);
  ASSERT_TRUE(snap) << snap.error().text();
  std::vector<std::string> services;
  for (const auto& kv : snap->Kvs) {
    // Keys have the form /microservices/<service>/<rest>, so "/microservices/core/x" yields
    // "core".
    const std::string rest = kv.Key.substr(std::string("/microservices/").size());
    const std::string service = rest.substr(0, rest.find('/'));
    services.push_back(service);
    // The gateway's own reading of the entry finds the simulator's address.
    auto node = apiclient::ParseInstance(service, kv.Value);
    ASSERT_TRUE(node) << kv.Key << " " << kv.Value;
    EXPECT_EQ(node->Address, sim.address()) << kv.Key;
  }
  // etcd returns a range in key order, so the names can be compared by position.
  EXPECT_EQ(services, (std::vector<std::string>{"core", "driver", "spm"}));

  // A second simulator cannot take the same address.
  fixtures::TempDir dir("platform-sim-busy");
  const std::string busyLog = dir.path() + "/busy.log";
  // The second process has to fail at binding, which depends on port reuse being turned off in
  // Platform::Start. Exit status 2 is the one for start-up errors.
  EXPECT_EQ(fixtures::RunCommand(
                {PLATFORM_SIM_BIN, "--listen", sim.address(), "--etcd", fixtures::EtcdServer::Shared().Endpoint(),
                 "--instance-doc", sim.path("service.json"), "--mqtt", ""},
                busyLog),
            2);
  EXPECT_NE(ReadFile(busyLog).find("platform-sim: --listen: cannot listen on " + sim.address()), std::string::npos)
      << ReadFile(busyLog);

  // Signalled directly and not through the fixture's Stop, because the exit status is part of what
  // is tested.
  ASSERT_EQ(::kill(sim.process().pid(), SIGTERM), 0);
  EXPECT_EQ(exitStatus(sim.process()), 0) << sim.Log();
  EXPECT_TRUE(sim.WaitLine("platform-sim stopped\n"));

  snap = store->Range(Context::Background(), "/microservices/", true);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Kvs.empty());
  store->Close();
}

TEST(PlatformSimTest, StopWithEtcdGoneReportsTheKeysLeft) {
  // Uses its own etcd because it is taken away during the test; the shared one is needed by
  // others.
  auto store = std::make_unique<fixtures::EtcdServer>();
  Sim sim;
  sim.Start({"--mqtt", ""}, store->Endpoint());
  // Goes down only after the simulator is ready, so registration has worked and removing the keys
  // is what fails.
  store.reset();
  ASSERT_EQ(::kill(sim.process().pid(), SIGTERM), 0);
  // Status 1 marks an incomplete shutdown, as against 0 for a normal one and 2 for a start-up
  // error.
  EXPECT_EQ(exitStatus(sim.process()), 1) << sim.Log();
  EXPECT_NE(sim.Log().find("platform-sim: cannot remove /microservices/core/"), std::string::npos) << sim.Log();
}

TEST(PlatformSimTest, RegistersWithEtcdCredentials) {
  // Turning on authentication would lock the other tests out of the shared etcd, so this one has
  // its own.
  fixtures::EtcdServer secured;
  secured.EnableAuth("root-pw-1");
  {
    Sim sim;
    sim.Start({"--mqtt", "", "--etcd-user", "root", "--etcd-password", "root-pw-1"}, secured.Endpoint());
    auto store = openEtcd(secured.Endpoint(), "root", "root-pw-1");
    auto snap = store->Range(Context::Background(), "/microservices/", true);
    ASSERT_TRUE(snap) << snap.error().text();
    // One key for each of the names in kRegisteredServices.
    EXPECT_EQ(snap->Kvs.size(), 3u);
    sim.process().Stop();
    snap = store->Range(Context::Background(), "/microservices/", true);
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_TRUE(snap->Kvs.empty());
    store->Close();
    EXPECT_EQ(sim.Log().find("root-pw-1"), std::string::npos) << sim.Log();
  }

  // A wrong password is a start-up failure that names etcd and keeps the password out.
  fixtures::TempDir dir("platform-sim-auth");
  WriteFile(dir.path() + "/doc.json", "{}");
  const std::string log = dir.path() + "/out.log";
  // Port 0 is enough here, since the process is expected to end before anyone connects to it.
  EXPECT_EQ(fixtures::RunCommand(
                {PLATFORM_SIM_BIN, "--listen", "127.0.0.1:0", "--etcd", secured.Endpoint(), "--etcd-user", "root",
                 "--etcd-password", "wrong-pw-2", "--instance-doc", dir.path() + "/doc.json", "--mqtt", ""},
                log),
            2);
  const std::string out = ReadFile(log);
  EXPECT_NE(out.find("platform-sim: --etcd: "), std::string::npos) << out;
  EXPECT_EQ(out.find("wrong-pw-2"), std::string::npos) << out;
}

TEST(PlatformSimTest, PublishesLiveRecordsThenWalks) {
  fixtures::MosquittoServer broker;
  // Subscribes before the simulator starts. The first whole records would otherwise be missed and
  // the counts below would come out as 0.
  Subscriber sub(broker, "data/#");
  Sim sim;
  // The starting values cover the kinds the walk must keep apart: a boolean, an integer,
  // fractions, and one fraction within [-1, 1].
  WriteFile(sim.path("live.json"), R"({"substation/feeder1": {"breaker": true, "voltage": 231.0, "energy": 100},
                                       "substation/feeder2": {"current": 0.5, "frequency": 50.0}})");
  sim.Start({"--mqtt", "tcp://127.0.0.1:" + std::to_string(broker.port()), "--live", sim.path("live.json"), "--project",
             "proj-7", "--rate", "50", "--verbose"});

  // First every record whole, then single-field steps, all on data/<project>/<table>/<record>.
  ASSERT_TRUE(sub.Wait([](const Subscriber::Messages& ms) { return ms.size() >= 30; })) << sim.Log();
  auto ms = sub.Take();
  // The last argument is the record's field count, 3 for feeder1 and 2 for feeder2, so
  // single-field steps are not counted.
  EXPECT_EQ(wholeRecords(ms, "data/proj-7/substation/feeder1", 3), 1u);
  EXPECT_EQ(wholeRecords(ms, "data/proj-7/substation/feeder2", 2), 1u);
  // The two whole records may arrive in either order, so feeder1's is looked for in both of the
  // first two places.
  const auto first =
      nlohmann::json::parse(ms[0].first == "data/proj-7/substation/feeder1" ? ms[0].second : ms[1].second);
  EXPECT_EQ(first["tableId"], "substation");
  EXPECT_EQ(first["tableDataId"], "feeder1");
  EXPECT_EQ(first["fields"], nlohmann::json::parse(R"({"breaker": true, "voltage": 231.0, "energy": 100})"));
  // Tells milliseconds from seconds: a present-day time in seconds is below two billion, far under
  // this bound.
  EXPECT_GT(first["time"].get<int64_t>(), 1'600'000'000'000);

  bool sawBreaker = false;
  // Starts behind the two whole records; from there on a message must carry exactly one field.
  for (size_t i = 2; i < ms.size(); ++i) {
    const auto& [topic, body] = ms[i];
    auto m = nlohmann::json::parse(body);
    ASSERT_EQ(m["fields"].size(), 1u) << body;
    const auto& fields = m["fields"];
    const std::string field = fields.begin().key();
    const nlohmann::json value = fields.begin().value();
    if (topic == "data/proj-7/substation/feeder2") {
      // A value that starts within [-1, 1] stays there.
      if (field == "current") {
        // "current" began at 0.5, so the walk may change its sign but not take it past 1 in size.
        EXPECT_LE(std::abs(value.get<double>()), 1.0) << body;
      }
      ASSERT_TRUE(field == "current" || field == "frequency") << body;
    } else {
      ASSERT_EQ(topic, "data/proj-7/substation/feeder1");
      if (field == "breaker") {
        sawBreaker = true;
        EXPECT_TRUE(value.is_boolean()) << body;
      }
      if (field == "energy") {
        // "energy" began as the integer 100, and its steps must stay integers in JSON too, not
        // become 101.0.
        EXPECT_TRUE(value.is_number_integer()) << body;
      }
    }
  }
  // Without this the boolean check above could pass by never having run.
  EXPECT_TRUE(sawBreaker);
  EXPECT_NE(sim.Log().find("published: data/proj-7/substation/feeder1 {\"tableId\":\"substation\""), std::string::npos)
      << sim.Log();
}

// Plays the gateway's side of one start: reads the start request and answers success.
bool confirmStart(const std::string& address) {
  // Returns false instead of asserting, so that each caller can decide what a failed start means
  // for its test.
  auto stub =
      ::datarelay::DataRelayInstanceService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Bounds the whole exchange, so a simulator that never sends its request makes Read fail and
  // does not hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub->StartStream(&ctx);
  ::datarelay::DataRelayInstanceStartRequest req;
  if (!stream->Read(&req)) return false;
  ::datarelay::Result r;
  r.set_request(req.request());
  // Only a true status makes the simulator run its OnStarted callback, which brings the
  // republishing these tests wait for.
  r.set_status(true);
  r.set_info("ok");
  if (!stream->Write(r)) return false;
  stream->WritesDone();
  return stream->Finish().ok();
}

TEST(PlatformSimTest, RepublishesEveryRecordAfterAStartAndAfterABrokerRestart) {
  fixtures::MosquittoServer broker;
  Sim sim;
  WriteFile(sim.path("live.json"), R"({"substation/feeder1": {"breaker": true, "voltage": 231.0}})");
  const std::string topic = "data/default/substation/feeder1";
  // Builds a predicate for Wait. n is captured by value because the parameter is gone by the time
  // the predicate runs, while topic lives as long as the test.
  auto whole = [&](size_t n) {
    return [&, n](const Subscriber::Messages& ms) { return wholeRecords(ms, topic, 2) >= n; };
  };
  {
    // The inner scope disconnects this subscriber before the broker stops and before the next one
    // connects with the same client id.
    Subscriber sub(broker, "data/#");
    sim.Start(
        {"--mqtt", "tcp://127.0.0.1:" + std::to_string(broker.port()), "--live", sim.path("live.json"), "--rate", "0"});
    ASSERT_TRUE(sub.Wait(whole(1))) << sim.Log();

    // A successful start (the gateway has subscribed by then) brings every record again.
    ASSERT_TRUE(confirmStart(sim.address()));
    // The list keeps the message from start-up, so a count of two means that one more whole record
    // arrived after the confirmed start.
    ASSERT_TRUE(sub.Wait(whole(2))) << sim.Log();
    // With rate 0 nothing but whole records is published.
    for (const auto& [t, body] : sub.Take()) EXPECT_EQ(nlohmann::json::parse(body)["fields"].size(), 2u) << body;
  }

  broker.Stop();
  broker.Start();
  Subscriber again(broker, "data/#");
  // The simulator republishes on its own reconnection, which may come before this subscription;
  // a start confirmed now and then makes it publish again once it is connected.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool flowing = false;
  // Each round waits up to 2 seconds and then confirms another start. One confirmation might come
  // before the simulator is connected again, so it is repeated, for about 30 seconds at most.
  while (!flowing && std::chrono::steady_clock::now() < deadline) {
    flowing = again.Wait(whole(1), 2s);
    if (!flowing) {
      ASSERT_TRUE(confirmStart(sim.address()));
    }
  }
  EXPECT_TRUE(flowing) << sim.Log();
  // Losing the broker must not end the process, only interrupt its publishing.
  EXPECT_TRUE(sim.process().Running());
}

TEST(PlatformSimTest, BadFlagsAndFilesEndWithStatusTwo) {
  fixtures::TempDir dir("platform-sim-flags");
  const std::string doc = dir.path() + "/doc.json";
  WriteFile(doc, "{}");
  // Each of these files breaks a different rule: a text as tag value, a key without a record id,
  // and text that is not JSON.
  WriteFile(dir.path() + "/bad-value.json", R"({"t/r": {"tag": "high"}})");
  WriteFile(dir.path() + "/bad-key.json", R"({"norecord": {"tag": 1}})");
  WriteFile(dir.path() + "/not-json.json", "{");
  // A complete and well-formed set of required flags, so that a case added to it fails because of
  // its own flag alone.
  const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--etcd", "127.0.0.1:1", "--instance-doc", doc};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--etcd", "127.0.0.1:1", "--instance-doc", doc}, "--listen is required"},
      {{"--listen", "127.0.0.1:0", "--instance-doc", doc}, "--etcd is required"},
      {{"--listen", "127.0.0.1:0", "--etcd", "127.0.0.1:1"}, "--instance-doc is required"},
      {{"--listen", "localhost", "--etcd", "127.0.0.1:1", "--instance-doc", doc}, "--listen: want HOST:PORT"},
      {{"--listen", "127.0.0.1:0", "--etcd", "127.0.0.1:1", "--instance-doc", dir.path() + "/none.json"},
       "--instance-doc: cannot read"},
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--rate", "-1"}, "--rate: want a number"},
      {{"--rate", "fast"}, "--rate: want a number"},
      {{"--latest", dir.path() + "/bad-value.json"}, "tag \"tag\" wants a number or boolean"},
      {{"--live", dir.path() + "/bad-key.json"}, "key \"norecord\" is not <tableId>/<recordId>"},
      {{"--live", dir.path() + "/not-json.json"}, "not JSON"},
      {{"--latest"}, "--latest wants a value"},
      {{"--etcd-user", "root"}, "--etcd-user and --etcd-password go together"},
      {{"--mqtt-password", "pw"}, "--mqtt-user and --mqtt-password go together"},
      {{"--mqtt", "127.0.0.1:1883"}, "--mqtt: want a URI"},
      {{"--verbose=yes"}, "--verbose takes no value"},
      {{"--delay-command", "open"}, "--delay-command: want KEY=SECONDS, not \"open\""},
      {{"--delay-command", "open=soon"}, "--delay-command: want a number"},
      {{"--delay-command", "open=7200"}, "--delay-command: open=7200: more than 3600 seconds"},
      {{"--refuse-command", ","}, "--refuse-command wants command names"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {PLATFORM_SIM_BIN};
    // Cases naming --listen carry their own complete set; the others add to a valid base.
    const bool own = std::find(c.args.begin(), c.args.end(), "--instance-doc") != c.args.end() ||
                     std::find(c.args.begin(), c.args.end(), "--listen") != c.args.end() ||
                     std::find(c.args.begin(), c.args.end(), "--etcd") != c.args.end();
    // The search above compares whole arguments, so "--etcd-user" does not count as "--etcd" and
    // that case still gets the base.
    if (!own) argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The distance of c from the start of the array is its index, so the first case writes
    // out-0.log. This needs the loop to go by reference.
    const std::string log = dir.path() + "/out-" + std::to_string(&c - cases) + ".log";
    EXPECT_EQ(fixtures::RunCommand(argv, log), 2) << c.message << "\n" << ReadFile(log);
    const std::string out = ReadFile(log);
    // rfind with position 0 can match only at the very start, so the error has to be the first
    // thing printed.
    EXPECT_EQ(out.rfind("platform-sim: ", 0), 0u) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }

  // --help prints the flags and succeeds.
  const std::string log = dir.path() + "/help.log";
  // Given without the required flags, so help has to be answered before they are checked.
  EXPECT_EQ(fixtures::RunCommand({PLATFORM_SIM_BIN, "--help"}, log), 0);
  EXPECT_NE(ReadFile(log).find("--instance-doc FILE"), std::string::npos);
}

}  // namespace
}  // namespace relay::sim
