/*
 * Turns the command line, the JSON value files and the "set" lines into checked structures, and
 * reports bad input by throwing UsageError. ParseOptions works in two passes: it first collects
 * the flags into a map of raw text, then checks them and copies them into Options, whose defaults
 * stand where a flag is absent. It reads the named files on the way, through ReadWholeFile and
 * ParseValues, so a bad file is reported before the caller gets any options.
 */
#include "sim_options.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace relay::sim {

namespace {

// Names without the leading "--". A name listed here takes the next argument as its value unless
// it was written with "="; a name in kSwitches takes none, and a name in neither set is rejected
// as unknown.
const std::set<std::string> kValueFlags = {"listen",
                                           "etcd",
                                           "etcd-user",
                                           "etcd-password",
                                           "project",
                                           "instance-doc",
                                           "latest",
                                           "live",
                                           "rate",
                                           "mqtt",
                                           "mqtt-user",
                                           "mqtt-password",
                                           "commands",
                                           "token",
                                           "ak",
                                           "sk",
                                           "rabbit",
                                           "rabbit-user",
                                           "rabbit-password",
                                           "rabbit-exchange",
                                           "kafka",
                                           "snapshot-every",
                                           "refuse-command",
                                           "delay-command"};
const std::set<std::string> kSwitches = {"verbose", "help", "kafka-mock"};

// Empty items are dropped but spaces are kept: "a,,b," gives "a" and "b", and "," gives an empty
// list, which the callers in ParseOptions check for.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A non-negative number given to `flag`.
double parseRate(const std::string& text, const std::string& flag = "--rate") {
  size_t used = 0;
  double r = 0;
  try {
    // stod stops at the first character it cannot use and reports how far it got, so "10x" gives
    // 10 with used = 2 of 3 and is refused below.
    r = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The isfinite test is needed because stod also accepts "inf" and "nan", and nan would pass the
  // r < 0 test.
  if (used == 0 || used != text.size() || !std::isfinite(r) || r < 0) {
    throw UsageError(flag + ": want a number, 0 or more, not \"" + text + "\"");
  }
  return r;
}

void checkListen(const std::string& listen) {
  // The last colon splits host from port, so a host with colons of its own works: "[::1]:5000" has
  // port "5000".
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
    throw UsageError("--listen: want HOST:PORT, not \"" + listen + "\"");
  }
  const std::string port = listen.substr(colon + 1);
  // The order matters: stoi runs only on one to five digits, so it can neither throw nor overflow.
  // "99999" gets as far as the range test and fails there; "0" passes.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
    throw UsageError("--listen: bad port in \"" + listen + "\"");
  }
}

}  // namespace

std::string Usage() {
  return R"(platform-sim: plays the IoT platform for the IEC 104 relay (demos and end-to-end tests)

Usage: platform-sim --listen HOST:PORT --etcd ENDPOINTS --instance-doc FILE [flags]

  --listen HOST:PORT      gRPC server for the data relay, core, driver and spm services (port 0: any)
  --etcd ENDPOINTS        etcd endpoints, comma-separated; the services register under /microservices
  --etcd-user USER        etcd user (with --etcd-password)
  --etcd-password PASS    etcd password
  --project ID            project of the live data topics data/<project>/<table>/<record> (default "default")
  --instance-doc FILE     service document sent with every start request
  --latest FILE           values answered by the latest-data query
  --live FILE             records published as live data, with their starting values
  --rate R                live messages per second in total (default 10); 0 publishes once
  --snapshot-every S      with --rate 0: publish every record again each S seconds (default: never)
  --mqtt URI              broker for live data (default tcp://127.0.0.1:1883); "" switches it off
  --mqtt-user USER        broker user (with --mqtt-password)
  --mqtt-password PASS    broker password
  --rabbit HOST:PORT      live data on this RabbitMQ broker (virtual host "/") instead of MQTT
  --rabbit-user USER      RabbitMQ user (with --rabbit-password)
  --rabbit-password PASS  RabbitMQ password
  --rabbit-exchange NAME  topic exchange the live data goes to (required with --rabbit)
  --kafka BROKERS         live data on these Kafka brokers (comma-separated) instead of MQTT
  --kafka-mock            host a Kafka mock cluster (librdkafka's, 3 brokers, topic "data") on
                          loopback, print "kafka mock brokers: <list>" and publish live data there
  --commands FILE         append every command received as one JSON line
  --refuse-command KEYS   answer these commands as refused (comma-separated; a key is a command
                          name, or TABLE/RECORD/NAME for one point's command); still recorded
  --delay-command KEY=S,...  answer these commands only after S seconds (at most 3600); still
                          recorded on arrival
  --token TEXT            token handed out by the token calls (default "sim-token")
  --ak KEY                access key the token calls accept (default: any)
  --sk SECRET             secret key the token calls accept (default: any)
  --verbose               print every published value
  --help                  this text

Files for --latest and --live: {"<tableId>/<recordId>": {"<tag>": <number or boolean>, ...}, ...}
Signals: SIGUSR1 switches the latest-data query off (UNAVAILABLE), SIGUSR2 on again;
SIGINT or SIGTERM removes the etcd registration and ends with status 0.
)";
}

std::string ReadWholeFile(const std::string& path, const std::string& flag) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(flag + ": cannot read \"" + path + "\"");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw UsageError(flag + ": cannot read \"" + path + "\"");
  return s.str();
}

Values ParseValues(const std::string& text, const std::string& origin) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw UsageError(origin + ": not JSON: " + e.what());
  }
  if (!doc.is_object()) throw UsageError(origin + ": want an object {\"<tableId>/<recordId>\": {...}}");
  Values out;
  for (const auto& [key, fields] : doc.items()) {
    // Split at the first slash: "t1/a/b" becomes table "t1" and record "a/b", while "/r" and "t/"
    // are refused for an empty half.
    const auto slash = key.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) {
      throw UsageError(origin + ": key \"" + key + "\" is not <tableId>/<recordId>");
    }
    if (!fields.is_object()) throw UsageError(origin + ": \"" + key + "\" wants an object of tag values");
    Record r{key.substr(0, slash), key.substr(slash + 1), {}};
    for (const auto& [tag, value] : fields.items()) {
      if (!value.is_number() && !value.is_boolean()) {
        throw UsageError(origin + ": \"" + key + "\" tag \"" + tag + "\" wants a number or boolean, not " +
                         value.dump());
      }
      r.fields.emplace(tag, value);
    }
    // The JSON parser has already merged repeated keys, so emplace meets no duplicate here or in
    // the tag loop.
    out.emplace(key, std::move(r));
  }
  return out;
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // Flag name to raw text. A repeated flag overwrites the earlier one: "--rate 5 --rate 7" leaves
  // "7".
  std::map<std::string, std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + a + "\" (see --help)");
    std::string name = a.substr(2);
    std::string value;
    bool inline_value = false;
    // Only the first "=" separates name from value, so "--delay-command=open=3" gives the name
    // "delay-command" and the value "open=3".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (kSwitches.count(name)) {
      if (inline_value) throw UsageError("--" + name + " takes no value");
      // The text is just a filler: switches are read by their presence in the map.
      given[name] = "true";
      continue;
    }
    if (!kValueFlags.count(name)) throw UsageError("unknown flag --" + name + " (see --help)");
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError("--" + name + " wants a value");
      // The next argument is taken whatever it looks like, even when it starts with "--".
      // Advancing i keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    given[name] = value;
  }
  // Tells an absent flag from one given as empty text, so that --mqtt "" can replace the default
  // broker with none. Ask it before indexing given, since operator[] inserts a missing name and
  // would make it look given.
  auto has = [&](const char* n) { return given.count(n) > 0; };
  // Returns before the required flags are checked, so --help works alone; an unknown flag beside
  // it has already thrown in the loop.
  if (has("help")) {
    o.help = true;
    return o;
  }
  o.verbose = has("verbose");
  for (const char* required : {"listen", "etcd", "instance-doc"}) {
    if (!has(required) || given[required].empty()) throw UsageError(std::string("--") + required + " is required");
  }
  o.listen = given["listen"];
  checkListen(o.listen);
  o.etcd = splitList(given["etcd"]);
  if (o.etcd.empty()) throw UsageError("--etcd: no endpoint in \"" + given["etcd"] + "\"");
  if (has("etcd-user")) o.etcdUser = given["etcd-user"];
  if (has("etcd-password")) o.etcdPassword = given["etcd-password"];
  // The two sides differ when just one of the pair is empty. A flag given with empty text counts
  // as missing here.
  if (o.etcdUser.empty() != o.etcdPassword.empty()) {
    throw UsageError("--etcd-user and --etcd-password go together");
  }
  if (has("project")) o.project = given["project"];
  // The project is one level of the live data topic; "/" would add a level, and "+" and "#" are
  // wildcards in MQTT.
  if (o.project.empty() || o.project.find_first_of("/+#") != std::string::npos) {
    throw UsageError("--project: want a non-empty id without '/', '+' or '#'");
  }
  o.instanceDocPath = given["instance-doc"];
  o.instanceDoc = ReadWholeFile(o.instanceDocPath, "--instance-doc");
  if (has("latest")) o.latest = ParseValues(ReadWholeFile(given["latest"], "--latest"), "--latest " + given["latest"]);
  if (has("live")) {
    o.live = ParseValues(ReadWholeFile(given["live"], "--live"), "--live " + given["live"]);
    // Set even when the file holds "{}", so an empty document can be told from no --live at all.
    o.hasLive = true;
  }
  if (has("rate")) o.rate = parseRate(given["rate"]);
  if (has("snapshot-every")) o.snapshotEvery = parseRate(given["snapshot-every"], "--snapshot-every");
  if (has("mqtt")) o.mqtt = given["mqtt"];
  if (has("mqtt-user")) o.mqttUser = given["mqtt-user"];
  if (has("mqtt-password")) o.mqttPassword = given["mqtt-password"];
  if (o.mqttUser.empty() != o.mqttPassword.empty()) {
    throw UsageError("--mqtt-user and --mqtt-password go together");
  }
  if (!o.mqtt.empty() && o.mqtt.find("://") == std::string::npos) {
    throw UsageError("--mqtt: want a URI such as tcp://127.0.0.1:1883, not \"" + o.mqtt + "\"");
  }
  if (has("rabbit")) o.rabbit = given["rabbit"];
  if (has("rabbit-user")) o.rabbitUser = given["rabbit-user"];
  if (has("rabbit-password")) o.rabbitPassword = given["rabbit-password"];
  if (has("rabbit-exchange")) o.rabbitExchange = given["rabbit-exchange"];
  if (!o.rabbit.empty() && o.rabbitExchange.empty()) throw UsageError("--rabbit wants --rabbit-exchange");
  if (has("kafka")) o.kafka = given["kafka"];
  o.kafkaMock = has("kafka-mock");
  // Each term counts as 0 or 1, so --rabbit with --kafka gives 2 and is refused. The MQTT address
  // is left out because its default is set even when another broker is chosen.
  if ((!o.rabbit.empty()) + (!o.kafka.empty()) + o.kafkaMock > 1) {
    throw UsageError("--rabbit, --kafka and --kafka-mock exclude one another");
  }
  if (has("commands")) {
    o.commandsPath = given["commands"];
    if (o.commandsPath.empty()) throw UsageError("--commands wants a file name");
    // Opening in append mode tests that the file can be written without losing its content; it
    // also creates the file if it does not exist.
    std::ofstream probe(o.commandsPath, std::ios::app);
    if (!probe) throw UsageError("--commands: cannot write \"" + o.commandsPath + "\"");
  }
  if (has("refuse-command")) {
    for (const auto& key : splitList(given["refuse-command"])) o.refuseCommands.insert(key);
    if (o.refuseCommands.empty()) throw UsageError("--refuse-command wants command names");
  }
  if (has("delay-command")) {
    for (const auto& item : splitList(given["delay-command"])) {
      // Split at the last "=", so a key may contain one: "t1/r1/open=2.5" gives the key
      // "t1/r1/open" and 2.5 seconds. With nothing after the "=", parseRate throws; a repeated key
      // keeps its last delay.
      const auto eq = item.rfind('=');
      if (eq == std::string::npos || eq == 0)
        throw UsageError("--delay-command: want KEY=SECONDS, not \"" + item + "\"");
      const double seconds = parseRate(item.substr(eq + 1), "--delay-command");
      if (seconds > 3600) throw UsageError("--delay-command: " + item + ": more than 3600 seconds");
      o.delayCommands[item.substr(0, eq)] = seconds;
    }
    if (o.delayCommands.empty()) throw UsageError("--delay-command wants KEY=SECONDS");
  }
  if (has("token")) o.token = given["token"];
  // The default is not empty, so this fires only when --token was given with empty text.
  if (o.token.empty()) throw UsageError("--token must not be empty");
  if (has("ak")) o.ak = given["ak"];
  if (has("sk")) o.sk = given["sk"];
  return o;
}

bool NamesCommand(const std::set<std::string>& keys, const std::string& table, const std::string& record,
                  const std::string& name) {
  // A bare name matches on any record, a full path on one point: the key "t1/r1/open" matches
  // "open" of t1/r1 but not of t1/r2.
  return keys.count(name) > 0 || keys.count(table + "/" + record + "/" + name) > 0;
}

SetLine ParseSetLine(const std::string& line) {
  std::istringstream in(line);
  std::string verb, value, extra;
  SetLine out;
  in >> verb >> out.table >> out.record >> out.field >> value;
  // Too few words leave value empty, and a sixth word makes the last read succeed; both are
  // refused. Words are split at white space, so no part can contain a space.
  if (verb != "set" || value.empty() || (in >> extra)) {
    throw UsageError("expected: set <tableId> <recordId> <field> <value>");
  }
  // With exceptions off, text that is not JSON yields a discarded value, which is neither number
  // nor boolean, so the next check catches "abc" as well as null or a quoted string.
  out.value = nlohmann::json::parse(value, nullptr, false);
  if (!out.value.is_number() && !out.value.is_boolean()) throw UsageError("not a number or boolean: " + value);
  return out;
}

}  // namespace relay::sim
