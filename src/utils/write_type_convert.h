// Values to the octets of a named wire type.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace relay::utils {

// The value handed to WriteTypeConvert: a text, a 32-bit float, a 64-bit float or a signed
// integer. Every other kind (a boolean, an unsigned integer, no value) is representable only so
// that the conversion can refuse it by its type name. A text is viewed, not copied: the value
// must not outlive it.
class ConvertValue {
 public:
  enum class Kind { Text, Float32, Float64, Int, Unsupported };

  ConvertValue() : kind_(Kind::Unsupported), typeName_("<nil>") {}
  ConvertValue(std::nullptr_t) : ConvertValue() {}
  ConvertValue(std::string_view s) : kind_(Kind::Text), text_(s) {}
  ConvertValue(const std::string& s) : kind_(Kind::Text), text_(s) {}
  ConvertValue(const char* s) : kind_(Kind::Text), text_(s) {}
  ConvertValue(float v) : kind_(Kind::Float32), f32_(v) {}
  ConvertValue(double v) : kind_(Kind::Float64), f64_(v) {}
  template <std::integral T>
  ConvertValue(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::Unsupported;
      typeName_ = "bool";
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i64_ = v;
    } else {
      kind_ = Kind::Unsupported;
      typeName_ = sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  float f32() const { return f32_; }
  double f64() const { return f64_; }
  int64_t i64() const { return i64_; }
  // The kind's name as messages print it: "string", "float32", "float64", "int", or the name of
  // the unsupported kind ("bool", "uint64", "<nil>").
  std::string_view typeName() const;
  // The value's natural form: a text unchanged, a number in its shortest form that reads back.
  std::string display() const;

 private:
  Kind kind_ = Kind::Unsupported;
  std::string_view text_;
  float f32_ = 0;
  double f64_ = 0;
  int64_t i64_ = 0;
  std::string_view typeName_;
};

// The 25 type names WriteTypeConvert knows, exact and case-sensitive.
inline constexpr std::string_view kWriteTypeNames[] = {
    "String",   "GBK",     "GBKZERO", "GBKTWOZERO", "HEX",      "BCD",      "ASC",     "Boolean",  "Int8",
    "UInt8",    "Int16BE", "Int16LE", "UInt16BE",   "UInt16LE", "Int32BE",  "Int32LE", "UInt32BE", "UInt32LE",
    "UInt64BE", "FloatBE", "FloatLE", "FloatBE-",   "FloatLE-", "DoubleBE", "DoubleLE"};

// Turns `value` into text (numbers in their shortest round-trip form without exponent), then
// parses that text as `dateType` and returns its octets; on failure no octets and the error.
//
// "ASC" takes a text of ASCII characters (0x00-0x7F) and returns those octets; a text with any
// other character fails like a rejected "HEX" text.
//
// Errors: "写入命令,值转换,无相应的数据类型:%+v" (unsupported value kind, checked first),
// "writeTypeConvertFromString无相应类型:%+v" (unknown name), and "modbus:写入类型转换失败:..."
// for a text the type rejects. Pure; safe from any thread.
Result<std::vector<uint8_t>> WriteTypeConvert(std::string_view dateType, const ConvertValue& value);

// As WriteTypeConvert, but appends the octets to `out` (left unchanged on failure): the frame
// builders write whole frames this way without a buffer per field.
Error appendTypeConvert(std::vector<uint8_t>& out, std::string_view dateType, const ConvertValue& value);

}  // namespace relay::utils
