/*
 * Converts text and JSON values to double, and gives field types their printable names. Text goes
 * through one locale-independent parse, with a second parse only for magnitudes a double cannot
 * hold normally; JSON strings take the same path, so both report identical errors. Failures come
 * back as error values quoting the caller's original text, even after a leading plus sign was
 * dropped.
 */
#include "numberx/numberx.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

#include "base/format.h"

namespace relay::numberx {

namespace {

Error unknownType() { return errs::New("不能转浮点数,数据类型未知或错误"); }

Error notAFloat(std::string_view text, std::string_view reason) {
  return errs::New(Format("转换值 %s 到 %s 错误,%s", text, FieldTypeFloat, Format("parsing \"%s\": %s", text, reason)));
}

// strtod in the "C" locale, whatever the process locale is.
double strtodC(const std::string& s) {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(s.c_str(), nullptr, c);
}

}  // namespace

std::string FieldType::String() const {
  if (name_ == "float" || name_ == "string" || name_ == "boolean" || name_ == "integer") return name_;
  return "UNKNOWN";
}

Result<double> GetFloat(std::string_view text) {
  std::string_view t = text;
  // from_chars takes no '+'; one leading '+' before a digit, point or letter is still a sign.
  if (t.size() > 1 && t[0] == '+' && t[1] != '+' && t[1] != '-') t.remove_prefix(1);
  double v = 0;
  const char* end = t.data() + t.size();
  const auto [ptr, ec] = std::from_chars(t.data(), end, v, std::chars_format::general);
  // Parsing stops at the first character that does not fit, so "12abc" leaves ptr at 'a' and
  // fails.
  if (ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range) || t.empty()) {
    return Fail(notAFloat(text, "invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero (or the nearest subnormal).
    const double d = strtodC(std::string(t));
    // from_chars reports "1e400" and "1e-400" alike and leaves v unset; strtod tells them apart as
    // infinity and 0. A written "inf" parses without error and never gets here.
    if (std::isinf(d)) return Fail(notAFloat(text, "value out of range"));
    return d;
  }
  return v;
}

Result<double> GetFloat(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    // Read as unsigned, so values above the int64_t maximum do not turn negative.
    case json::Value::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case json::Value::value_t::string: return GetFloat(std::string_view(v.get_ref<const std::string&>()));
    case json::Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    default: return Fail(unknownType());
  }
}

Result<double> GetFloat(std::nullptr_t) { return Fail(unknownType()); }

}  // namespace relay::numberx
