/*
 * Encodes a value as the octets of a named wire type, with text as the middle step.
 * appendTypeConvert turns a number into plain decimal text (a text passes as it is), looks up the
 * type name, and lets that type's parser read the text and append octets to the caller's vector. A
 * number therefore follows the same rules as its written form. Type helpers either check
 * everything before they append or restore the length, so a rejected value leaves earlier content
 * alone. WriteTypeConvert runs the same path on a fresh vector.
 */
#include "utils/write_type_convert.h"

#include <bit>
#include <cstring>

#include "base/format.h"
#include "utils/bcd.h"
#include "utils/gbk.h"
#include "utils/number_text.h"

namespace relay::utils {
namespace {

// In the order of kWriteTypeNames.
enum class WriteType {
  String,
  GBK,
  GBKZERO,
  GBKTWOZERO,
  HEX,
  BCD,
  ASC,
  Boolean,
  Int8,
  UInt8,
  Int16BE,
  Int16LE,
  UInt16BE,
  UInt16LE,
  Int32BE,
  Int32LE,
  UInt32BE,
  UInt32LE,
  UInt64BE,
  FloatBE,
  FloatLE,
  FloatBESwapped,
  FloatLESwapped,
  DoubleBE,
  DoubleLE,
  // Must stay last: its value is then one past the final index of kWriteTypeNames.
  Unknown
};

WriteType lookup(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kWriteTypeNames); ++i) {
    // The array index becomes the enum value, so a type added to one list must go at the same
    // position in the other.
    if (kWriteTypeNames[i] == name) return static_cast<WriteType>(i);
  }
  return WriteType::Unknown;
}

// Appends the low `n` octets of `v`, highest first: v = 0x6202 with n = 2 gives 62 02. Higher bits
// are dropped by the cast.
void putBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks all characters before the length and before the first push, so `out` is untouched on
// failure. "abz" is reported as an invalid byte although its length is odd too.
Error appendHex(std::vector<uint8_t>& out, std::string_view s) {
  for (char c : s) {
    if (hexDigit(c) < 0)
      return errs::New(Format("invalid hex byte: %s", fmt::format("0x{:02X}", static_cast<unsigned char>(c))));
  }
  if (s.size() % 2 == 1) return errs::New("odd length hex string");
  for (std::size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>((hexDigit(s[i]) << 4) | hexDigit(s[i + 1])));
  }
  return {};
}

// Validates the whole text first, so nothing is appended when a later octet is refused. The
// reported position is a zero-based octet offset.
Error appendAscii(std::vector<uint8_t>& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return errs::New(Format("non-ASCII octet at %d", i));
  }
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

// Accepts just the listed spellings, so "yes" and "tRUE" fail. `v` is set only when the result is
// true.
bool parseBool(std::string_view s, bool& v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression assigns `v` and then returns true.
    if (s == t) return v = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return v = false, true;
  }
  return false;
}

}  // namespace

// Integers of any signed width report "int", since the constructor keeps only the widened value.
// An unsupported value leaves the switch and reports the name stored at construction.
std::string_view ConvertValue::typeName() const {
  switch (kind_) {
    case Kind::Text: return "string";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Int: return "int";
    case Kind::Unsupported: break;
  }
  return typeName_;
}

// For messages only. It can differ from the text that gets parsed: the double 1e39 is shown as
// 1e+39 but converted from its 40 plain digits.
std::string ConvertValue::display() const {
  switch (kind_) {
    case Kind::Text: return std::string(text_);
    case Kind::Float32: return displayNumber(f32_);
    case Kind::Float64: return displayNumber(f64_);
    case Kind::Int: return std::to_string(i64_);
    case Kind::Unsupported: break;
  }
  return std::string(typeName_);
}

Error appendTypeConvert(std::vector<uint8_t>& out, std::string_view dateType, const ConvertValue& value) {
  // `text` may view this buffer, so the buffer has to live until the parsers below are done.
  NumberTextBuffer buf;
  std::string_view text;
  switch (value.kind()) {
    case ConvertValue::Kind::Text: text = value.text(); break;
    // Whole floats lose their point here: 1.0 becomes "1", which the integer types accept, while
    // 1.5 stays "1.5" and is refused by them.
    case ConvertValue::Kind::Float32: text = formatPlain(value.f32(), buf); break;
    case ConvertValue::Kind::Float64: text = formatPlain(value.f64(), buf); break;
    case ConvertValue::Kind::Int: text = formatInt(value.i64(), buf); break;
    case ConvertValue::Kind::Unsupported:
      return errs::New(Format("写入命令,值转换,无相应的数据类型:%+v", value.typeName()));
  }

  const WriteType type = lookup(dateType);
  // Comes after the value check, so an unsupported value with an unknown name reports the value.
  if (type == WriteType::Unknown) return errs::New(Format("writeTypeConvertFromString无相应类型:%+v", dateType));

  // Two failure forms: `rejected` names just the value and type, while `rejectedBy` also adds the
  // helper's reason and wraps its error.
  auto rejected = [&] { return errs::New(Format("modbus:写入类型转换失败:%+v到%s", value.display(), dateType)); };
  auto rejectedBy = [&](const Error& inner) {
    return errs::Wrapped(Format("modbus:写入类型转换失败:%+v到%s:%+v", value.display(), dateType, inner.text()), inner);
  };
  const std::size_t start = out.size();
  auto withRollback = [&](Error e) {
    if (e) out.resize(start);
    return e;
  };

  switch (type) {
    case WriteType::String: out.insert(out.end(), text.begin(), text.end()); return {};
    case WriteType::GBK:
      // An Error tests true when it holds a failure. appendGBK restores the length of `out`
      // itself.
      if (Error e = appendGBK(out, text)) return rejectedBy(e);
      return {};
    case WriteType::GBKZERO: {
      std::string withZero(text);
      // This suffix is the character '0', octet 0x30, so "a" gives 61 30; GBKTWOZERO below appends
      // a 0x00 octet instead.
      withZero += '0';
      if (Error e = appendGBK(out, withZero)) return rejectedBy(e);
      return {};
    }
    case WriteType::GBKTWOZERO:
      if (Error e = appendGBK(out, text)) return rejectedBy(e);
      out.push_back(0x00);
      return {};
    case WriteType::HEX:
      if (Error e = appendHex(out, text)) return withRollback(rejectedBy(e));
      return {};
    case WriteType::BCD: {
      // Packed into a separate vector, so `out` grows only after all digits were accepted.
      auto bcd = str2Bcd2byte(text);
      if (!bcd) return rejectedBy(bcd.error());
      out.insert(out.end(), bcd->begin(), bcd->end());
      return {};
    }
    case WriteType::ASC:
      if (Error e = appendAscii(out, text)) return rejectedBy(e);
      return {};
    case WriteType::Boolean: {
      bool b = false;
      if (!parseBool(text, b)) return rejected();
      out.push_back(b ? 1 : 0);
      return {};
    }
    case WriteType::Int8:
    case WriteType::Int16BE:
    case WriteType::Int16LE:
    case WriteType::Int32BE:
    case WriteType::Int32LE: {
      const int bytes = type == WriteType::Int8                                      ? 1
                        : (type == WriteType::Int16BE || type == WriteType::Int16LE) ? 2
                                                                                     : 4;
      // The width sets the accepted range: one octet allows -128 to 127.
      auto v = parseInt(text, bytes * 8);
      if (!v) return rejected();
      // The conversion to unsigned keeps the two's complement pattern: -2 ends in FF FE, written
      // in that order for Int16BE and reversed for Int16LE.
      const auto u = static_cast<uint64_t>(*v);
      if (type == WriteType::Int16LE || type == WriteType::Int32LE) {
        putLE(out, u, bytes);
      } else {
        putBE(out, u, bytes);
      }
      return {};
    }
    case WriteType::UInt8:
    case WriteType::UInt16BE:
    case WriteType::UInt16LE:
    case WriteType::UInt32BE:
    case WriteType::UInt32LE:
    case WriteType::UInt64BE: {
      const int bytes = type == WriteType::UInt8                                       ? 1
                        : (type == WriteType::UInt16BE || type == WriteType::UInt16LE) ? 2
                        : type == WriteType::UInt64BE                                  ? 8
                                                                                       : 4;
      auto v = parseUint(text, bytes * 8);
      if (!v) {
        // This type alone among the integer types adds the parser's own text to the message, and
        // callers see that difference.
        if (type == WriteType::UInt16BE) {
          return errs::New(Format("modbus:写入类型转换失败:%+v到%s:%s", value.display(), "UInt16BE", v.error().text()));
        }
        return rejected();
      }
      if (type == WriteType::UInt16LE || type == WriteType::UInt32LE) {
        putLE(out, *v, bytes);
      } else {
        putBE(out, *v, bytes);
      }
      return {};
    }
    case WriteType::FloatBE:
    case WriteType::FloatLE:
    case WriteType::FloatBESwapped:
    case WriteType::FloatLESwapped: {
      // Doubles also arrive as text, so 0.1 is read as the nearest float, 3D CC CC CD. A value
      // beyond float range is rejected.
      auto v = parseFloat32(text);
      if (!v) return rejected();
      // Works on the bit pattern as an integer, so the shifts give the same octet order on any
      // host. For 1.5 it is 0x3FC00000, and exchanging the halves gives 0x00003FC0.
      const uint32_t bits = std::bit_cast<uint32_t>(*v);
      if (type == WriteType::FloatBE) {
        putBE(out, bits, 4);
      } else if (type == WriteType::FloatLE) {
        putLE(out, bits, 4);
      } else if (type == WriteType::FloatBESwapped) {
        // A B C D -> C D A B
        putBE(out, (bits << 16) | (bits >> 16), 4);
      } else {
        // D C B A -> B A D C
        putLE(out, (bits << 16) | (bits >> 16), 4);
      }
      return {};
    }
    case WriteType::DoubleBE:
    case WriteType::DoubleLE: {
      auto v = parseFloat64(text);
      if (!v) return rejected();
      const uint64_t bits = std::bit_cast<uint64_t>(*v);
      if (type == WriteType::DoubleBE) {
        putBE(out, bits, 8);
      } else {
        putLE(out, bits, 8);
      }
      return {};
    }
    // Already refused above; the case keeps the switch complete.
    case WriteType::Unknown: break;
  }
  return errs::New(Format("writeTypeConvertFromString无相应类型:%+v", dateType));
}

Result<std::vector<uint8_t>> WriteTypeConvert(std::string_view dateType, const ConvertValue& value) {
  std::vector<uint8_t> out;
  if (Error e = appendTypeConvert(out, dateType, value)) return Fail(std::move(e));
  return out;
}

}  // namespace relay::utils
