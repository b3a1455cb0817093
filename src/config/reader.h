// The layered configuration reader.
//
// Settings are addressed by dotted keys ("dataRelayGrpc.health.retry") matched without regard to
// letter case. A key's value comes from the highest-ranking source that has it:
//
//   1. a command-line flag given on the command line (flags bound with BindFlags)
//   2. an environment variable named by the key in upper case, dots kept (DATARELAYGRPC.PORT);
//      only with AutomaticEnv, and a variable set to the empty text counts as absent
//   3. the configuration file (ReadInConfig)
//   4. merged documents (MergeDocument; the etcd configuration document)
//   5. built-in defaults (SetDefault)
//   6. the default value of a bound flag
//
// Unmarshal decodes every known key (one that a flag, the file, a document or a default names;
// environment variables only override known keys) leniently into a record (config/decode.h).
//
// All operations are safe from any thread; the reader is meant to be filled during start-up.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/decode.h"
#include "config/flags.h"

namespace relay::config {

// The extensions tried, in order, when searching for the configuration file; after them the
// bare name. Whatever the extension, the file is parsed as YAML.
extern const std::vector<std::string> kFileExtensions;

// Parses YAML text into a tree. Plain scalars keep their YAML kind (integer, float, boolean,
// null); quoted scalars are texts. Map keys are kept as written.
Result<Json> ParseYaml(std::string_view text);

// Deep-merges `src` into `dst`: objects member by member with member names matched without
// regard to letter case (the name already in `dst` is kept), everything else replaced by `src`.
void MergeInto(Json& dst, const Json& src);

class Reader {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit Reader(std::string name = "config");
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The reader's name, put in front of some of the errors that callers build.
  const std::string& Name() const { return name_; }

  // Registers a built-in default; a record or object value registers each of its members.
  void SetDefault(std::string_view key, Json value);

  // Switches on environment variables. `lookup` replaces the process environment (tests).
  void AutomaticEnv(EnvLookup lookup = {});

  // The file's base name ("config") and the folders searched for it, in the order added.
  void SetConfigName(std::string name);
  void AddConfigPath(std::string dir);
  // Searches and reads the configuration file, replacing what an earlier read gave.
  Error ReadInConfig();
  // The path of the file read, empty before a successful ReadInConfig.
  std::string ConfigFileUsed() const;

  // Makes every flag of `flags` a key of its own name. The set must outlive the reader's use.
  Error BindFlags(const FlagSet* flags);

  // Merges a generic map into the document layer; its members win over earlier documents.
  Error MergeDocument(const Json& doc);

  // The value of `key`: a leaf's value from the highest-ranking source, or for a key that names
  // a section, the section assembled from all its known leaves. Null when unknown.
  Json Get(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  // Every known leaf key, lower case, sorted.
  std::vector<std::string> AllKeys() const;
  // Every known key with its ranked value, as one nested tree (keys in lower case).
  Json AllSettings() const;

  template <class T>
  Error Unmarshal(T& out) const {
    return Decode(AllSettings(), out);
  }
  template <class T>
  Error UnmarshalKey(std::string_view key, T& out) const {
    return Decode(Get(key), out, Lower(key));
  }

 private:
  std::vector<std::string> allKeysLocked() const;
  std::optional<Json> leafLocked(const std::string& key) const;
  Json getLocked(const std::string& key) const;

  const std::string name_;
  mutable std::mutex mu_;
  Json defaults_ = Json::object();
  Json file_ = Json::object();
  Json documents_ = Json::object();
  const FlagSet* flags_ = nullptr;
  bool env_ = false;
  EnvLookup envLookup_;
  std::string configName_ = "config";
  std::vector<std::string> configPaths_;
  std::string configFile_;
};

// The process-wide reader that start-up fills and the platform API client reads and extends.
Reader& Global();

}  // namespace relay::config
