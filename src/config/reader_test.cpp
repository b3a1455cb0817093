/*
 * Drives the configuration reader through real files in temporary folders, a fake environment and
 * parsed flag sets. The tests cover which source wins, matching without letter case, the file
 * search, YAML kinds, error texts and merging of documents. The usual path is to fill a reader,
 * call ReadInConfig, then compare Get, AllSettings or a decoded record with the expected values.
 * The small structs in the middle are decoding targets whose member names differ in case from the
 * keys used.
 */
#include "config/reader.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::config {
namespace {

namespace fs = std::filesystem;

// A temporary configuration folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "relay-config-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in
    // them. It also creates the folder.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // reader looks. An existing file of that name is overwritten.
  void write(const std::string& name, const std::string& text) const { std::ofstream(fs::path(path_) / name) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string>;

Reader::EnvLookup envOf(const Env& env) {
  // The map is captured by copy, so the lookup stays valid after a temporary argument is gone.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReaderTest, RankingOfSources) {
  // Each row sets "project" in some of the sources; the highest-ranking one must win.
  struct Row {
    const char* name;
    // nullopt leaves the source out altogether. That differs from the empty text, which the last
    // row uses for a variable that is present but empty.
    std::optional<std::string> flag, env, file, doc, def;
    std::string want;
  };
  const Row rows[] = {
      {"flag over all", "f", "e", "file", "d", "b", "f"},
      {"env over file", std::nullopt, "e", "file", "d", "b", "e"},
      {"file over document", std::nullopt, std::nullopt, "file", "d", "b", "file"},
      {"document over default", std::nullopt, std::nullopt, std::nullopt, "d", "b", "d"},
      {"default over flag default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "b", "b"},
      {"flag default last", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "flagdef"},
      {"empty env is absent", std::nullopt, "", "file", "d", "b", "file"},
  };
  for (const auto& r : rows) {
    TempDir dir;
    // ReadInConfig fails when it finds no file, so rows without a file value still write one
    // holding an unrelated key.
    dir.write("config.yaml", r.file ? "project: " + *r.file + "\n" : "other: 1\n");
    FlagSet flags("relay");
    flags.String("project", "flagdef", "项目id");
    std::vector<std::string> args;
    // Passing the value as an argument is what marks the flag as changed; without it the flag
    // offers just its default, the lowest rank.
    if (r.flag) args = {"--project", *r.flag};
    ASSERT_FALSE(flags.Parse(args));

    Reader reader;
    if (r.def) reader.SetDefault("project", *r.def);
    Env env;
    if (r.env) env["PROJECT"] = *r.env;
    // The fake lookup is installed even for rows without a variable, so a PROJECT in the real
    // environment cannot affect the result.
    reader.AutomaticEnv(envOf(env));
    reader.AddConfigPath(dir.path());
    ASSERT_FALSE(reader.BindFlags(&flags));
    ASSERT_FALSE(reader.ReadInConfig()) << r.name;
    if (r.doc) {
      // The capital P checks that document keys are lowered before they are merged.
      ASSERT_FALSE(reader.MergeDocument(Json{{"Project", *r.doc}}));
    }
    EXPECT_EQ(reader.Get("project"), Json(r.want)) << r.name;
    // Get first looks for members below the key, while AllSettings walks the list of known keys,
    // so both routes are checked.
    EXPECT_EQ(reader.AllSettings()["project"], Json(r.want)) << r.name;
  }
}

struct Grpc {
  std::string Host;
  int64_t Port = 0;
  std::chrono::nanoseconds WaitTime{};
  RELAY_FIELDS(Host, Port, WaitTime)
};
struct EtcdSection {
  std::vector<std::string> Endpoints;
  std::string Username;
  RELAY_FIELDS(Endpoints, Username)
};
struct Record {
  std::string Project;
  Grpc DataRelayGrpc;
  EtcdSection Etcd;
  RELAY_FIELDS(Project, DataRelayGrpc, Etcd)
};

// The sources spell the same section in different ways. Host comes from the file, the port from
// the document because the file has none, and the wait time from the environment over its default
// of 5s.
TEST(ReaderTest, KeysMatchWithoutCaseInEverySource) {
  TempDir dir;
  dir.write("config.yaml", "DataRelayGRPC:\n  HOST: filehost\n");
  Reader reader;
  reader.SetDefault("dataRelayGrpc.port", 9232);
  reader.SetDefault("dataRelayGrpc.waitTime", "5s");
  reader.AutomaticEnv(envOf({{"DATARELAYGRPC.WAITTIME", "7s"}}));
  reader.AddConfigPath(dir.path());
  ASSERT_FALSE(reader.ReadInConfig());
  ASSERT_FALSE(reader.MergeDocument(Json::parse(R"({"datarelaygrpc": {"Port": "1234"}, "ETCD": {"username": "u"}})")));
  EXPECT_EQ(reader.Get("DATARELAYGRPC.host"), Json("filehost"));
  // Get returns the document's text unchanged; the number 1234 appears only after decoding into
  // Port.
  EXPECT_EQ(reader.Get("dataRelayGrpc.port"), Json("1234"));
  Record rec;
  ASSERT_FALSE(reader.Unmarshal(rec));
  EXPECT_EQ(rec.DataRelayGrpc.Host, "filehost");
  EXPECT_EQ(rec.DataRelayGrpc.Port, 1234);
  EXPECT_EQ(rec.DataRelayGrpc.WaitTime, std::chrono::seconds(7));
  EXPECT_EQ(rec.Etcd.Username, "u");
  // Asking for the section collects its three leaves from three different sources, under
  // lower-case names.
  EXPECT_EQ(reader.Get("datarelaygrpc"), Json::parse(R"({"host": "filehost", "port": "1234", "waittime": "7s"})"));
}

TEST(ReaderTest, EnvironmentOnlyForKnownKeysAndListsFromCommas) {
  TempDir dir;
  dir.write("config.yaml", "project: p\n");
  Reader reader;
  reader.SetDefault("etcd.endpoints", Json::array({"etcd:2379"}));
  // etcd.endpoints is known through its default, so its variable counts. Nothing names service.id,
  // so that variable is never looked up.
  reader.AutomaticEnv(envOf({{"ETCD.ENDPOINTS", "127.0.0.1:2379,127.0.0.2:2379"}, {"SERVICE.ID", "ignored"}}));
  reader.AddConfigPath(dir.path());
  ASSERT_FALSE(reader.ReadInConfig());
  Record rec;
  ASSERT_FALSE(reader.Unmarshal(rec));
  // The reader holds a single text here; decoding it into a list splits it at the comma.
  EXPECT_EQ(rec.Etcd.Endpoints, (std::vector<std::string>{"127.0.0.1:2379", "127.0.0.2:2379"}));
  auto all = reader.AllSettings();
  EXPECT_FALSE(all.contains("service"));
}

TEST(ReaderTest, FileSearchOrderAndAlwaysYaml) {
  TempDir dir;
  // The json file wins over the yaml one and is read as YAML, so YAML syntax in it works.
  dir.write("config.json", "project: fromjson\nlist:\n  - a\n  - b\n");
  // Three candidates now exist: json comes before yaml in the extension list, and the bare name is
  // tried last.
  dir.write("config.yaml", "project: fromyaml\n");
  dir.write("config", "project: bare\n");
  Reader reader;
  reader.AddConfigPath(dir.path());
  ASSERT_FALSE(reader.ReadInConfig());
  EXPECT_EQ(reader.ConfigFileUsed(), (fs::path(dir.path()) / "config.json").string());
  EXPECT_EQ(reader.Get("project"), Json("fromjson"));
  EXPECT_EQ(reader.Get("list"), Json::array({"a", "b"}));

  fs::remove(fs::path(dir.path()) / "config.json");
  fs::remove(fs::path(dir.path()) / "config.yaml");
  // With both extensions gone the same reader finds the bare file, and the new tree replaces the
  // one read before.
  ASSERT_FALSE(reader.ReadInConfig());
  EXPECT_EQ(reader.Get("project"), Json("bare"));
}

TEST(ReaderTest, YamlScalarsKeepTheirKind) {
  // The quotes alone separate b from a and d from c. "10s" has characters left after its digits
  // and stays text, while 0x10 is read as the number 16.
  auto r = ParseYaml("a: 5\nb: \"5\"\nc: true\nd: 'true'\ne: 1.5\nf: ~\ng: 10s\nh: 0x10\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::parse(R"({"a": 5, "b": "5", "c": true, "d": "true", "e": 1.5, "f": null, "g": "10s", "h": 16})"));
  // A plain number for a duration counts as nanoseconds; a quoted one has no unit.
  Grpc g;
  EXPECT_FALSE(Decode(*ParseYaml("waitTime: 5\n"), g));
  EXPECT_EQ(g.WaitTime, std::chrono::nanoseconds(5));
  Error e = Decode(*ParseYaml("waitTime: \"5\"\n"), g);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "cannot decode key \"waitTime\" value \"5\" as duration: missing unit in duration \"5\"");
}

TEST(ReaderTest, FileErrors) {
  TempDir dir;
  // No name is set, so the search uses the built-in name "config".
  Reader reader;
  reader.AddConfigPath(dir.path());
  Error e = reader.ReadInConfig();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "config file \"config\" not found in [" + dir.path() + "]");

  // The list is never closed, so the YAML parser throws; the error must carry both the file path
  // and the "yaml: " prefix.
  dir.write("config.yml", "a: [1, 2\n");
  e = reader.ReadInConfig();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("while parsing config " + (fs::path(dir.path()) / "config.yml").string() + ": yaml: "),
            std::string::npos)
      << e.text();

  // Valid YAML, but a list at the top level, which has no keys to address.
  dir.write("config.yml", "- a\n- b\n");
  e = reader.ReadInConfig();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("does not hold a map"), std::string::npos) << e.text();
}

TEST(ReaderTest, DocumentsMergeMemberByMember) {
  Reader reader;
  ASSERT_FALSE(reader.MergeDocument(Json::parse(R"({"etcd": {"username": "a", "endpoints": ["x:1"]}})")));
  // The second document spells the section differently yet merges into it: username changes to "b"
  // and endpoints survives.
  ASSERT_FALSE(reader.MergeDocument(Json::parse(R"({"Etcd": {"Username": "b"}})")));
  EXPECT_EQ(reader.Get("etcd"), Json::parse(R"({"username": "b", "endpoints": ["x:1"]})"));
  Error e = reader.MergeDocument(Json::array({1}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "cannot merge a array as a map");
}

}  // namespace
}  // namespace relay::config
