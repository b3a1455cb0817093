/*
 * Turns the values stored under etcd keys into one JSON document. LoadDocument opens a Source on a
 * prefix, Load fetches the pairs, and BuildDocument passes each to DecodeKey, where KeyFormat
 * selects the decoder, then merges the maps in the given order. References are resolved last, on
 * the merged tree, so a value from one key can point at a member from another. The first failure
 * ends the load with an error and no partial document.
 */
#include "etcd/document.h"

#include <cctype>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "base/format.h"
#include "config/reader.h"

namespace relay::etcd {

using config::Json;

// Scans backwards, so the first dot met is the last in the key. A key ending in a dot gives an
// empty format, just like one without extension.
std::string KeyFormat(std::string_view key) {
  for (std::size_t i = key.size(); i > 0; --i) {
    char c = key[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(key.substr(i));
  }
  return {};
}

namespace {

// Hands a decoder's error through unchanged. Null counts as an empty map, so such a key adds
// nothing to the merge; lists and scalars fail, because merging works on members.
Result<Json> requireMap(Result<Json> r, const std::string& key, std::string_view format) {
  if (!r) return r;
  if (r->is_null()) return Json::object();
  if (!r->is_object()) return Fail(errs::New(Format("%s value of key %s is not a map", format, key)));
  return r;
}

Result<Json> decodeJson(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(errs::New(e.what()));
  }
}

// An element with attributes or child elements becomes a map and its own text is dropped; one with
// neither becomes its text. Names and texts are copied, so the result outlives the libxml tree.
Json xmlElement(xmlNode* node) {
  Json members = Json::object();
  std::string text;
  bool hasChildren = false;
  for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    members[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    hasChildren = true;
  }
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      hasChildren = true;
      std::string name = reinterpret_cast<const char*>(c->name);
      Json value = xmlElement(c);
      auto it = members.find(name);
      // Attributes are already in the map, so a child named like one joins it in a list. For e
      // holding "a", then "b", the text "a" first becomes ["a"] and then "b" is appended.
      if (it == members.end()) {
        members[name] = std::move(value);
      } else {
        // Repeated elements of one name become a list.
        if (!it->is_array()) *it = Json::array({*it});
        it->push_back(std::move(value));
      }
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      text += reinterpret_cast<const char*>(c->content);
    }
  }
  if (hasChildren) return members;
  return Json(text);
}

// The root element's children and attributes become the map's members.
Result<Json> decodeXml(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "etcd.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    const xmlError* err = xmlGetLastError();
    std::string why = err && err->message ? err->message : "malformed XML";
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    xmlResetLastError();
    return Fail(errs::New(Format("xml: %s", why)));
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  Json out = root ? xmlElement(root) : Json::object();
  xmlFreeDoc(doc);
  // A root holding nothing but text comes back as a string; it is replaced by an empty map, so its
  // text is dropped.
  if (!out.is_object()) out = Json::object();
  return out;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must be present and hexadecimal, otherwise the percent sign is kept: "p%201"
      // gives "p 1", while "5%" stays "5%".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=x+y&a=2": each name a member, repeated names a list of their values.
Json decodeForm(const std::string& text) {
  Json out = Json::object();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view pair(text.data() + start, (amp == std::string::npos ? text.size() : amp) - start);
    if (!pair.empty()) {
      // The split comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
      // value. Without "=", the value is empty.
      std::size_t eq = pair.find('=');
      std::string name = urlDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
      auto it = out.find(name);
      if (it == out.end()) {
        out[name] = value;
      } else {
        if (!it->is_array()) *it = Json::array({*it});
        it->push_back(value);
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

const Json* lookup(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    cur = config::FindMember(*cur, part);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Works in one pass, with i at the first character not yet copied. Inserted text is not scanned
// again, so a reference arriving inside a value stays literal and circular references cannot loop.
// An unclosed "${" is copied unchanged.
std::string expand(const std::string& s, const Json& doc) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t open = s.find("${", i);
    if (open == std::string::npos) break;
    std::size_t close = s.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(s, i, open - i);
    std::string_view name = trim(std::string_view(s).substr(open + 2, close - open - 2));
    // Splits at the first colon, so a fallback may contain more of them. The path loses blanks on
    // both sides, but the fallback keeps those after the colon: "${ x : zz }" falls back to " zz".
    std::size_t colon = name.find(':');
    std::string_view path = trim(name.substr(0, colon));
    const Json* v = lookup(doc, path);
    if (v != nullptr && !v->is_null()) {
      out += config::ScalarText(*v);
    } else if (colon != std::string_view::npos) {
      out.append(name.substr(colon + 1));
    }
    i = close + 1;
  }
  out.append(s, i, std::string::npos);
  return out;
}

// Builds a new tree while doc stays unresolved, so the result does not depend on the visiting
// order. Member names are not expanded, and non-text scalars pass through.
Json resolve(const Json& v, const Json& doc) {
  if (v.is_string()) return expand(v.get<std::string>(), doc);
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = resolve(it.value(), doc);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(resolve(e, doc));
    return out;
  }
  return v;
}

}  // namespace

Result<Json> DecodeKey(const KeyValue& kv) {
  const std::string format = KeyFormat(kv.Key);
  if (format.empty()) {
    Json out = Json::object();
    Json* cur = &out;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = kv.Key.find('.', start);
      std::string part = kv.Key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        (*cur)[part] = kv.Value;
        break;
      }
      // A new member starts as null and turns into an object when the next round indexes it:
      // "/c/a.b/dev" becomes "/c/a" holding "b/dev".
      cur = &(*cur)[part];
      start = dot + 1;
    }
    return out;
  }
  if (format == "json") return requireMap(decodeJson(kv.Value), kv.Key, format);
  if (format == "yaml") return requireMap(config::ParseYaml(kv.Value), kv.Key, format);
  if (format == "xml") return requireMap(decodeXml(kv.Value), kv.Key, format);
  if (format == "x-www-form-urlencoded") return decodeForm(kv.Value);
  if (format == "proto") {
    return Fail(errs::New(Format("key %s: a proto value carries no schema to decode into a map", kv.Key)));
  }
  return Fail(errs::New(Format("unsupported key: %s format: %s", kv.Key, format)));
}

Result<Json> BuildDocument(const std::vector<KeyValue>& kvs) {
  Json merged = Json::object();
  for (const auto& kv : kvs) {
    auto next = DecodeKey(kv);
    if (!next) return Fail(next.error());
    config::MergeInto(merged, *next);
  }
  return ResolveReferences(merged);
}

Json ResolveReferences(const Json& doc) { return resolve(doc, doc); }

Source::Source(std::shared_ptr<Client> client, std::string path, bool prefix)
    : client_(std::move(client)), path_(std::move(path)), prefix_(prefix) {}

Source::~Source() { Close(); }

Result<std::unique_ptr<Source>> Source::New(std::shared_ptr<Client> client, std::string path, bool prefix) {
  if (path.empty()) return Fail(errs::New("path invalid"));
  if (!client) return Fail(errs::New("etcd client is nil"));
  return std::unique_ptr<Source>(new Source(std::move(client), std::move(path), prefix));
}

Result<std::vector<KeyValue>> Source::Load(const Context& ctx) {
  auto r = client_->Range(ctx, path_, prefix_);
  if (!r) return Fail(r.error());
  return std::move(r->Kvs);
}

Error Source::Watch(const Context& ctx, WatchHandler handler) {
  auto w = client_->Watch(ctx, path_, prefix_, 0, std::move(handler));
  if (!w) return w.error();
  watchers_.push_back(std::move(*w));
  return {};
}

// Emptying the list leaves a second call, such as the destructor's, nothing to close. client_ is
// kept, so Load still works afterwards.
Error Source::Close() {
  for (auto& w : watchers_) w->Close();
  watchers_.clear();
  return {};
}

// Matches by plain prefix: "/c/dev.json" also takes in "/c/dev.json.bak", whose format fails the
// whole load. The Source ends on return, while the caller keeps its client.
Result<Json> LoadDocument(const Context& ctx, const std::shared_ptr<Client>& client, const std::string& key) {
  auto source = Source::New(client, key, true);
  if (!source) return Fail(source.error());
  auto kvs = (*source)->Load(ctx);
  if (!kvs) return Fail(kvs.error());
  return BuildDocument(*kvs);
}

}  // namespace relay::etcd
