// Lenient decoding of a generic settings tree into typed records.
//
// The tree is a JSON value (objects, arrays, texts, numbers, booleans, null). A record takes part
// when it lists its members with RELAY_FIELDS: each member is looked up by its name, without
// regard to letter case ("InstanceID" reads the key "instanceId"). Members whose key is absent
// (or null) keep the value they had, so decoding into a record with defaults only overwrites what
// the tree holds.
//
// Conversions, beyond the exact kinds:
//   text     <- number, boolean
//   boolean  <- text ("1", "t", "true", "0", "f", "false" in any case; empty is false), number
//   integer  <- text (decimal, 0x hex, 0o/0 octal, 0b binary; empty is 0), boolean, whole float
//   float    <- text, boolean
//   duration <- duration text ("5s", "1m30s", "300ms", "1.5h"; "0" alone); a number counts as
//               nanoseconds; a text without unit is an error
//   list     <- comma-separated text (items trimmed; empty text is an empty list), a single value
//   map      <- object
//   optional <- null leaves it empty, anything else decodes the inner type
// Every error names the key (dotted, as spelled in the tree) and the value that failed.
//
// Records are written through the const references RELAY_FIELDS returns; the target record
// must therefore not be a const object.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace relay::config {

using Json = nlohmann::json;

// Parses a duration text: a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "300ms" or "-1.5h2m".
// "0" needs no unit. The error text names the input.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// A duration as the shortest text that ParseDuration reads back exactly: a whole number of the
// largest unit among h, m, s, ms, us and ns that divides it ("15s", "1500ms", "2h", "-3m"), or
// "0".
std::string FormatDuration(std::chrono::nanoseconds d);
// The plain text form of a scalar: texts as they are, integers in decimal, floats in their
// shortest form, booleans as "true"/"false", null as "". Objects and arrays print as JSON.
std::string ScalarText(const Json& v);
// Case-insensitive member lookup; null when absent. `spelled` receives the key as the tree has it.
const Json* FindMember(const Json& obj, std::string_view name, std::string* spelled = nullptr);
std::string Lower(std::string_view s);

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class V, class C, class A>
struct isMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct isMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct isOpt : std::false_type {};
template <class T>
struct isOpt<std::optional<T>> : std::true_type {};

Error decodeError(std::string_view key, const Json& v, std::string_view want, std::string_view why = {});
std::string child(std::string_view key, std::string_view name);
Result<std::string> toText(const Json& v);
Result<bool> toBool(const Json& v);
Result<int64_t> toSigned(const Json& v);
Result<uint64_t> toUnsigned(const Json& v);
Result<double> toDouble(const Json& v);
// A comma-separated text as a list, a single scalar as a one-element list, arrays as they are.
Json toList(const Json& v);

}  // namespace detail

// Decodes `in` into `out`; `key` is the dotted key of `in`, used in error texts.
template <class T>
Error Decode(const Json& in, T& out, std::string_view key = {}) {
  using namespace detail;
  using U = std::remove_cvref_t<T>;
  if constexpr (isOpt<U>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type inner{};
    if (out) inner = *out;
    if (Error e = Decode(in, inner, key)) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<U, std::string>) {
    auto r = toText(in);
    if (!r) return decodeError(key, in, "text");
    out = std::move(*r);
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    auto r = toBool(in);
    if (!r) return decodeError(key, in, "boolean");
    out = *r;
    return {};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    auto r = toSigned(in);
    if (!r) return decodeError(key, in, "integer", r.error().text());
    if (*r < std::numeric_limits<U>::min() || *r > std::numeric_limits<U>::max()) {
      return decodeError(key, in, "integer", "out of range");
    }
    out = static_cast<U>(*r);
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    auto r = toUnsigned(in);
    if (!r) return decodeError(key, in, "unsigned integer", r.error().text());
    if (*r > std::numeric_limits<U>::max()) return decodeError(key, in, "unsigned integer", "out of range");
    out = static_cast<U>(*r);
    return {};
  } else if constexpr (std::is_floating_point_v<U>) {
    auto r = toDouble(in);
    if (!r) return decodeError(key, in, "number");
    out = static_cast<U>(*r);
    return {};
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    if (in.is_string()) {
      auto r = ParseDuration(in.get<std::string>());
      if (!r) return decodeError(key, in, "duration", r.error().text());
      out = *r;
      return {};
    }
    if (in.is_number_integer()) {
      out = std::chrono::nanoseconds(in.get<int64_t>());
      return {};
    }
    if (in.is_number_float()) {
      out = std::chrono::nanoseconds(static_cast<int64_t>(in.get<double>()));
      return {};
    }
    return decodeError(key, in, "duration");
  } else if constexpr (isVector<U>::value) {
    if (in.is_null()) return {};
    Json list = toList(in);
    if (!list.is_array()) return decodeError(key, in, "list");
    U result;
    result.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      typename U::value_type item{};
      if (Error e = Decode(list[i], item, Format("%s[%d]", key, i))) return e;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (isMap<U>::value) {
    if (in.is_null()) return {};
    if (!in.is_object()) return decodeError(key, in, "map");
    U result;
    for (auto it = in.begin(); it != in.end(); ++it) {
      typename U::mapped_type item{};
      if (Error e = Decode(it.value(), item, child(key, it.key()))) return e;
      result.emplace(it.key(), std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (fmtdetail::Record<U>) {
    if (in.is_null()) return {};
    if (!in.is_object()) return decodeError(key, in, "record");
    auto fields = out.relayFields();
    Error err;
    std::size_t i = 0;
    auto one = [&](const auto& member) {
      std::string_view name = fields.names[i++];
      if (err) return;
      std::string spelled;
      const Json* v = FindMember(in, name, &spelled);
      if (v == nullptr) return;
      using M = std::remove_cvref_t<decltype(member)>;
      // The object itself is not const (see the header comment), only the view of it.
      err = Decode(*v, const_cast<M&>(member), child(key, spelled));
    };
    std::apply([&](const auto&... m) { (one(m), ...); }, fields.values);
    return err;
  } else {
    static_assert(sizeof(U) == 0, "relay::config::Decode: unsupported member type");
  }
}

// The tree of `v`: the inverse of Decode for the kinds it reads. Records become objects keyed by
// their members' names, durations duration texts (FormatDuration), lists arrays, maps objects,
// an empty optional null. Decoding the tree into a record of the same type gives `v` back. Serves
// to register a record's members, with their values, as defaults (Reader::SetDefault).
template <class T>
Json Encode(const T& v) {
  using namespace detail;
  using U = std::remove_cvref_t<T>;
  if constexpr (isOpt<U>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_arithmetic_v<U>) {
    return Json(v);
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    return Json(FormatDuration(v));
  } else if constexpr (isVector<U>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Encode(item));
    return out;
  } else if constexpr (isMap<U>::value) {
    Json out = Json::object();
    for (const auto& [name, item] : v) out[name] = Encode(item);
    return out;
  } else if constexpr (fmtdetail::Record<U>) {
    Json out = Json::object();
    auto fields = v.relayFields();
    std::size_t i = 0;
    auto one = [&](const auto& member) { out[std::string(fields.names[i++])] = Encode(member); };
    std::apply([&](const auto&... m) { (one(m), ...); }, fields.values);
    return out;
  } else {
    static_assert(sizeof(U) == 0, "relay::config::Encode: unsupported member type");
  }
}

}  // namespace relay::config
