/*
 * Keeps settings from several sources apart and ranks them when a value is asked for. The file,
 * the merged documents and the defaults are trees whose keys are lowered on the way in, so lookups
 * can compare plain lower-case text. For reading, allKeysLocked collects the known leaf names,
 * leafLocked picks the winning source for one key, and getLocked and AllSettings build nested
 * results from those leaves. Methods ending in Locked need mu_ held by the caller and must not
 * take it again, because std::mutex is not recursive.
 */
#include "config/reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "base/format.h"

namespace relay::config {

const std::vector<std::string> kFileExtensions = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                  "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

namespace {

// The result has at least one part, which setPath relies on when it takes the last one. Empty
// parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A copy of `v` with every object key in lower case; keys that collide are merged.
Json lowerKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(lowerKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Json child = lowerKeys(it.value());
    std::string k = Lower(it.key());
    auto found = out.find(k);
    // {"A": {"x": 1}, "a": {"y": 2}} becomes {"a": {"x": 1, "y": 2}}. If either side is not an
    // object, the member visited later replaces the earlier one.
    if (found != out.end() && found->is_object() && child.is_object()) {
      MergeInto(*found, child);
    } else {
      out[k] = std::move(child);
    }
  }
  return out;
}

// The pointer leads into root, so it holds only while root is unchanged. A member that exists with
// a null value gives a pointer to that null, not nullptr.
const Json* lookupPath(const Json& root, const std::vector<std::string>& parts) {
  const Json* cur = &root;
  for (const auto& p : parts) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Whatever stands in the way of the path is replaced by an object: setting a.b to 2 in {"a": 1}
// gives {"a": {"b": 2}}. A null root becomes an object too, which getLocked uses.
void setPath(Json& root, const std::vector<std::string>& parts, Json value) {
  Json* cur = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!cur->is_object()) *cur = Json::object();
    cur = &(*cur)[parts[i]];
  }
  if (!cur->is_object()) *cur = Json::object();
  (*cur)[parts.back()] = std::move(value);
}

// Leaves: non-objects and empty objects.
void flatten(const Json& v, const std::string& prefix, std::set<std::string>& out) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      flatten(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    }
    return;
  }
  // An empty root has no name to record, so an empty layer adds no key.
  if (!prefix.empty()) out.insert(prefix);
}

bool plainIsNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Gives nullopt for text that is not a number or an integer that does not fit; fromYaml then keeps
// the scalar as a string.
std::optional<Json> plainNumber(const std::string& s) {
  std::string_view v = s;
  if (v.empty()) return std::nullopt;
  std::string_view body = v;
  bool neg = false;
  if (body[0] == '-' || body[0] == '+') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto all = [&](std::string_view d, auto pred) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  auto isDigit = [](unsigned char c) { return std::isdigit(c) != 0; };
  if (all(body, isDigit)) {
    errno = 0;
    if (neg) {
      long long n = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return Json(static_cast<int64_t>(n));
    } else {
      // body is the tail of s and shares its terminating zero, so its data can go to strtoull. Up
      // to 9223372036854775807 the result is signed, above that unsigned, and past
      // 18446744073709551615 errno is set and the scalar stays text.
      unsigned long long n = std::strtoull(body.data(), nullptr, 10);
      if (errno == 0) {
        if (n <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
          return Json(static_cast<int64_t>(n));
        }
        return Json(static_cast<uint64_t>(n));
      }
    }
    return std::nullopt;
  }
  // "0x10" gives 16 and "-0o17" gives -15. The size check asks for something after the prefix, and
  // the end check turns down "0x1g".
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    int base = body[1] == 'x' ? 16 : 8;
    std::string digits(body.substr(2));
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(digits.c_str(), &end, base);
    if (errno == 0 && end == digits.c_str() + digits.size()) return Json(static_cast<int64_t>(neg ? -n : n));
    return std::nullopt;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Json(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Floats: digits with at most one dot and an optional exponent.
  std::size_t i = 0;
  // Records that a digit was seen on either side of the dot: ".5" and "5." pass, a lone "." does
  // not.
  bool digits = false;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (!(i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))) return std::nullopt;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
  }
  // Leftover characters mean text: "10s" stops at the s and "1.2.3" at the second dot.
  if (i != body.size()) return std::nullopt;
  return Json(std::strtod(s.c_str(), nullptr));
}

Json fromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // A key that is itself a map or list cannot become a string; the conversion throws and
      // ParseYaml turns that into its error.
      for (const auto& kv : n) out[kv.first.as<std::string>()] = fromYaml(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(fromYaml(e));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // "!" marks a quoted (non-plain) scalar: always a text.
      if (n.Tag() == "!") return Json(s);
      if (plainIsNull(s)) return Json(nullptr);
      if (s == "true" || s == "True" || s == "TRUE") return Json(true);
      if (s == "false" || s == "False" || s == "FALSE") return Json(false);
      // Words such as yes and off match none of these tests and stay text.
      if (auto num = plainNumber(s)) return *num;
      return Json(s);
    }
    default: return Json(nullptr);
  }
}

}  // namespace

Result<Json> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return fromYaml(root);
  } catch (const YAML::Exception& e) {
    return Fail(errs::New(Format("yaml: %s", e.what())));
  }
}

void MergeInto(Json& dst, const Json& src) {
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    std::string spelled;
    // The lookup hands back the spelling dst already uses, so merging {"port": 2} into {"Port": 1}
    // gives {"Port": 2} rather than two members.
    if (FindMember(dst, it.key(), &spelled) != nullptr) {
      Json& target = dst[spelled];
      if (target.is_object() && it.value().is_object()) {
        MergeInto(target, it.value());
      } else {
        // Lists are replaced as a whole, not joined.
        target = it.value();
      }
    } else {
      dst[it.key()] = it.value();
    }
  }
}

Reader::Reader(std::string name) : name_(std::move(name)) {}

void Reader::SetDefault(std::string_view key, Json value) {
  std::lock_guard lock(mu_);
  // The value takes the place of the whole subtree at key: a default for "a" drops an earlier one
  // for "a.b", while the reverse order keeps both.
  setPath(defaults_, splitKey(Lower(key)), lowerKeys(value));
}

void Reader::AutomaticEnv(EnvLookup lookup) {
  std::lock_guard lock(mu_);
  env_ = true;
  if (lookup) {
    envLookup_ = std::move(lookup);
  } else {
    envLookup_ = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

void Reader::SetConfigName(std::string name) {
  std::lock_guard lock(mu_);
  configName_ = std::move(name);
}

void Reader::AddConfigPath(std::string dir) {
  std::lock_guard lock(mu_);
  if (std::find(configPaths_.begin(), configPaths_.end(), dir) == configPaths_.end()) {
    configPaths_.push_back(std::move(dir));
  }
}

Error Reader::ReadInConfig() {
  std::string name, found;
  std::vector<std::string> paths;
  {
    // The search settings are copied so that the file work below runs without the lock.
    std::lock_guard lock(mu_);
    name = configName_;
    paths = configPaths_;
  }
  namespace fs = std::filesystem;
  for (const auto& dir : paths) {
    std::vector<fs::path> candidates;
    candidates.reserve(std::size(kFileExtensions) + 1);
    for (const auto& ext : kFileExtensions) candidates.push_back(fs::path(dir) / (name + '.').append(ext));
    candidates.push_back(fs::path(dir) / name);
    for (const auto& c : candidates) {
      std::error_code ec;
      // With the error_code form a path that cannot be examined counts as no match instead of
      // throwing.
      if (fs::is_regular_file(c, ec)) {
        found = c.string();
        break;
      }
    }
    // Folders rank above extensions: any match in an earlier folder beats a better extension in a
    // later one.
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return errs::New(Format("config file \"%s\" not found in %v", name, paths));
  }
  std::ifstream in(found, std::ios::binary);
  if (!in) return errs::New(Format("open %s: cannot read the file", found));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return errs::New(Format("read %s: cannot read the file", found));
  auto parsed = ParseYaml(buf.str());
  if (!parsed) return errs::Errorf("while parsing config %s: %w", found, parsed.error());
  // An empty file parses to null and counts as an empty map; a list or a single scalar is refused
  // below.
  Json tree = parsed->is_null() ? Json::object() : lowerKeys(*parsed);
  if (!tree.is_object()) return errs::New(Format("while parsing config %s: the file does not hold a map", found));
  // The layer is swapped after everything has succeeded, so a failed read leaves the earlier tree
  // and path in place.
  std::lock_guard lock(mu_);
  file_ = std::move(tree);
  configFile_ = found;
  return {};
}

std::string Reader::ConfigFileUsed() const {
  std::lock_guard lock(mu_);
  return configFile_;
}

Error Reader::BindFlags(const FlagSet* flags) {
  if (flags == nullptr) return errs::New("no flag set to bind");
  std::lock_guard lock(mu_);
  // Just the pointer is kept, so values parsed into the set later show up in lookups. A second
  // call replaces the first set.
  flags_ = flags;
  return {};
}

Error Reader::MergeDocument(const Json& doc) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return errs::New(Format("cannot merge a %s as a map", doc.type_name()));
  Json lowered = lowerKeys(doc);
  std::lock_guard lock(mu_);
  MergeInto(documents_, lowered);
  return {};
}

// The key must already be lower case. Gives nullopt when no source has it.
std::optional<Json> Reader::leafLocked(const std::string& key) const {
  const FlagSet::Flag* flag = nullptr;
  if (flags_ != nullptr) {
    for (const auto& [name, f] : flags_->flags()) {
      // Flags keep their own spelling, so "instanceId" has to be lowered to meet the key
      // "instanceid".
      if (Lower(name) == key) flag = &f;
    }
  }
  if (flag != nullptr && flag->changed) return Json(flag->value);
  if (env_ && envLookup_) {
    // The value stays text even where the default is a number; decoding converts it. The lookup
    // runs with mu_ held, so it must not call back into this reader.
    if (auto v = envLookup_(upper(key)); v && !v->empty()) return Json(*v);
  }
  const auto parts = splitKey(key);
  // The order of this list is the ranking. A null stored in a layer counts as found and hides the
  // layers after it.
  for (const Json* layer : {&file_, &documents_, &defaults_}) {
    if (const Json* v = lookupPath(*layer, parts)) return *v;
  }
  // An unset flag ranks below the built-in defaults, hence the second look at it here.
  if (flag != nullptr) return Json(flag->defaultValue);
  return std::nullopt;
}

std::vector<std::string> Reader::allKeysLocked() const {
  std::set<std::string> keys;
  flatten(defaults_, "", keys);
  flatten(documents_, "", keys);
  flatten(file_, "", keys);
  if (flags_ != nullptr) {
    for (const auto& [name, f] : flags_->flags()) keys.insert(Lower(name));
  }
  return {keys.begin(), keys.end()};
}

Json Reader::getLocked(const std::string& key) const {
  // A section: assemble it from its leaves so that every source takes part.
  const std::string prefix = key + ".";
  Json section;
  for (const auto& k : allKeysLocked()) {
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto v = leafLocked(k)) setPath(section, splitKey(k.substr(prefix.size())), std::move(*v));
  }
  // Still null means that no known key lies below this one, so it is tried as a leaf.
  if (!section.is_null()) return section;
  if (auto v = leafLocked(key)) {
    if (v->is_object()) return lowerKeys(*v);
    return *v;
  }
  return nullptr;
}

Json Reader::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  return getLocked(Lower(key));
}

// A key whose winning value is null counts as not set.
bool Reader::IsSet(std::string_view key) const { return !Get(key).is_null(); }

std::vector<std::string> Reader::AllKeys() const {
  std::lock_guard lock(mu_);
  return allKeysLocked();
}

Json Reader::AllSettings() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& k : allKeysLocked()) {
    // Keys arrive sorted, so "a" is written before "a.b". If one source has a plain value for "a"
    // and another has members below it, the members replace the value.
    if (auto v = leafLocked(k)) setPath(out, splitKey(k), std::move(*v));
  }
  return out;
}

Reader& Global() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive together.
  static Reader reader("config");
  return reader;
}

}  // namespace relay::config
