/*
 * Turns loosely typed JSON configuration values into text, booleans, numbers, lists and durations.
 * A conversion that can fail returns a Result whose error holds a short reason, such as "out of
 * range"; decodeError can join such a reason to the key and the offending value. For the scalar
 * targets, null and an empty string count as zero, false or empty text, and a string may hold a
 * number. FindMember looks members up without regard to case, and child builds dotted key paths.
 * Nothing is remembered between calls.
 */
#include "config/decode.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace relay::config {

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// values other than EOF, which bytes above 0x7F could become.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An exact match wins; otherwise the first key that is equal after lowering both sides is taken.
// With "Port" and "port" both present, asking for "port" finds the latter. The pointer refers into
// `obj`, so it must not outlive that member. `spelled` receives the key as the document writes it
// and stays untouched when nothing matches.
const Json* FindMember(const Json& obj, std::string_view name, std::string* spelled) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) {
    if (spelled) *spelled = exact.key();
    return &exact.value();
  }
  const std::string want = Lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == want) {
      if (spelled) *spelled = it.key();
      return &it.value();
    }
  }
  return nullptr;
}

// Strings come out without quotes, null as an empty text, and objects and arrays as their JSON
// text through the default branch.
std::string ScalarText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("{}", v.get<double>());
    case Json::value_t::null: return "";
    default: return v.dump();
  }
}

// Picks the largest unit that divides the value exactly, so a fraction is never printed: 90 s is
// no whole number of hours or minutes and gives "90s", while 1.5 s gives "1500ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0";
  static constexpr std::pair<int64_t, const char*> kUnits[] = {
      {3'600'000'000'000, "h"}, {60'000'000'000, "m"}, {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "us"}};
  for (const auto& [size, unit] : kUnits) {
    if (n % size == 0) return std::to_string(n / size) + unit;
  }
  return std::to_string(n) + "ns";
}

// Reads an optional sign, then number-and-unit pairs that add up: "1h30m" is 3600e9 + 30 * 60e9 =
// 5400e9 ns. The sign covers the whole sum, and a lone "0" needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail(errs::New("invalid duration \"" + orig + "\"")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds; durations are bounded by int64 nanoseconds anyway.
  long double total = 0;
  while (!s.empty()) {
    if (!(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return invalid();
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // Fraction digits are gathered as an integer beside their power of ten: ".25" gives frac 25
    // and scale 100.
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // A lone "." gets past the first check of the loop, so a digit is demanded here.
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" splits after the h, and a bare "30"
    // leaves the unit empty.
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(errs::New("missing unit in duration \"" + orig + "\""));
    // Microseconds may be written with either UTF-8 micro sign, U+00B5 or U+03BC, as well as with
    // a plain u.
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return Fail(errs::New("unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\""));
    }
    total += (whole + frac / scale) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The cast drops whatever lies below one nanosecond: "1.5ns" becomes 1 ns.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

namespace detail {

// A top-level name gets no leading dot: "link" and "port" give "link.port", while "port" without a
// parent stays "port".
std::string child(std::string_view key, std::string_view name) {
  if (key.empty()) return std::string(name);
  std::string out(key);
  out += '.';
  out += name;
  return out;
}

Error decodeError(std::string_view key, const Json& v, std::string_view want, std::string_view why) {
  std::string text = Format("cannot decode key \"%s\" value \"%s\" as %s", key, ScalarText(v), want);
  if (!why.empty()) {
    text += ": ";
    text += why;
  }
  return errs::New(std::move(text));
}

// Null is accepted and becomes an empty text; only containers are refused.
Result<std::string> toText(const Json& v) {
  if (v.is_object() || v.is_array()) return Fail(errs::New("not a text"));
  return ScalarText(v);
}

// A non-zero number counts as true, 0.5 included. Strings must match one of the listed words in
// any case, so "TRUE" passes while "yes" and "2" are errors.
Result<bool> toBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = Lower(v.get<std::string>());
    if (s.empty() || s == "0" || s == "f" || s == "false") return false;
    if (s == "1" || s == "t" || s == "true") return true;
  }
  return Fail(errs::New("not a boolean"));
}

namespace {
// Integer text with an optional sign and a base prefix (0x, 0o, 0b, or a leading 0 for octal).
Result<std::pair<bool, uint64_t>> parseInteger(const std::string& text) {
  // Sign and magnitude are returned apart, so that each caller can apply its own range: "-0x10"
  // yields true and 16.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. With more characters a leading zero means octal, so "010" is 8 and
  // "08" fails on its second digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A bare sign or prefix, such as "-" or "0x", leaves nothing to read.
  if (s.empty()) return Fail(errs::New("invalid syntax"));
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return Fail(errs::New("invalid syntax"));
    }
    if (d >= base) return Fail(errs::New("invalid syntax"));
    // Checked before multiplying, because uint64_t would wrap silently. In base 10 with digit 5
    // the limit is 1844674407370955161, which still passes and gives the maximum,
    // 18446744073709551615; digit 6 lowers the limit by one and fails.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(errs::New("out of range"));
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return std::pair<bool, uint64_t>{neg, value};
}

// Integer targets never round: 3.0 passes, while 3.5, NaN and the infinities are refused.
Result<double> wholeFloat(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return Fail(errs::New("not a whole number"));
  return d;
}
}  // namespace

Result<int64_t> toSigned(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(errs::New("out of range"));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    auto d = wholeFloat(v.get<double>());
    if (!d) return Fail(d.error());
    // The bounds are -2^63, itself a valid int64_t, and 2^63, one past the maximum; hence < on one
    // side and >= on the other. Casting a double outside them would be undefined behaviour.
    if (*d < -9.2233720368547758e18 || *d >= 9.2233720368547758e18) return Fail(errs::New("out of range"));
    return static_cast<int64_t>(*d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_null()) return 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    auto r = parseInteger(s);
    if (!r) return Fail(r.error());
    auto [neg, u] = *r;
    if (neg) {
      // The negative side reaches one further, to magnitude 2^63. Negating in unsigned arithmetic
      // avoids signed overflow for that value.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return Fail(errs::New("out of range"));
      return static_cast<int64_t>(0 - u);
    }
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(errs::New("out of range"));
    return static_cast<int64_t>(u);
  }
  return Fail(errs::New("not a number"));
}

Result<uint64_t> toUnsigned(const Json& v) {
  // Must come before the signed test: the JSON library's is_number_integer() also holds for
  // unsigned numbers, and int64_t cannot carry those above 2^63 - 1.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return Fail(errs::New("negative"));
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    auto d = wholeFloat(v.get<double>());
    if (!d) return Fail(d.error());
    if (*d < 0) return Fail(errs::New("negative"));
    if (*d >= 1.8446744073709552e19) return Fail(errs::New("out of range"));
    return static_cast<uint64_t>(*d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
  if (v.is_null()) return 0u;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0u;
    auto r = parseInteger(s);
    if (!r) return Fail(r.error());
    // "-0" is let through as 0; other negative texts are errors.
    if (r->first && r->second != 0) return Fail(errs::New("negative"));
    return r->second;
  }
  return Fail(errs::New("not a number"));
}

Result<double> toDouble(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_null()) return 0.0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0.0;
    // strtod sets errno on a range error but never clears it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole string must be consumed, so "1.5x" fails, as does "1e999" through ERANGE.
    if (end != s.c_str() + s.size() || errno == ERANGE) return Fail(errs::New("not a number"));
    return d;
  }
  return Fail(errs::New("not a number"));
}

// Arrays and objects pass through unchanged, a string is split at commas, and other scalars become
// a one-element array: 5 gives [5]. An empty string gives an empty array.
Json toList(const Json& v) {
  if (v.is_array()) return v;
  if (v.is_object()) return v;
  if (v.is_string()) {
    Json out = Json::array();
    const std::string s = v.get<std::string>();
    if (s.empty()) return out;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::size_t b = item.find_first_not_of(" \t");
      std::size_t e = item.find_last_not_of(" \t");
      // Blank items are kept as empty strings, so positions survive: "a, ,b" gives "a", "" and
      // "b".
      out.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return Json::array({v});
}

}  // namespace detail
}  // namespace relay::config
