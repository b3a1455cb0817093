// The mapping between C++ values and JSON that json::Marshal and json::Unmarshal use.
//
// Include "json/json.h" rather than this file. What is here: the record declaration macros,
// the customisation point `Codec<T>`, and the encoder and decoder templates.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace relay::json {

// An untyped JSON value. Decoding stores every number in it as a double; objects keep their
// keys sorted, so an encoded object lists them in order.
using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// A member's JSON name with its options, written like "tableId" or "tableId,omitempty".
// With omitempty the member is left out of the encoded object when it is false, zero, an empty
// text, an empty container, an absent optional or pointer, or a null Value.
struct FieldTag {
  std::string_view name;
  bool omitEmpty = false;

  consteval FieldTag(const char* tag) {
    std::string_view t(tag);
    const auto comma = t.find(',');
    name = t.substr(0, comma);
    if (comma == std::string_view::npos) return;
    std::string_view opts = t.substr(comma + 1);
    while (true) {
      const auto c = opts.find(',');
      if (opts.substr(0, c) == "omitempty") omitEmpty = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
  }
};

// Customisation point for a type that is neither a record nor a standard kind: specialise
//   template <> struct relay::json::Codec<T> {
//     static void encode(Encoder& e, const T& v);          // append JSON through e
//     static void decode(Decoder& d, Value& node, T& v);   // read node (may be moved from)
//   };
template <class T>
struct Codec;

// clang-format off
#define RELAY_JSON_PARENS_ ()
#define RELAY_JSON_EXPAND_(...) RELAY_JSON_EXPAND3_(RELAY_JSON_EXPAND3_(RELAY_JSON_EXPAND3_(RELAY_JSON_EXPAND3_(__VA_ARGS__))))
#define RELAY_JSON_EXPAND3_(...) RELAY_JSON_EXPAND2_(RELAY_JSON_EXPAND2_(RELAY_JSON_EXPAND2_(RELAY_JSON_EXPAND2_(__VA_ARGS__))))
#define RELAY_JSON_EXPAND2_(...) RELAY_JSON_EXPAND1_(RELAY_JSON_EXPAND1_(RELAY_JSON_EXPAND1_(RELAY_JSON_EXPAND1_(__VA_ARGS__))))
#define RELAY_JSON_EXPAND1_(...) __VA_ARGS__
#define RELAY_JSON_NAMED_EACH_(member, tag, ...) \
  relayJsonV_(::relay::json::FieldTag(tag), member); \
  __VA_OPT__(RELAY_JSON_NAMED_AGAIN_ RELAY_JSON_PARENS_ (__VA_ARGS__))
#define RELAY_JSON_NAMED_AGAIN_() RELAY_JSON_NAMED_EACH_
#define RELAY_JSON_PLAIN_EACH_(member, ...) \
  relayJsonV_(::relay::json::FieldTag(#member), member); \
  __VA_OPT__(RELAY_JSON_PLAIN_AGAIN_ RELAY_JSON_PARENS_ (__VA_ARGS__))
#define RELAY_JSON_PLAIN_AGAIN_() RELAY_JSON_PLAIN_EACH_
// clang-format on

// Declares a record's JSON form, inside the record's definition, with each member's JSON name
// equal to the member's name:
//   struct Token { std::string Token; int64_t Expire; RELAY_JSON(Token, Expire) };
#define RELAY_JSON(...)                                     \
  template <class RelayJsonV_>                              \
  void relayJsonVisit(RelayJsonV_&& relayJsonV_) {          \
    RELAY_JSON_EXPAND_(RELAY_JSON_PLAIN_EACH_(__VA_ARGS__)) \
  }                                                         \
  template <class RelayJsonV_>                              \
  void relayJsonVisit(RelayJsonV_&& relayJsonV_) const {    \
    RELAY_JSON_EXPAND_(RELAY_JSON_PLAIN_EACH_(__VA_ARGS__)) \
  }

// The same with a JSON name (and options) after each member:
//   RELAY_JSON_NAMED(TableID, "tableId", DataID, "tableDataId", Fields, "fields,omitempty")
#define RELAY_JSON_NAMED(...)                               \
  template <class RelayJsonV_>                              \
  void relayJsonVisit(RelayJsonV_&& relayJsonV_) {          \
    RELAY_JSON_EXPAND_(RELAY_JSON_NAMED_EACH_(__VA_ARGS__)) \
  }                                                         \
  template <class RelayJsonV_>                              \
  void relayJsonVisit(RelayJsonV_&& relayJsonV_) const {    \
    RELAY_JSON_EXPAND_(RELAY_JSON_NAMED_EACH_(__VA_ARGS__)) \
  }

namespace detail {

struct AnyVisitor {
  template <class M>
  void operator()(FieldTag, M&) const {}
};

template <class T>
concept Record = requires(T& t) {
  t.relayJsonVisit(AnyVisitor{});
};
template <class T>
concept Custom = requires {
  sizeof(Codec<T>);
};
template <class T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
concept MapLike = Range<T> && requires {
  typename T::mapped_type;
  typename T::key_type;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isOwningPointer : std::false_type {};
template <class T>
struct isOwningPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct isOwningPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

// "DataMessage" for relay::models::DataMessage: the record's name in error texts.
template <class T>
constexpr std::string_view shortTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ");
  if (start == std::string_view::npos) return "record";
  p.remove_prefix(start + 4);
  p = p.substr(0, p.find_first_of(";]"));
  const auto lt = p.find('<');
  const auto colons = p.substr(0, lt).rfind("::");
  if (colons != std::string_view::npos) p.remove_prefix(colons + 2);
  return p;
}

// A name for T in error texts, in the style "[]string", "map[string]float64", "int64".
template <class T>
std::string typeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return "any";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (Integer<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float" + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (isOptional<U>::value || isOwningPointer<U>::value) {
    return "*" + typeName<typename U::element_type>();
  } else if constexpr (MapLike<U>) {
    return "map[" + typeName<typename U::key_type>() + "]" + typeName<typename U::mapped_type>();
  } else if constexpr (Range<U>) {
    return "[]" + typeName<std::remove_cvref_t<decltype(*std::begin(std::declval<U&>()))>>();
  } else {
    return std::string(shortTypeName<U>());
  }
}

}  // namespace detail

// Appends JSON text. Stops at the first value that has no JSON form and keeps that error.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  void fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
  }

  std::string& out() { return out_; }
  void raw(std::string_view s) { out_.append(s); }
  void raw(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  // Shortest text that reads back to the same number of `bits` (32 or 64); integral values
  // have no fraction ("5", not "5.0"). NaN and infinities have no JSON form.
  void number(double v, int bits = 64);
  // A quoted JSON string; invalid UTF-8 becomes U+FFFD.
  void string(std::string_view s);
  void value(const Value& v);

  template <class T>
  void write(const T& v);

 private:
  void valueAt(const Value& v, int depth);

  std::string& out_;
  std::string err_;
};

// Reads a parsed document into typed destinations. Like the common JSON mapping: object keys
// match names exactly or else without regard to ASCII letter case, unknown keys are skipped, a
// null leaves scalars and records unchanged, and a value of the wrong kind is skipped while the
// rest is still decoded; the first such mismatch is the error.
class Decoder {
 public:
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  void fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
  }
  // Records "json: cannot unmarshal <what node is> into <where> of type <target>".
  void mismatch(const Value& node, const std::string& target);

  template <class T>
  void read(Value& node, T& dst);

  // Where in the destination the decoder is, for error texts.
  struct Path {
    const Path* parent;
    std::string_view name;
  };
  std::string_view record;  // the outermost record's name
  const Path* path = nullptr;

 private:
  std::string err_;
};

namespace detail {

// Stores every number below `v` as a double. Iterative: depth costs no stack.
void normaliseNumbers(Value& v);
// The member of `obj` named `name`: an exact match, or else one equal without regard to case.
Value* findKey(Object& obj, std::string_view name);
bool toInt64(const Value& v, int64_t& out);
bool toUint64(const Value& v, uint64_t& out);

template <class T>
bool isEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v.is_null();
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == U{};
  } else if constexpr (isOptional<U>::value || isOwningPointer<U>::value || std::is_pointer_v<U>) {
    return !v;
  } else if constexpr (StringLike<U>) {
    return std::string_view(v).empty();
  } else if constexpr (Range<U>) {
    return std::begin(v) == std::end(v);
  } else {
    return false;
  }
}

template <class K>
void appendKey(std::string& out, const K& k) {
  if constexpr (StringLike<K>) {
    out.append(std::string_view(k));
  } else {
    static_assert(Integer<K>, "JSON object keys must be texts or integers");
    out += std::to_string(k);
  }
}

}  // namespace detail

template <class T>
void Encoder::write(const T& v) {
  using U = std::remove_cvref_t<T>;
  using namespace detail;
  if (failed()) return;
  if constexpr (Custom<U>) {
    Codec<U>::encode(*this, v);
  } else if constexpr (std::is_same_v<U, Value>) {
    value(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    null();
  } else if constexpr (std::is_same_v<U, bool>) {
    boolean(v);
  } else if constexpr (Integer<U>) {
    if constexpr (std::is_signed_v<U>) {
      integer(v);
    } else {
      unsignedInteger(v);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    number(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      null();
    } else {
      string(v);
    }
  } else if constexpr (StringLike<U>) {
    string(std::string_view(v));
  } else if constexpr (std::is_enum_v<U>) {
    write(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (Record<U>) {
    raw('{');
    bool first = true;
    v.relayJsonVisit([&](FieldTag tag, const auto& member) {
      if (tag.omitEmpty && isEmpty(member)) return;
      if (!first) raw(',');
      first = false;
      string(tag.name);
      raw(':');
      write(member);
    });
    raw('}');
  } else if constexpr (isOptional<U>::value || isOwningPointer<U>::value || std::is_pointer_v<U>) {
    if (!v) {
      null();
    } else {
      write(*v);
    }
  } else if constexpr (MapLike<U>) {
    using K = typename U::key_type;
    raw('{');
    bool first = true;
    auto one = [&](std::string_view key, const auto& val) {
      if (!first) raw(',');
      first = false;
      string(key);
      raw(':');
      write(val);
    };
    constexpr bool sorted = StringLike<K> && (std::is_same_v<U, std::map<K, typename U::mapped_type>> ||
                                              std::is_same_v<U, std::map<K, typename U::mapped_type, std::less<>>>);
    if constexpr (sorted) {
      for (const auto& [k, val] : v) one(std::string_view(k), val);
    } else {
      std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, val] : v) {
        std::string key;
        appendKey(key, k);
        items.emplace_back(std::move(key), &val);
      }
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, val] : items) one(k, *val);
    }
    raw('}');
  } else if constexpr (Range<U>) {
    raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) raw(',');
      first = false;
      write(e);
    }
    raw(']');
  } else {
    static_assert(sizeof(U) == 0, "relay::json: this type has no JSON form; declare RELAY_JSON or a Codec");
  }
}

template <class T>
void Decoder::read(Value& node, T& dst) {
  using U = std::remove_cvref_t<T>;
  using namespace detail;
  if constexpr (Custom<U>) {
    Codec<U>::decode(*this, node, dst);
  } else if constexpr (std::is_same_v<U, Value>) {
    dst = std::move(node);
    normaliseNumbers(dst);
  } else if constexpr (std::is_same_v<U, bool>) {
    if (node.is_boolean()) {
      dst = node.get<bool>();
    } else if (!node.is_null()) {
      mismatch(node, typeName<U>());
    }
  } else if constexpr (Integer<U>) {
    if (node.is_null()) return;
    if (!node.is_number()) {
      mismatch(node, typeName<U>());
      return;
    }
    if constexpr (std::is_signed_v<U>) {
      int64_t n = 0;
      if (!toInt64(node, n) || n < std::numeric_limits<U>::min() || n > std::numeric_limits<U>::max()) {
        mismatch(node, typeName<U>());
        return;
      }
      dst = static_cast<U>(n);
    } else {
      uint64_t n = 0;
      if (!toUint64(node, n) || n > std::numeric_limits<U>::max()) {
        mismatch(node, typeName<U>());
        return;
      }
      dst = static_cast<U>(n);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    if (node.is_number()) {
      const double d = node.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<U>::max())) {
        mismatch(node, typeName<U>());
        return;
      }
      dst = static_cast<U>(d);
    } else if (!node.is_null()) {
      mismatch(node, typeName<U>());
    }
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (node.is_string()) {
      dst = std::move(node.get_ref<std::string&>());
    } else if (!node.is_null()) {
      mismatch(node, typeName<U>());
    }
  } else if constexpr (std::is_enum_v<U>) {
    // A failed read leaves n, and so dst, as it was.
    auto n = static_cast<std::underlying_type_t<U>>(dst);
    read(node, n);
    dst = static_cast<U>(n);
  } else if constexpr (Record<U>) {
    if (node.is_null()) return;
    if (!node.is_object()) {
      mismatch(node, typeName<U>());
      return;
    }
    if (record.empty()) record = shortTypeName<U>();
    Object& obj = node.get_ref<Object&>();
    const Path* outer = path;
    dst.relayJsonVisit([&](FieldTag tag, auto& member) {
      Value* v = findKey(obj, tag.name);
      if (v == nullptr) return;
      const Path here{outer, tag.name};
      path = &here;
      read(*v, member);
      path = outer;
    });
  } else if constexpr (isOptional<U>::value || isOwningPointer<U>::value) {
    if (node.is_null()) {
      dst.reset();
      return;
    }
    if (!dst) {
      if constexpr (isOptional<U>::value) {
        dst.emplace();
      } else if constexpr (std::is_same_v<U, std::shared_ptr<typename U::element_type>>) {
        dst = std::make_shared<typename U::element_type>();
      } else {
        dst.reset(new typename U::element_type());
      }
    }
    read(node, *dst);
  } else if constexpr (MapLike<U>) {
    using K = typename U::key_type;
    using V = typename U::mapped_type;
    if (node.is_null()) {
      dst.clear();
      return;
    }
    if (!node.is_object()) {
      mismatch(node, typeName<U>());
      return;
    }
    for (auto& [key, val] : node.get_ref<Object&>()) {
      if constexpr (std::is_same_v<K, std::string>) {
        if constexpr (std::is_same_v<V, Value>) {
          normaliseNumbers(val);
          dst.insert_or_assign(key, std::move(val));
        } else {
          V item{};
          read(val, item);
          dst.insert_or_assign(key, std::move(item));
        }
      } else {
        static_assert(Integer<K>, "JSON object keys decode into texts or integers");
        K k{};
        const char* end = key.data() + key.size();
        const auto [ptr, ec] = std::from_chars(key.data(), end, k);
        if (ec != std::errc{} || ptr != end) {
          fail("json: cannot unmarshal number " + key + " into value of type " + typeName<K>());
          continue;
        }
        V item{};
        read(val, item);
        dst.insert_or_assign(k, std::move(item));
      }
    }
  } else if constexpr (isVector<U>::value) {
    if (node.is_null()) {
      dst.clear();
      return;
    }
    if (!node.is_array()) {
      mismatch(node, typeName<U>());
      return;
    }
    auto& arr = node.get_ref<Array&>();
    dst.clear();
    dst.reserve(arr.size());
    for (auto& e : arr) {
      dst.emplace_back();
      read(e, dst.back());
    }
  } else {
    static_assert(sizeof(U) == 0, "relay::json: this type cannot be decoded; declare RELAY_JSON or a Codec");
  }
}

}  // namespace relay::json
