// Command line and data files of the platform simulator.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace relay::sim {

// A wrong flag or an unreadable or malformed file; the text says which and why. The program
// prints it and ends with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One platform record with its fields, as the --latest and --live files list them.
struct Record {
  std::string table;
  std::string record;
  // Field name -> value; every value is a JSON number or boolean.
  std::map<std::string, nlohmann::json> fields;
};

// Records by "<tableId>/<recordId>", in key order.
using Values = std::map<std::string, Record>;

struct Options {
  std::string listen;             // HOST:PORT of the one gRPC server; port 0 lets the system pick
  std::vector<std::string> etcd;  // etcd endpoints
  std::string etcdUser;
  std::string etcdPassword;
  std::string project = "default";
  std::string instanceDoc;  // bytes of the service document sent with every start request
  std::string instanceDocPath;
  Values latest;
  Values live;
  bool hasLive = false;
  double rate = 10;  // live messages per second in total; 0 publishes once
  // With rate 0: publish every record again this often (seconds; 0: never). For a subscriber that
  // starts reading at the end of a log (a Kafka consumer group) after the first snapshot.
  double snapshotEvery = 0;
  std::string mqtt = "tcp://127.0.0.1:1883";  // empty: no live data
  std::string mqttUser;                       // empty: connect anonymously
  std::string mqttPassword;
  // Live data on RabbitMQ instead: HOST:PORT, with user, password and the topic exchange.
  std::string rabbit;
  std::string rabbitUser;
  std::string rabbitPassword;
  std::string rabbitExchange;
  // Live data on Kafka instead: bootstrap brokers, comma-separated; or a mock cluster of
  // librdkafka's hosted by the simulator itself on loopback ports (printed at start-up).
  std::string kafka;
  bool kafkaMock = false;
  std::string commandsPath;
  // Commands answered as refused (status false), and commands answered only after a delay in
  // seconds; each key is a command "name", or "<tableId>/<recordId>/<name>" for one point's.
  // Every command is recorded all the same.
  std::set<std::string> refuseCommands;
  std::map<std::string, double> delayCommands;
  std::string token = "sim-token";
  std::string ak;  // empty: any access key is accepted
  std::string sk;  // empty: any secret key is accepted
  bool verbose = false;
  bool help = false;
};

// Whether `keys` names the command `name` of record `record` of table `table`.
bool NamesCommand(const std::set<std::string>& keys, const std::string& table, const std::string& record,
                  const std::string& name);

// The usage text printed by --help.
std::string Usage();

// Parses the arguments after the program name ("--flag value" or "--flag=value") and loads the
// files they name. Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

// Parses a values document: {"<tableId>/<recordId>": {"<tag>": <number or boolean>, ...}, ...}.
// The record id is everything after the first "/". `origin` names the source in error texts.
// Throws UsageError.
Values ParseValues(const std::string& text, const std::string& origin);

// The file's bytes; throws UsageError naming `flag` when it cannot be read.
std::string ReadWholeFile(const std::string& path, const std::string& flag);

// A line of standard input: "set <tableId> <recordId> <field> <value>", the value a JSON number
// or boolean.
struct SetLine {
  std::string table, record, field;
  nlohmann::json value;
};
// The line's command; throws UsageError saying what is wrong with it.
SetLine ParseSetLine(const std::string& line);

}  // namespace relay::sim
