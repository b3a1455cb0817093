/*
 * Converts numbers to decimal text and back without accepting anything looser than the documented
 * syntax. Formatting writes into a buffer the caller owns and returns a view of it, so the view
 * lasts only until that buffer is reused or destroyed. Each parser first checks the shape of the
 * text and then its range, which keeps "invalid syntax" and "value out of range" apart. The float
 * and double versions share templates, so that each rounds at its own precision.
 */
#include "utils/number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"

namespace relay::utils {
namespace {

template <class F>
std::string_view plain(F v, NumberTextBuffer& buf) {
  // Handled before to_chars, which would spell these values "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision is the shortest text that round-trips at F's precision.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length comes from the end pointer it returns.
  return std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

template <class F>
std::string display(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

Error syntaxError(std::string_view fn, std::string_view s) {
  return errs::New(Format("%s: parsing \"%s\": invalid syntax", fn, s));
}
Error rangeError(std::string_view fn, std::string_view s) {
  return errs::New(Format("%s: parsing \"%s\": value out of range", fn, s));
}

// Empty text is refused here, which is how a lone "-" and an exponent without digits, as in "1e+",
// become syntax errors.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only `a` is folded to lower case, so `b` must already be lower case: "INF" matches "inf", but
// not the other way round.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Accepts exactly what the float parsers document, so that strtod below never sees hexadecimal
// forms, blanks or trailing characters.
bool validFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  // Counts digits on both sides of the point together, so "1." and ".5" pass with one digit each
  // while "." has none and fails.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!allDigits(s.substr(i))) return false;
    i = s.size();
  }
  return i == s.size();
}

template <class F>
Result<F> parseFloat(std::string_view s, std::string_view fn) {
  if (!validFloatSyntax(s)) return Fail(syntaxError(fn, s));
  std::string z(s);  // strtod needs a terminated text
  // strtof and strtod set errno on a range error but never clear it, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  F v;
  // Parsing straight to float rounds once; going through double would round twice and could miss
  // the nearest float.
  if constexpr (std::is_same_v<F, float>) {
    v = std::strtof(z.c_str(), &end);
  } else {
    v = std::strtod(z.c_str(), &end);
  }
  // ERANGE with a finite result is an underflow, which rounds to zero or a subnormal.
  if (errno == ERANGE && std::isinf(v)) return Fail(rangeError(fn, s));
  return v;
}

}  // namespace

std::string_view formatPlain(double v, NumberTextBuffer& buf) { return plain(v, buf); }
std::string_view formatPlain(float v, NumberTextBuffer& buf) { return plain(v, buf); }

std::string_view formatInt(int64_t v, NumberTextBuffer& buf) {
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

std::string displayNumber(double v) { return display(v); }
std::string displayNumber(float v) { return display(v); }

// `bits` must lie in 1 to 64. The sign is taken off first and the magnitude is read unsigned, so
// that the most negative value can be held before it is negated.
Result<int64_t> parseInt(std::string_view s, int bits) {
  constexpr std::string_view fn = "ParseInt";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!allDigits(body)) return Fail(syntaxError(fn, s));
  uint64_t mag = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), mag);
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // On overflow from_chars leaves `mag` at 0, so the error code must be tested too. For 8 bits the
  // limit is 128: "-128" passes, "128" does not.
  if (r.ec == std::errc::result_out_of_range || mag > limit || (!neg && mag == limit)) {
    return Fail(rangeError(fn, s));
  }
  // The magnitude 2^63 has no positive int64_t counterpart, and negating it after the cast would
  // overflow.
  if (neg) return mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

Result<uint64_t> parseUint(std::string_view s, int bits) {
  constexpr std::string_view fn = "ParseUint";
  if (!allDigits(s)) return Fail(syntaxError(fn, s));
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Shifting a 64-bit value by 64 is undefined, so full width takes its maximum directly; 16 bits
  // give 65536 - 1 = 65535.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (r.ec == std::errc::result_out_of_range || v > max) return Fail(rangeError(fn, s));
  return v;
}

Result<float> parseFloat32(std::string_view s) { return parseFloat<float>(s, "ParseFloat"); }
Result<double> parseFloat64(std::string_view s) { return parseFloat<double>(s, "ParseFloat"); }

}  // namespace relay::utils
