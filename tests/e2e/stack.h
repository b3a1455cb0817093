// The whole system on loopback for end-to-end tests: etcd (authentication on), mosquitto (user
// and password), the platform simulator and the gateway as real processes, and the IEC 104
// master command line to talk to the gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/etcd_fixture.h"
#include "fixtures/mosquitto_fixture.h"
#include "fixtures/rabbitmq_fixture.h"
#include "fixtures/server_process.h"
#include "json/json.h"

namespace relay::e2e {

// Secrets of one run; no log line of any process may contain one.
struct Secrets {
  std::string etcdPassword = "e2e-etcd-Pw-7d1f";
  std::string mqttPassword = "e2e-mqtt-Pw-3c9a";
  std::string apiSecretKey = "e2e-api-SK-51be";
  std::string token = "e2e-token-0a4e93";
};

struct StackOptions {
  // Diagnostics endpoint port of the gateway; 0 picks a free one.
  int pprofPort = 0;
  // IEC 104 port of the service document; 0 picks a free one.
  int iecPort = 0;
  // Whether the start request is expected to succeed (otherwise the stack waits for its result
  // only).
  bool expectStarted = true;
  // Whether the gateway serves its metrics (on a free port, metricsPort()).
  bool metrics = false;
  // Records "q0", "q1", ... of table "t3" that only the test publishes: field "v" of record qI
  // is normalised value point I of common address 3.
  int testRecords = 0;
  // The queue the live data travels on: "mqtt" (mosquitto), "rabbit" (a RabbitMQ broker) or
  // "kafka" (librdkafka's mock cluster, hosted by the platform simulator's process).
  std::string queue = "mqtt";
  // Lines appended to the gateway's configuration file (YAML), e.g. an "iec104:" section. Each
  // "$STACK_DIR" in them stands for the stack's folder (dir()).
  std::string extraConfig;
  // Flags added to the platform simulator's command line (--refuse-command, --delay-command).
  std::vector<std::string> simulatorArgs;
  // Command points of other types on common address 1 besides the two double commands: a
  // short-float set-point at IOA 24579 ("setVoltage" of t1/r1), a double command that requires a
  // select at 24580 ("guarded" of t1/r2) and a single command at 24581 ("pump" of t1/r2).
  bool commandTypes = false;
  // Lines added to the gateway's "log:" section, each indented by two spaces ("  capture: dir\n").
  std::string logConfig;
  // Environment variables of the gateway beside the secrets (ETCD.DIALTIMEOUT=1, ...).
  std::map<std::string, std::string> gatewayEnv;
  // The simulator's random walk of the live values, in changes per second (0: none).
  int simRate = 0;
};

// One master run: its exit status, its JSON lines and its whole output.
struct MasterRun {
  int status = -1;
  std::vector<json::Value> lines;
  std::string output;
  // value of each point line (ioa -> value) with this step and common address.
  std::map<int, double> Points(const std::string& step, int ca) const;
};

class Stack {
 public:
  static constexpr const char* kProject = "p1";

  // Starts everything and waits until the gateway reports a successful start; throws with the
  // logs on failure.
  explicit Stack(StackOptions opts = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  int iecPort() const { return iecPort_; }
  // The common addresses of the service document, ascending: a standard station ends the
  // initialisation of each.
  std::vector<uint16_t> commonAddresses() const;
  int pprofPort() const { return pprofPort_; }
  // The gateway's metrics port; 0 unless StackOptions::metrics.
  int metricsPort() const { return metricsPort_; }
  int simulatorPort() const { return simPort_; }
  const Secrets& secrets() const { return secrets_; }
  fixtures::MosquittoServer& broker() { return *mqtt_; }
  // The RabbitMQ broker of a stack whose queue is "rabbit".
  fixtures::RabbitMQServer& rabbit() { return *rabbit_; }
  fixtures::EtcdServer& etcd() { return *etcd_; }
  fixtures::ChildProcess& gateway() { return gateway_; }
  fixtures::ChildProcess& simulator() { return sim_; }
  const std::string& dir() const { return dir_.path(); }

  std::string GatewayLog() const;
  std::string SimulatorLog() const;
  std::string CommandsFile() const;
  // Waits until the file's text contains `text` at least `times` times.
  static bool WaitFor(const std::string& file, const std::string& text, std::chrono::milliseconds bound,
                      std::size_t times = 1);
  static std::size_t Count(const std::string& file, const std::string& text);

  // Start the simulator or the gateway again after the test ended it (each waits as the
  // constructor does: until the simulator is ready, until the gateway reports a successful
  // start and listens); they throw with the logs on failure. Output is appended to the same
  // log files.
  void StartSimulator();
  void StartGateway();
  // StartGateway in two halves, for a test that acts while the gateway starts (child processes
  // must be started from the test's main thread: they end with the thread that started them).
  void LaunchGateway();
  void WaitGatewayStarted();
  std::string gatewayLogFile() const { return dir_.path() + "/gateway.log"; }
  std::string simulatorLogFile() const { return dir_.path() + "/sim.log"; }

  // Runs iec104-master --json with `steps` against the gateway to its end.
  MasterRun Master(const std::vector<std::string>& steps, int ca = 1,
                   std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
  // Runs a GI on `ca` until `ready` holds for its points, at most `bound`; the last run.
  MasterRun GiUntil(int ca, const std::function<bool(const std::map<int, double>&)>& ready,
                    std::chrono::milliseconds bound) const;
  // Starts iec104-master in the background; its output goes to `outputFile`.
  void StartMaster(fixtures::ChildProcess& proc, const std::vector<std::string>& steps, int ca,
                   const std::string& outputFile) const;
  static MasterRun ParseMaster(int status, const std::string& output);

  // Publishes one live-data message for `table`/`record` through mosquitto_pub.
  // The message's "time" is `timeMillis` (Unix milliseconds).
  void Publish(const std::string& table, const std::string& record, const std::string& fieldsJson,
               int64_t timeMillis = 1765800000000) const;

  // Every log line of every process of this run that contains a secret.
  std::vector<std::string> LinesWithSecrets() const;

 private:
  void writeFiles();
  void writeConfig();
  [[noreturn]] void fail(const std::string& what) const;

  Secrets secrets_;
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::EtcdServer> etcd_;
  std::unique_ptr<fixtures::MosquittoServer> mqtt_;
  std::unique_ptr<fixtures::RabbitMQServer> rabbit_;
  std::string queue_;
  std::string kafkaBrokers_;  // the simulator's mock cluster
  fixtures::ChildProcess sim_;
  fixtures::ChildProcess gateway_;
  int iecPort_ = 0;
  int simPort_ = 0;
  int pprofPort_ = 0;
  int metricsPort_ = 0;
  bool expectStarted_ = true;
  int testRecords_ = 0;
  std::string extraConfig_;
  std::vector<std::string> simulatorArgs_;
  bool commandTypes_ = false;
  std::string logConfig_;
  std::map<std::string, std::string> gatewayEnv_;
  std::size_t resultsBefore_ = 0;
  std::size_t startedBefore_ = 0;
  int simRate_ = 0;
};

}  // namespace relay::e2e
