// printf-style formatting with exactly the verbs this system's messages use:
//
//   %s   text; an error's text
//   %d   integers in decimal
//   %v   any value in its plain form; records as {3 5}
//   %+v  records with member names, {Send:3 Recv:5}; errors in their verbose form
//   %w   a wrapped error's text (Errorf keeps the error as the cause)
//   %X   octets (or an integer) as upper-case hexadecimal digits, "% X" with a blank between octets
//   %%   a literal percent sign
//
// A verb that does not fit its argument prints "%!d(value)", a missing argument "%!d(MISSING)",
// a surplus argument "%!(EXTRA value)" and an unknown verb "%!q(value)": never undefined behaviour.
//
// Records opt in to member-wise printing by listing their members once:
//   struct Counters { int Send; int Recv; RELAY_FIELDS(Send, Recv) };
// A type with a `String()` member prints through it for %v and %s; an untyped document (a type
// with `dump()`, such as a JSON value) prints as its text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace relay {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // %+v
  bool space = false;  // "% X"
};

namespace fmtdetail {

// Splits "a, b,c" into member names once per record type.
std::vector<std::string_view> splitNames(std::string_view names);

template <class... Ts>
struct Fields {
  std::span<const std::string_view> names;
  std::tuple<const Ts&...> values;
};

void appendHex(std::string& out, const unsigned char* p, std::size_t n, bool space);
void appendBadVerb(std::string& out, FmtSpec s, std::string_view plain);
void appendDouble(std::string& out, double v);
std::string goDuration(std::chrono::nanoseconds d);

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Record = requires(const T& v) {
  v.relayFields();
};
// Document types (an untyped JSON value) print as their text.
template <class T>
concept Dumpable = requires(const T& v) {
  { v.dump() } -> std::convertible_to<std::string>;
};
template <class T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isPointer : std::false_type {};
template <class T>
struct isPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct isPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct isPointer<T*> : std::true_type {};
template <class T>
concept MapLike = Range<T> && requires {
  typename T::mapped_type;
  typename T::key_type;
};
template <class T>
concept ByteRange = Range<T> && requires(const T& v) {
  { std::data(v) } -> std::convertible_to<const unsigned char*>;
  std::size(v);
};
template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace fmtdetail

// Lists a record's members for %v and %+v. Use inside the record's definition.
#define RELAY_FIELDS(...)                                                                                       \
  auto relayFields() const {                                                                                    \
    static const std::vector<std::string_view> relayFieldNames_ = ::relay::fmtdetail::splitNames(#__VA_ARGS__); \
    return ::relay::fmtdetail::makeFields(relayFieldNames_, __VA_ARGS__);                                       \
  }

namespace fmtdetail {
template <class... Ts>
Fields<Ts...> makeFields(const std::vector<std::string_view>& names, const Ts&... vs) {
  return Fields<Ts...>{std::span<const std::string_view>(names), std::tuple<const Ts&...>(vs...)};
}
}  // namespace fmtdetail

// Appends `v` formatted under `s`. Overloaded for every kind of value the system prints.
template <class T>
void formatValue(std::string& out, FmtSpec s, const T& v);

namespace fmtdetail {

template <class T>
std::string plain(const T& v) {
  std::string s;
  formatValue(s, FmtSpec{}, v);
  return s;
}

template <class T>
void formatRecord(std::string& out, FmtSpec s, const T& v) {
  auto f = v.relayFields();
  out += '{';
  std::size_t i = 0;
  auto one = [&](const auto& m) {
    if (i) out += ' ';
    if (s.plus) {
      out.append(f.names[i]);
      out += ':';
    }
    formatValue(out, FmtSpec{'v', s.plus, false}, m);
    ++i;
  };
  std::apply([&](const auto&... m) { (one(m), ...); }, f.values);
  out += '}';
}

}  // namespace fmtdetail

template <class T>
void formatValue(std::string& out, FmtSpec s, const T& v) {
  using namespace fmtdetail;
  using U = std::remove_cvref_t<T>;
  const char verb = s.verb;
  if constexpr (std::is_same_v<U, Error>) {
    if (verb == 'v' || verb == 's' || verb == 'w') {
      if (!v) {
        out += "<nil>";
      } else {
        out += (s.plus && verb == 'v') ? v.verbose() : v.text();
      }
    } else {
      appendBadVerb(out, s, v ? v.text() : "<nil>");
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    if (verb == 'v' || verb == 't') {
      out += v ? "true" : "false";
    } else {
      appendBadVerb(out, s, v ? "true" : "false");
    }
  } else if constexpr (std::is_same_v<U, char>) {
    if (verb == 'v' || verb == 's') {
      out += v;
    } else {
      appendBadVerb(out, s, std::string(1, v));
    }
  } else if constexpr (std::is_integral_v<U>) {
    if (verb == 'd' || verb == 'v') {
      fmt::format_to(std::back_inserter(out), "{}", v);
    } else if (verb == 'X') {
      if constexpr (std::is_signed_v<U>) {
        if (v < 0) {
          out += '-';
          fmt::format_to(std::back_inserter(out), "{:X}", static_cast<std::make_unsigned_t<U>>(-(v + 1)) + 1u);
          return;
        }
      }
      fmt::format_to(std::back_inserter(out), "{:X}", v);
    } else {
      appendBadVerb(out, s, fmt::format("{}", v));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    if (verb == 'v') {
      appendDouble(out, static_cast<double>(v));
    } else {
      std::string p;
      appendDouble(p, static_cast<double>(v));
      appendBadVerb(out, s, p);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string_view sv(v);
    if (verb == 's' || verb == 'v') {
      out += sv;
    } else if (verb == 'X') {
      appendHex(out, reinterpret_cast<const unsigned char*>(sv.data()), sv.size(), s.space);
    } else {
      appendBadVerb(out, s, sv);
    }
  } else if constexpr (isDuration<U>::value) {
    std::string p = goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    if (verb == 'v' || verb == 's') {
      out += p;
    } else {
      appendBadVerb(out, s, p);
    }
  } else if constexpr (Dumpable<U>) {
    if (verb == 'v' || verb == 's') {
      out += v.dump();
    } else {
      appendBadVerb(out, s, v.dump());
    }
  } else if constexpr (Stringer<U>) {
    if (verb == 'v' || verb == 's') {
      out += v.String();
    } else {
      appendBadVerb(out, s, v.String());
    }
  } else if constexpr (std::is_enum_v<U>) {
    formatValue(out, s, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (Record<U>) {
    if (verb == 'v') {
      formatRecord(out, s, v);
    } else {
      std::string p;
      formatRecord(p, FmtSpec{'v', true, false}, v);
      appendBadVerb(out, s, p);
    }
  } else if constexpr (isOptional<U>::value) {
    if (v) {
      formatValue(out, s, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (isPointer<U>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      if constexpr (Record<std::remove_cvref_t<decltype(*v)>>) out += '&';
      formatValue(out, s, *v);
    }
  } else if constexpr (ByteRange<U>) {
    auto* p = reinterpret_cast<const unsigned char*>(std::data(v));
    std::size_t n = std::size(v);
    if (verb == 'X') {
      appendHex(out, p, n, s.space);
    } else if (verb == 's') {
      out.append(reinterpret_cast<const char*>(p), n);
    } else if (verb == 'v' || verb == 'd') {
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        fmt::format_to(std::back_inserter(out), "{}", p[i]);
      }
      out += ']';
    } else {
      appendBadVerb(out, s, std::string(reinterpret_cast<const char*>(p), n));
    }
  } else if constexpr (MapLike<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      formatValue(out, FmtSpec{'v', s.plus, false}, k);
      out += ':';
      formatValue(out, FmtSpec{'v', s.plus, false}, val);
    }
    out += ']';
  } else if constexpr (Range<U>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      formatValue(out, s, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "relay::formatValue: this type has no printed form; add RELAY_FIELDS or String()");
  }
}

// One type-erased argument.
struct FmtArg {
  const void* p;
  void (*fn)(std::string&, FmtSpec, const void*);
  const Error* err;  // set when the argument is an Error, for %w
};

template <class T>
FmtArg makeFmtArg(const T& v) {
  const Error* e = nullptr;
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) e = &v;
  return FmtArg{&v, [](std::string& out, FmtSpec s, const void* p) { formatValue(out, s, *static_cast<const T*>(p)); },
                e};
}

// Formats into `out`; returns the error that the first %w consumed, if any.
Error formatArgs(std::string& out, std::string_view format, std::span<const FmtArg> args);
// Operands separated by single blanks, each in its plain form.
void joinArgs(std::string& out, std::span<const FmtArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  if constexpr (sizeof...(Args) == 0) {
    formatArgs(out, format, {});
  } else {
    const FmtArg a[] = {makeFmtArg(args)...};
    formatArgs(out, format, a);
  }
  return out;
}

// The operands, each in its plain form, separated by single blanks (no trailing newline).
template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) > 0) {
    const FmtArg a[] = {makeFmtArg(args)...};
    joinArgs(out, a);
  }
  return out;
}

namespace errs {
// A new error with the formatted text; the argument of the first %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  Error cause;
  if constexpr (sizeof...(Args) == 0) {
    cause = formatArgs(out, format, {});
  } else {
    const FmtArg a[] = {makeFmtArg(args)...};
    cause = formatArgs(out, format, a);
  }
  return Wrapped(std::move(out), std::move(cause));
}
}  // namespace errs

}  // namespace relay
