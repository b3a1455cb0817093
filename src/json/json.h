// The system's one JSON entry point: encode, decode, and copy through JSON.
//
// Every JSON conversion goes through `Marshal` and `Unmarshal`. Both are templates over the value
// and call a replaceable slot (`SetMarshal`, `SetUnmarshal`) with a type-erased view of it; the
// slots hold the standard encoder and decoder unless start-up replaces them. Replace them only
// before other threads run; afterwards they are only read. A replacement receives the value as
// an `Encodable` / `Decodable` and may use their standard mapping (`encodeTo`, `decodeFrom`)
// around its own parser or writer.
//
// What has a JSON form:
//   - bool, every integer width, float, double, std::string (and string_view / const char* for
//     encoding), enums (as their number), std::nullptr_t (null);
//   - `Value` (nlohmann::json): untyped. Decoding stores every number in it as a double, the
//     way the rest of the system expects live data; encoded objects list their keys sorted;
//   - std::vector, and any range for encoding, as arrays; std::map and std::unordered_map with
//     text or integer keys as objects whose keys are encoded in sorted order;
//   - std::optional, std::shared_ptr, std::unique_ptr (and raw pointers for encoding): absent
//     is null; decoding a non-null value into an empty one creates it;
//   - records that declare their members, once, inside their definition:
//
//       struct DataMessage {
//         std::string TableID;
//         json::Value DataID;
//         std::map<std::string, json::Value> Fields;
//         std::string Source;
//         int64_t Time = 0;
//         RELAY_JSON_NAMED(TableID, "tableId", DataID, "tableDataId", Fields, "fields",
//                          Source, "source", Time, "time")
//       };
//
//     `RELAY_JSON(A, B)` names each member after itself; `RELAY_JSON_NAMED` gives each member
//     its JSON name, optionally followed by ",omitempty". Members not listed are not encoded
//     and never decoded. Records are encoded with their members in the order listed.
//   - anything else through a specialisation of `json::Codec<T>` (see codec.h).
//
// Decoding follows the common JSON mapping conventions:
//   - an object key matches a member's JSON name exactly or, failing that, without regard to
//     ASCII letter case; keys that match no member are skipped; members without a key keep
//     their value;
//   - null leaves scalars, texts and records unchanged, and empties vectors, maps, optionals,
//     pointers and Values;
//   - a map destination keeps its entries and receives the object's keys;
//   - a number goes into an integer member only when it is integral and in range, into a float
//     member only when it is in range. A value of the wrong kind ("json: cannot unmarshal string
//     into field DataMessage.time of type int64") is skipped, the rest is still decoded and the
//     first such mismatch is returned;
//   - malformed JSON changes nothing and returns the parser's text.
//
// Encoding writes numbers in their shortest exact form (5, not 5.0; 1e+21 and 1e-7 beyond the
// plain range), escapes control characters and replaces invalid UTF-8 with U+FFFD. NaN and
// infinities, and Values nested deeper than 1000 levels, have no JSON form and are errors.
//
// Threading: all operations are free of shared state except the slots, see above.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "json/codec.h"

namespace relay::json {

// A read-only, type-erased view of a value to encode. Borrows the value.
class Encodable {
 public:
  template <class T>
  Encodable(const T& v)  // NOLINT: implicit by design, so Marshal(x) needs no wrapping
      : p_(&v), fn_([](Encoder& e, const void* p) { e.write(*static_cast<const T*>(p)); }), type_(&typeid(T)) {}

  // The standard encoding of the value, appended to `out`; an error if it has no JSON form.
  Error encodeTo(std::string& out) const;
  const std::type_info& type() const { return *type_; }

 private:
  const void* p_;
  void (*fn_)(Encoder&, const void*);
  const std::type_info* type_;
};

// A type-erased view of a decoding destination. Borrows the destination.
class Decodable {
 public:
  template <class T>
  requires(!std::is_const_v<T>) Decodable(T& dst)  // NOLINT: implicit by design
      : p_(&dst), fn_([](Decoder& d, Value& node, void* p) { d.read(node, *static_cast<T*>(p)); }), type_(&typeid(T)) {}

  // Stores an already parsed document into the destination (the document is moved from).
  Error decodeFrom(Value& doc) const;
  const std::type_info& type() const { return *type_; }

 private:
  void* p_;
  void (*fn_)(Decoder&, Value&, void*);
  const std::type_info* type_;
};

using MarshalFunc = Result<std::string> (*)(const Encodable& v);
using UnmarshalFunc = Error (*)(std::string_view data, const Decodable& dst);

// The standard encoder and decoder: the initial contents of the slots.
Result<std::string> StdMarshal(const Encodable& v);
Error StdUnmarshal(std::string_view data, const Decodable& dst);

// Replaces a slot; null restores the standard one. Call at start-up only.
void SetMarshal(MarshalFunc f);
void SetUnmarshal(UnmarshalFunc f);

namespace detail {
extern std::atomic<MarshalFunc> marshalSlot;
extern std::atomic<UnmarshalFunc> unmarshalSlot;
}  // namespace detail

// Whether Unmarshal runs the standard decoder (no replacement installed). Only then may a caller
// read a document it knows in a shortcut of its own, which must give the standard outcome.
inline bool StandardUnmarshal() { return detail::unmarshalSlot.load(std::memory_order_acquire) == &StdUnmarshal; }

// The JSON text of `v`, or an error when `v` holds something without a JSON form.
template <class T>
Result<std::string> Marshal(const T& v) {
  return detail::marshalSlot.load(std::memory_order_acquire)(Encodable(v));
}

// Decodes `data` into `dst`; see the conventions above.
template <class T>
Error Unmarshal(std::string_view data, T& dst) {
  return detail::unmarshalSlot.load(std::memory_order_acquire)(data, Decodable(dst));
}
template <class T>
Error Unmarshal(std::span<const unsigned char> data, T& dst) {
  return Unmarshal(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), dst);
}

// Copies `src` into `*dst` by encoding `src` with Marshal and decoding the text into `*dst`
// with Unmarshal. `src` may itself be a pointer: an empty one encodes as null, and decoding
// null changes nothing. Errors: "dst cannot be nil", "src cannot be nil", "unable to marshal
// src: %s", "unable to unmarshal into dst: %s" (the last two with the codec's text).
template <class S>
Error CopyByJson(std::nullptr_t, const S&) {
  return errs::New("dst cannot be nil");
}
template <class D>
Error CopyByJson(D*, std::nullptr_t) {
  return errs::New("src cannot be nil");
}
template <class D, class S>
requires(!std::is_same_v<S, std::nullptr_t>) Error CopyByJson(D* dst, const S& src) {
  auto bytes = Marshal(src);
  if (!bytes) return errs::New(Format("unable to marshal src: %s", bytes.error()));
  if (dst == nullptr) {
    return errs::New(Format("unable to unmarshal into dst: %s", "json: Unmarshal(nil *" + detail::typeName<D>() + ")"));
  }
  if (Error err = Unmarshal(std::string_view(*bytes), *dst)) {
    return errs::New(Format("unable to unmarshal into dst: %s", err));
  }
  return {};
}

}  // namespace relay::json
