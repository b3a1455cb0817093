/*
 * Sets up a gateway test run in a temporary folder and drives it through child processes. The
 * constructor fixes the ports first, writes the documents that mention them, then starts the
 * simulator and after it the gateway. Progress is read from the simulator's log: each start counts
 * the lines already there and waits for one more, which keeps restarts apart in the same file.
 * Queue choice, ports and secrets live in the members, so a later restart reuses them. Master runs
 * are separate processes whose JSON output is parsed into MasterRun values for the tests to
 * compare.
 */
#include "e2e/stack.h"

#include <sys/stat.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

#include "service/testsupport/service_document.h"

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;

// Points of the run. Common address 1: two records on the queue (single points 0 and 1,
// normalised values 2 and 3, integrated totals 4; command points 0 and 1). Common address 2: one
// record only the latest-data query knows.
std::string serviceDocument(int port, int testRecords, bool commandTypes) {
  service::testsupport::ServiceDocument doc;
  // Record i gets point i, so testRecords = 2 adds q0 at point 0 and q1 at point 1. With 0 the
  // document has no point at common address 3.
  for (int i = 0; i < testRecords; ++i) doc.tag(3, 9, i, "t3", "q" + std::to_string(i), "v");
  doc.tag(1, 1, 0, "t1", "r1", "on")
      .tag(1, 1, 1, "t1", "r2", "on")
      .tag(1, 9, 2, "t1", "r1", "level")
      .tag(1, 9, 3, "t1", "r2", "level")
      .tag(1, 15, 4, "t1", "r1", "energy")
      .command(1, 0, "t1", "r1", "close")
      .command(1, 1, "t1", "r2", "open")
      .tag(2, 1, 0, "t2", "r9", "on");
  // These take indexes 2 to 4, after the two commands above that are present in each document;
  // moving an index moves the IOA that tests address.
  if (commandTypes) {
    // IOA 24579: a set-point; 24580: a breaker that must be selected; 24581: a pump.
    doc.command(1, 2, "t1", "r1", "setVoltage", 50)
        .command(1, 3, "t1", "r2", "guarded", 46)
        .commandOption(1, "select", "required")
        .command(1, 4, "t1", "r2", "pump", 45);
  }
  return doc.text(port);
}

// Builds the YAML from its arguments only. `mq` must be a complete top-level section, while
// `logConfig` lands inside "log:" directly before "dataRelayGrpc:", so it needs its own
// indentation and a final newline.
std::string config(int simPort, const std::string& etcd, const std::string& mq, int pprofPort, int metricsPort,
                   const std::string& logConfig) {
  std::ostringstream y;
  y << "project: " << Stack::kProject << "\n"
    << "instanceId: e2e-1\n"
    << "service:\n  id: iec104\n  name: IEC 104 server\n"
    << "log:\n  level: 5\n  format: json\n  output: stdout\n"
    << logConfig << "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " << simPort << "\n  waitTime: 1s\n"
    << "  health:\n    requestTime: 5s\n    retry: 3\n"
    << "etcdConfig: /e2e/config/dev.json\n"
    << "etcd:\n  endpoints: [\"" << etcd << "\"]\n  username: root\n  password: \"\"\n  dialTimeout: 10\n"
    << mq << "app:\n  api:\n    etcdConfig: /e2e/config/pro.json\n    type: project\n    projectId: " << Stack::kProject
    << "\n    ak: e2e-ak\n    sk: \"\"\n    timeout: 10\n"
    << "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " << pprofPort << "\n";
  // Port 0 means metrics are off, and the whole section is then left out.
  if (metricsPort) y << "metrics:\n  enable: true\n  host: 127.0.0.1\n  port: " << metricsPort << "\n";
  return y.str();
}

}  // namespace

// Turns booleans into 1 and 0 so that single points and measured values compare alike: a "gi" line
// with ca 1, ioa 0 and value true gives {0: 1}.
std::map<int, double> MasterRun::Points(const std::string& step, int ca) const {
  std::map<int, double> out;
  for (const auto& l : lines) {
    // A missing "ca" reads as -1 and so does not match a real common address. Lines without a
    // point, such as those lacking "ioa", are passed over.
    if (l.value("step", "") != step || l.value("ca", -1) != ca || !l.contains("ioa") || !l.contains("value")) continue;
    // "value" is what the station means (the integer of a normalised value, the number of a
    // counter); "raw" the standard reading of the same octets.
    const json::Value& v = l["value"];
    if (!v.is_number() && !v.is_boolean()) continue;
    // Assignment, not insertion: if an address is reported twice within the step, the later line
    // wins.
    out[l["ioa"].get<int>()] = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<double>();
  }
  return out;
}

// The order matters: the service document contains iecPort_, the simulator's arguments contain the
// brokers' addresses, and the gateway's configuration contains simPort_. If a start throws, ~Stack
// does not run and only the destructors of the members built so far clean up.
Stack::Stack(StackOptions opts) : dir_("relay-e2e") {
  etcd_ = std::make_unique<fixtures::EtcdServer>();
  etcd_->EnableAuth(secrets_.etcdPassword);
  fixtures::MosquittoServer::Options mo;
  mo.username = "relay";
  mo.password = secrets_.mqttPassword;
  // Mosquitto runs whatever the queue is, because the simulator is given its address in each case.
  mqtt_ = std::make_unique<fixtures::MosquittoServer>(mo);
  iecPort_ = opts.iecPort ? opts.iecPort : fixtures::FreeLoopbackPort();
  expectStarted_ = opts.expectStarted;
  testRecords_ = opts.testRecords;
  extraConfig_ = opts.extraConfig;
  simulatorArgs_ = opts.simulatorArgs;
  commandTypes_ = opts.commandTypes;
  logConfig_ = opts.logConfig;
  gatewayEnv_ = opts.gatewayEnv;
  simRate_ = opts.simRate;
  simPort_ = fixtures::FreeLoopbackPort();
  pprofPort_ = opts.pprofPort ? opts.pprofPort : fixtures::FreeLoopbackPort();
  // Left at 0 otherwise, which is what config() tests to omit the section.
  if (opts.metrics) metricsPort_ = fixtures::FreeLoopbackPort();
  queue_ = opts.queue;
  if (queue_ == "rabbit") rabbit_ = std::make_unique<fixtures::RabbitMQServer>();
  writeFiles();
  StartSimulator();
  // Comes after the simulator, which the gateway connects to; for "kafka" the broker list is not
  // known until StartSimulator has read it from the log.
  StartGateway();
}

// The gateway goes first, while the simulator it talks to still runs. The brokers and then dir_
// are destroyed after this body, in reverse order of declaration, so the folder outlives the
// processes logging into it.
Stack::~Stack() {
  gateway_.Stop();
  sim_.Stop();
}

// Runs once, from the constructor. A restarted simulator is given the same paths, so edits a test
// makes to these files are there for its next start.
void Stack::writeFiles() {
  const std::string& d = dir_.path();
  fixtures::WriteFile(d + "/service.json", serviceDocument(iecPort_, testRecords_, commandTypes_));
  fixtures::WriteFile(d + "/live.json",
                      R"({"t1/r1": {"on": true, "level": 120, "energy": 1234},
                          "t1/r2": {"on": false, "level": 340, "energy": 0}})");
  fixtures::WriteFile(d + "/latest.json", R"({"t2/r9": {"on": true}})");
  ::mkdir((d + "/etc").c_str(), 0755);
}

// Runs at each gateway launch rather than once, since a restarted simulator may host its Kafka
// brokers on other ports.
void Stack::writeConfig() {
  std::ostringstream mq;
  if (queue_ == "rabbit") {
    mq << "mq:\n  type: rabbit\n  rabbit:\n    host: " << rabbit_->host() << "\n    port: " << rabbit_->port()
       << "\n    username: " << rabbit_->username() << "\n    password: \"\"\n    vHost: /\n    exchange: relay-live\n"
       << "    queue: relay-live-e2e\n";
  } else if (queue_ == "kafka") {
    mq << "mq:\n  type: kafka\n  kafka:\n    brokers: [\"" << kafkaBrokers_ << "\"]\n    groupID: relay-e2e\n";
  } else {
    // Any queue name other than "rabbit" and "kafka" ends up here.
    mq << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqtt_->port()
       << "\n    username: relay\n    password: \"\"\n";
  }
  std::string extra = extraConfig_;
  const std::string mark = "$STACK_DIR";
  // Resumes behind the inserted path, so the path itself is not searched. With the folder /tmp/x,
  // "$STACK_DIR/a $STACK_DIR/b" is replaced at 0, searched on from 6, replaced at 9 and becomes
  // "/tmp/x/a /tmp/x/b". Only the copy changes; extraConfig_ keeps its marks for the next launch.
  for (auto at = extra.find(mark); at != std::string::npos; at = extra.find(mark, at + dir_.path().size())) {
    extra.replace(at, mark.size(), dir_.path());
  }
  // The extra lines follow the last section, so they must begin with a top-level key; indented
  // lines would continue "pprof:" or "metrics:".
  fixtures::WriteFile(dir_.path() + "/etc/config.yaml",
                      config(simPort_, etcd_->Endpoint(), mq.str(), pprofPort_, metricsPort_, logConfig_) + extra);
}

void Stack::StartSimulator() {
  const std::string& d = dir_.path();
  // Taken before the start because the log keeps the lines of earlier runs: on a second start this
  // is 1 and the wait below is for 2. Without it the old line would satisfy the wait at once.
  const std::size_t readyBefore = Count(simulatorLogFile(), "platform-sim ready");
  std::vector<std::string> args{PLATFORM_SIM,
                                "--listen",
                                "127.0.0.1:" + std::to_string(simPort_),
                                "--etcd",
                                etcd_->Endpoint(),
                                "--etcd-user",
                                "root",
                                "--etcd-password",
                                secrets_.etcdPassword,
                                "--project",
                                kProject,
                                "--instance-doc",
                                d + "/service.json",
                                "--latest",
                                d + "/latest.json",
                                "--live",
                                d + "/live.json",
                                "--rate",
                                std::to_string(simRate_),
                                "--mqtt",
                                "tcp://127.0.0.1:" + std::to_string(mqtt_->port()),
                                "--mqtt-user",
                                "relay",
                                "--mqtt-password",
                                secrets_.mqttPassword,
                                "--commands",
                                d + "/commands.jsonl",
                                "--token",
                                secrets_.token,
                                "--ak",
                                "e2e-ak",
                                "--sk",
                                secrets_.apiSecretKey};
  if (queue_ == "rabbit") {
    // The literals are wrapped because a braced list in a range-for needs one element type.
    for (const std::string& a : {std::string("--rabbit"), rabbit_->host() + ":" + std::to_string(rabbit_->port()),
                                 std::string("--rabbit-user"), rabbit_->username(), std::string("--rabbit-password"),
                                 rabbit_->password(), std::string("--rabbit-exchange"), std::string("relay-live")}) {
      args.push_back(a);
    }
  } else if (queue_ == "kafka") {
    // The gateway's consumer group reads from the end of the log once it is assigned, which
    // takes seconds: the snapshot is published again until then.
    for (const char* a : {"--kafka-mock", "--snapshot-every", "1"}) args.push_back(a);
  }
  args.insert(args.end(), simulatorArgs_.begin(), simulatorArgs_.end());
  sim_.Start(args, {}, simulatorLogFile());
  if (!WaitFor(simulatorLogFile(), "platform-sim ready", 30s, readyBefore + 1)) {
    fail("the platform simulator did not get ready");
  }
  if (queue_ == "kafka") {
    // The mock cluster's brokers listen on ports the simulator's process picked (the last run's).
    const std::string log = SimulatorLog();
    const std::string mark = "kafka mock brokers: ";
    // The last match belongs to the present run; earlier ones name ports of simulators that have
    // ended. The log is read once, so the simulator has to print this line before its ready line.
    const auto at = log.rfind(mark);
    if (at == std::string::npos) fail("the platform simulator did not host a Kafka mock cluster");
    // The list ends at a space, a newline or the closing quote of a JSON string. If none follows,
    // `end` is npos and substr takes the rest of the log.
    const auto end = log.find_first_of(" \n\"", at + mark.size());
    kafkaBrokers_ = log.substr(at + mark.size(), end - at - mark.size());
  }
}

void Stack::StartGateway() {
  LaunchGateway();
  WaitGatewayStarted();
}

void Stack::LaunchGateway() {
  // Both counts precede the start; taken later, they could include a quick answer of the new
  // process and the wait would run into its bound.
  resultsBefore_ = Count(simulatorLogFile(), "start result:");
  startedBefore_ = Count(simulatorLogFile(), "status=true");
  writeConfig();
  // The secrets travel in the environment, since config() is not given them.
  std::map<std::string, std::string> env{{"ETCD.PASSWORD", secrets_.etcdPassword},
                                         {"MQ.MQTT.PASSWORD", secrets_.mqttPassword},
                                         {"APP.API.SK", secrets_.apiSecretKey}};
  if (rabbit_) env["MQ.RABBIT.PASSWORD"] = rabbit_->password();
  // Applied last, so a test can replace one of the secrets above by using the same variable name,
  // for instance to provoke a failed login.
  for (const auto& [k, v] : gatewayEnv_) env[k] = v;
  gateway_.Start({RELAY_BINARY, "--config", dir_.path() + "/etc/"}, env, gatewayLogFile());
}

void Stack::WaitGatewayStarted() {
  // Any result line will do here, success or not, and the IEC port is not probed.
  if (!expectStarted_) {
    if (!WaitFor(simulatorLogFile(), "start result:", 60s, resultsBefore_ + 1)) {
      fail("the gateway did not answer the start request");
    }
    return;
  }
  // Looks for success only: a start answered with a failure is noticed when the 60 s are over.
  // After one earlier success startedBefore_ is 1 and the second such line ends the wait.
  if (!WaitFor(simulatorLogFile(), "status=true", 60s, startedBefore_ + 1)) {
    fail("the gateway did not report a successful start");
  }
  // The reported status and the open port are separate conditions; a test may connect as soon as
  // this returns.
  if (!fixtures::WaitUntil([&] { return fixtures::PortAccepts(iecPort_); }, 10s)) fail("the gateway does not listen");
}

std::string Stack::GatewayLog() const { return fixtures::ReadFile(gatewayLogFile()); }
std::string Stack::SimulatorLog() const { return fixtures::ReadFile(simulatorLogFile()); }
std::string Stack::CommandsFile() const { return fixtures::ReadFile(dir_.path() + "/commands.jsonl"); }

std::size_t Stack::Count(const std::string& file, const std::string& text) {
  const std::string content = fixtures::ReadFile(file);
  std::size_t n = 0;
  // Counts matches that do not overlap: "aa" occurs twice in "aaaa".
  for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++n;
  return n;
}

bool Stack::WaitFor(const std::string& file, const std::string& text, std::chrono::milliseconds bound,
                    std::size_t times) {
  // Reads the whole file again at each check, so text appended meanwhile is seen.
  return fixtures::WaitUntil([&] { return Count(file, text) >= times; }, bound);
}

void Stack::fail(const std::string& what) const {
  throw std::runtime_error(what + "\n--- simulator log ---\n" + SimulatorLog() + "\n--- gateway log ---\n" +
                           GatewayLog());
}

// Returns without waiting for the process; the caller keeps `proc` and ends or awaits it. The
// steps follow the options on the command line.
void Stack::StartMaster(fixtures::ChildProcess& proc, const std::vector<std::string>& steps, int ca,
                        const std::string& outputFile) const {
  std::vector<std::string> argv{IEC104_MASTER, "--port", std::to_string(iecPort_), "--ca", std::to_string(ca), "--json",
                                "--timeout",   "10"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  proc.Start(argv, {}, outputFile);
}

std::vector<uint16_t> Stack::commonAddresses() const {
  // Builds the document again from the members writeFiles used. They do not change after
  // construction, so the result matches the file; a new parameter of serviceDocument has to be
  // passed in both places.
  return service::testsupport::CommonAddresses(serviceDocument(iecPort_, testRecords_, commandTypes_));
}

MasterRun Stack::Master(const std::vector<std::string>& steps, int ca, std::chrono::milliseconds bound) const {
  // Shared by all stacks of the test process, so each run writes a file of its own.
  static int runs = 0;
  const std::string out = dir_.path() + "/master-" + std::to_string(++runs) + ".out";
  fixtures::ChildProcess proc;
  StartMaster(proc, steps, ca, out);
  int status = proc.Wait(bound);
  // A negative status is treated as a run that has not ended: it is stopped before its output is
  // read. The status stays negative in the result, beside whatever lines were written.
  if (status < 0) proc.Stop();
  return ParseMaster(status, fixtures::ReadFile(out));
}

// Each try is a complete new master run. The last one is returned even if `ready` never held, so
// the caller has to check its points again.
MasterRun Stack::GiUntil(int ca, const std::function<bool(const std::map<int, double>&)>& ready,
                         std::chrono::milliseconds bound) const {
  MasterRun last;
  fixtures::WaitUntil(
      [&] {
        // This run has Master's default limit of 60 s, independent of `bound`.
        last = Master({"gi"}, ca);
        return last.status == 0 && ready(last.Points("gi", ca));
      },
      bound);
  return last;
}

MasterRun Stack::ParseMaster(int status, const std::string& output) {
  MasterRun r;
  r.status = status;
  r.output = output;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Other text stays available in `output` only.
    if (line.empty() || line[0] != '{') continue;
    // Parses without exceptions; a line cut off when the master was stopped is dropped instead of
    // failing the test.
    auto v = json::Value::parse(line, nullptr, false);
    if (!v.is_discarded()) r.lines.push_back(std::move(v));
  }
  return r;
}

// Joins the parts without escaping: `table` and `record` must be plain text and `fieldsJson` a
// finished JSON value. Table t3, record q0 and {"v":5} go to the topic data/p1/t3/q0. The message
// goes to mosquitto, which writeConfig names as the gateway's broker only for the MQTT queue.
void Stack::Publish(const std::string& table, const std::string& record, const std::string& fieldsJson,
                    int64_t timeMillis) const {
  const std::string msg = R"({"tableId":")" + table + R"(","tableDataId":")" + record + R"(","fields":)" + fieldsJson +
                          R"(,"source":"e2e","time":)" + std::to_string(timeMillis) + "}";
  // With QoS 1 the tool waits for the broker's acknowledgement, so status 0 means mosquitto has
  // the message, not that the gateway has processed it.
  int st = fixtures::RunCommand(
      {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mqtt_->port()), "-u", "relay", "-P",
       secrets_.mqttPassword, "-q", "1", "-t", std::string("data/") + kProject + "/" + table + "/" + record, "-m", msg},
      dir_.path() + "/mosquitto_pub.log", 10s);
  if (st != 0)
    throw std::runtime_error("mosquitto_pub failed: " + fixtures::ReadFile(dir_.path() + "/mosquitto_pub.log"));
}

std::vector<std::string> Stack::LinesWithSecrets() const {
  std::vector<std::string> found;
  const std::string secrets[] = {secrets_.etcdPassword, secrets_.mqttPassword, secrets_.apiSecretKey, secrets_.token};
  for (const std::string& file : {gatewayLogFile(), simulatorLogFile()}) {
    std::istringstream in(fixtures::ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      // No break after a match: a line containing two of the secrets is listed twice, so the size
      // of the result counts matches, not lines.
      for (const auto& s : secrets) {
        if (line.find(s) != std::string::npos) found.push_back(file + ": " + line);
      }
    }
  }
  return found;
}

}  // namespace relay::e2e
