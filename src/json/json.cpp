/*
 * Turns values into JSON text and JSON text into typed destinations. On the way out, StdMarshal
 * lets the Encodable run its stored function on an Encoder that appends to one string. On the way
 * in, StdUnmarshal parses the whole text into a Value first and only then lets the Decodable run a
 * Decoder over that tree. Neither direction throws for unsupported or mismatched values: the
 * failure is recorded in the Encoder or Decoder and becomes an Error once the walk is over. The
 * two slots at namespace scope are the only mutable state shared between calls.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace relay::json {

namespace {

// Deeper Values are refused by the encoder, so that encoding never runs out of stack.
constexpr int kMaxEncodeDepth = 1000;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  uint32_t min;
  // Bytes 0x80 to 0xC1 are continuation bytes or could only start an overlong form, and bytes
  // above 0xF4 would pass U+10FFFF, so neither range may lead a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to n - 1 bytes past i.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Well-formed bits can still spell a forbidden code point: E0 80 80 gives 0, below the
  // three-byte minimum 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Numbers are described with their value, other kinds by name alone. Floats go through Encoder so
// that 1.5 reads "1.5" and not "1.500000"; NaN and infinities make the Encoder fail and fall back
// to std::to_string.
std::string describe(const Value& node) {
  switch (node.type()) {
    case Value::value_t::number_integer: return "number " + std::to_string(node.get<int64_t>());
    case Value::value_t::number_unsigned: return "number " + std::to_string(node.get<uint64_t>());
    case Value::value_t::number_float: {
      std::string out;
      Encoder e(out);
      e.number(node.get<double>());
      return "number " + (e.failed() ? std::to_string(node.get<double>()) : out);
    }
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return std::string(node.type_name());
  }
}

// Folds A to Z only; bytes of non-ASCII letters must be identical. The length test also keeps b[i]
// in range.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- Encoder ----

void Encoder::integer(int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::unsignedInteger(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// With bits == 32 the value is formatted as a float, so 0.1f becomes 0.1; as a double the same
// value would need 0.10000000149011612. A non-finite value appends nothing and marks the Encoder
// failed.
void Encoder::number(double v, int bits) {
  if (!std::isfinite(v)) {
    fail(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  // Plain digits within [1e-6, 1e21), an exponent outside, like the common JSON encoders.
  const double a = std::fabs(v);
  // Zero is tested separately because it lies below 1e-6 and would otherwise be written with an
  // exponent.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[400];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                                      : std::to_chars(buf, buf + sizeof buf, v, format);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // 1e-07 -> 1e-7
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Encoder::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  // Bytes that need no escape are copied in runs: start marks the first byte not yet written, i
  // the scan position. Each escape first flushes [start, i), then moves start past the escaped
  // input.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    std::size_t len = 0;
    if (c >= 0x80) {
      len = utf8Length(s, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
    }
    out_.append(s.substr(start, i - start));
    if (c < 0x80) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(hex[c >> 4]);
          out_.push_back(hex[c & 0xF]);
      }
      i += 1;
    } else if (len == 0) {
      out_.append("\\ufffd");
      // Advances one byte, not a whole presumed sequence, so scanning resumes at the next byte and
      // each bad byte gets its own replacement.
      i += 1;
    } else {
      // U+2028 and U+2029 end lines in JavaScript; escaped so the text embeds anywhere.
      out_.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    }
    start = i;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}

void Encoder::value(const Value& v) { valueAt(v, 0); }

void Encoder::valueAt(const Value& v, int depth) {
  // Once something has failed, remaining elements are skipped, but enclosing loops still append
  // punctuation and keys. The output is therefore partial text after a failure.
  if (failed()) return;
  switch (v.type()) {
    case Value::value_t::null: null(); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_integer: integer(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: unsignedInteger(v.get<uint64_t>()); return;
    case Value::value_t::number_float: number(v.get<double>()); return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
    case Value::value_t::object: break;
    default: fail(std::string("json: unsupported type: ") + v.type_name()); return;
  }
  // Only arrays and objects count. The root is at depth 0, so 1000 nested arrays are encoded and
  // the 1001st is refused, while a scalar inside the 1000th still passes.
  if (depth >= kMaxEncodeDepth) {
    fail("json: unsupported value: nested deeper than " + std::to_string(kMaxEncodeDepth) + " levels");
    return;
  }
  if (v.is_array()) {
    raw('[');
    bool first = true;
    for (const Value& e : v.get_ref<const Array&>()) {
      if (!first) raw(',');
      first = false;
      valueAt(e, depth + 1);
    }
    raw(']');
    return;
  }
  raw('{');
  bool first = true;
  for (const auto& [k, e] : v.get_ref<const Object&>()) {
    if (!first) raw(',');
    first = false;
    string(k);
    raw(':');
    valueAt(e, depth + 1);
  }
  raw('}');
}

// ---- Decoder ----

void Decoder::mismatch(const Value& node, const std::string& target) {
  // The first mismatch wins; later ones return before any text is built.
  if (failed()) return;
  std::string where;
  if (path == nullptr) {
    where = "value";
  } else {
    std::vector<std::string_view> names;
    // Path links run from the innermost member outwards, so the names are collected and then read
    // backwards: "Level", "in" under record "Outer" gives "field Outer.in.Level".
    for (const Path* p = path; p != nullptr; p = p->parent) names.push_back(p->name);
    where = "field ";
    where += record;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {  // NOLINT(modernize-loop-convert): outermost first
      where += '.';
      where += *it;
    }
  }
  fail("json: cannot unmarshal " + describe(node) + " into " + where + " of type " + target);
}

namespace detail {

// Both slots are constant-initialised, so they already hold the standard functions when other
// static initialisers run.
std::atomic<MarshalFunc> marshalSlot{&StdMarshal};
std::atomic<UnmarshalFunc> unmarshalSlot{&StdUnmarshal};

// Converts in place, losing precision beyond 2^53: 9007199254740993 becomes 9007199254740992.
// Pending containers wait in a heap vector instead of recursion, so nesting depth cannot exhaust
// the stack.
void normaliseNumbers(Value& root) {
  if (root.is_number()) {
    if (!root.is_number_float()) root = root.get<double>();
    return;
  }
  if (!root.is_structured()) return;
  std::vector<Value*> todo{&root};
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    auto visit = [&](Value& e) {
      if (e.is_number_integer()) {
        e = e.get<double>();
      } else if (e.is_structured()) {
        todo.push_back(&e);
      }
    };
    if (v->is_array()) {
      for (Value& e : v->get_ref<Array&>()) visit(e);
    } else {
      for (auto& [k, e] : v->get_ref<Object&>()) visit(e);
    }
  }
}

// The exact lookup comes first, so a differently cased twin cannot shadow it. The fallback is a
// linear scan that returns the first match in the object's order. The result points into obj, or
// is null when nothing matches.
Value* findKey(Object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->second;
  for (auto& [k, v] : obj) {
    if (equalFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// On false, out is left untouched, here and in toUint64.
bool toInt64(const Value& v, int64_t& out) {
  switch (v.type()) {
    case Value::value_t::number_integer: out = v.get<int64_t>(); return true;
    case Value::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // 2^63 is the first double past int64's range.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

bool toUint64(const Value& v, uint64_t& out) {
  switch (v.type()) {
    case Value::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i < 0) return false;
      out = static_cast<uint64_t>(i);
      return true;
    }
    case Value::value_t::number_unsigned: out = v.get<uint64_t>(); return true;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // The upper bound is 2^64, the first double past the range. -0.0 is not below zero and
      // converts to 0.
      if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return false;
      out = static_cast<uint64_t>(d);
      return true;
    }
    default: return false;
  }
}

}  // namespace detail

// ---- type-erased views and the standard slots ----

Error Encodable::encodeTo(std::string& out) const {
  Encoder e(out);
  fn_(e, p_);
  if (e.failed()) return errs::New(e.error());
  return {};
}

Error Decodable::decodeFrom(Value& doc) const {
  Decoder d;
  fn_(d, doc, p_);
  // Members stored before or after a mismatch keep their new values; nothing is rolled back.
  if (d.failed()) return errs::New(d.error());
  return {};
}

Result<std::string> StdMarshal(const Encodable& v) {
  std::string out;
  if (Error err = v.encodeTo(out)) return Fail(std::move(err));
  return out;
}

Error StdUnmarshal(std::string_view data, const Decodable& dst) {
  Value doc;
  // The parse finishes before dst is touched, which is why malformed text leaves the destination
  // as it was.
  try {
    doc = Value::parse(data.begin(), data.end());
  } catch (const Value::exception& e) {
    // Syntax errors and numbers beyond a double ("1e400" is out_of_range, not parse_error): the
    // text without the bracketed id, e.g. "parse error at line 1, ..." or "number overflow ...".
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return errs::New("json: " + std::string(what));
  }
  return dst.decodeFrom(doc);
}

// The release store pairs with the acquire load in Marshal and Unmarshal.
void SetMarshal(MarshalFunc f) { detail::marshalSlot.store(f ? f : &StdMarshal, std::memory_order_release); }
void SetUnmarshal(UnmarshalFunc f) { detail::unmarshalSlot.store(f ? f : &StdUnmarshal, std::memory_order_release); }

}  // namespace relay::json
