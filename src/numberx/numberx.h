// Number conversion of platform values: `GetFloat` turns any value a data point can carry into a
// 64-bit float, and `FieldType` names a point's field type.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "json/json.h"

namespace relay::numberx {

// A field type as the platform names it ("float", "string", "boolean", "integer").
class FieldType {
 public:
  FieldType() = default;
  explicit FieldType(std::string name) : name_(std::move(name)) {}

  // The four known names as they are; any other, the empty one included, "UNKNOWN".
  std::string String() const;
  const std::string& name() const { return name_; }
  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  std::string name_;
};

inline const FieldType FieldTypeFloat{"float"};
inline const FieldType FieldTypeString{"string"};
inline const FieldType FieldTypeBoolean{"boolean"};
inline const FieldType FieldTypeInteger{"integer"};

// The value as a 64-bit float.
//
// A text must be a number as a whole: an optional sign, decimal digits with an optional
// fraction and exponent ("12", "-1.5", "1e3", ".5"), or "inf", "infinity" or "nan" in any
// letter case. Blanks, trailing characters ("12abc"), hexadecimal and digit separators make it
// "转换值 %s 到 %s 错误,%s" (the text, "float", and `parsing "<text>": invalid syntax`); a
// magnitude beyond the largest double gives the same error ending in `value out of range`,
// while one below the smallest becomes 0.
// Integers of every width convert exactly up to 2^53 and to the nearest double above; floats
// widen; true is 1 and false 0. A JSON value converts by its kind: number, text and boolean as
// above, null, object and array give "不能转浮点数,数据类型未知或错误".
Result<double> GetFloat(std::string_view text);
inline Result<double> GetFloat(const std::string& text) { return GetFloat(std::string_view(text)); }
inline Result<double> GetFloat(const char* text) { return GetFloat(std::string_view(text ? text : "")); }
template <std::integral T>
requires(!std::same_as<T, bool>) Result<double> GetFloat(T v) { return static_cast<double>(v); }
inline Result<double> GetFloat(float v) { return static_cast<double>(v); }
inline Result<double> GetFloat(double v) { return v; }
inline Result<double> GetFloat(bool v) { return v ? 1.0 : 0.0; }
Result<double> GetFloat(const json::Value& v);
Result<double> GetFloat(std::nullptr_t);

}  // namespace relay::numberx

// A FieldType is a JSON text.
template <>
struct relay::json::Codec<relay::numberx::FieldType> {
  static void encode(Encoder& e, const relay::numberx::FieldType& v) { e.string(v.name()); }
  static void decode(Decoder& d, Value& node, relay::numberx::FieldType& v) {
    std::string name = v.name();
    d.read(node, name);
    v = relay::numberx::FieldType(std::move(name));
  }
};
