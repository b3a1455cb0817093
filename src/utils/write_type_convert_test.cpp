/*
 * Pins down the conversion of values to wire octets through tables of inputs and exact outcomes.
 * One table lists the octets expected on success, another the full error text, and a third uses
 * the "String" type to expose the intermediate decimal text. The remaining tests cover the
 * appending form, whose target must survive a failure, and the list of known type names. Error
 * wording is compared as a whole, so changing a message means changing its row here.
 */
#include "utils/write_type_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace relay::utils {
namespace {

using Bytes = std::vector<uint8_t>;

// A row that must convert. ConvertValue only views a text, so the text must outlive the table;
// string literals do.
struct OkCase {
  std::string name;
  ConvertValue value;
  Bytes want;
};

// Every type name with typical and boundary values.
TEST(WriteTypeConvert, ProducesOctetsForEveryType) {
  // Integers carry an explicit int64_t or a text. Rows come in pairs where order matters: 25090 is
  // 0x6202, so UInt16BE gives 62 02 and UInt16LE gives 02 62. For 1.5f, with bits 3F C0 00 00, the
  // "-" names exchange the 16-bit halves: 00 00 3F C0 for "FloatBE-" and C0 3F 00 00 for
  // "FloatLE-".
  const std::vector<OkCase> cases = {
      {"String", "ab中", {'a', 'b', 0xE4, 0xB8, 0xAD}},
      {"String", "", {}},
      {"String", int64_t{-12}, {'-', '1', '2'}},
      {"GBK", "中a", {0xD6, 0xD0, 'a'}},
      {"GBK", "", {}},
      {"GBKZERO", "a", {0x61, 0x30}},
      {"GBKZERO", "", {0x30}},
      {"GBKTWOZERO", "中", {0xD6, 0xD0, 0x00}},
      {"HEX", "0a1B", {0x0A, 0x1B}},
      {"HEX", "", {}},
      {"HEX", "FFff00", {0xFF, 0xFF, 0x00}},
      {"BCD", "123", {0x01, 0x23}},
      {"BCD", "1234", {0x12, 0x34}},
      {"BCD", int64_t{9}, {0x09}},
      {"ASC", "", {}},
      {"ASC", "Az9 ~", {'A', 'z', '9', ' ', '~'}},
      {"Boolean", "True", {0x01}},
      {"Boolean", "t", {0x01}},
      {"Boolean", "1", {0x01}},
      {"Boolean", "FALSE", {0x00}},
      {"Boolean", "f", {0x00}},
      {"Boolean", int64_t{0}, {0x00}},
      {"Int8", "+5", {0x05}},
      {"Int8", "-128", {0x80}},
      {"Int8", int64_t{127}, {0x7F}},
      {"UInt8", 1.0, {0x01}},
      {"UInt8", int64_t{255}, {0xFF}},
      {"UInt8", "0", {0x00}},
      {"Int16BE", "-2", {0xFF, 0xFE}},
      {"Int16LE", "-2", {0xFE, 0xFF}},
      {"Int16BE", int64_t{-32768}, {0x80, 0x00}},
      {"Int16LE", int64_t{32767}, {0xFF, 0x7F}},
      {"UInt16BE", int64_t{25090}, {0x62, 0x02}},
      {"UInt16LE", int64_t{25090}, {0x02, 0x62}},
      {"UInt16LE", int64_t{65535}, {0xFF, 0xFF}},
      {"Int32BE", int64_t{-2147483648LL}, {0x80, 0x00, 0x00, 0x00}},
      {"Int32LE", int64_t{1}, {0x01, 0x00, 0x00, 0x00}},
      {"UInt32BE", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UInt32LE", int64_t{0x01020304}, {0x04, 0x03, 0x02, 0x01}},
      {"UInt64BE", "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"UInt64BE", int64_t{258}, {0, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {"FloatBE", 1.5f, {0x3F, 0xC0, 0x00, 0x00}},
      {"FloatLE", 1.5f, {0x00, 0x00, 0xC0, 0x3F}},
      {"FloatBE-", 1.5f, {0x00, 0x00, 0x3F, 0xC0}},
      {"FloatLE-", 1.5f, {0xC0, 0x3F, 0x00, 0x00}},
      {"FloatLE", "-0", {0x00, 0x00, 0x00, 0x80}},
      {"FloatBE", 0.1, {0x3D, 0xCC, 0xCC, 0xCD}},      // double rounded to single precision
      {"FloatBE", "1e-50", {0x00, 0x00, 0x00, 0x00}},  // underflow rounds to zero
      {"FloatBE", "+Inf", {0x7F, 0x80, 0x00, 0x00}},
      {"FloatLE", std::numeric_limits<float>::max(), {0xFF, 0xFF, 0x7F, 0x7F}},
      {"DoubleBE", 1.5, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"DoubleLE", "-2", {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {"DoubleBE", 1e21, {0x44, 0x4B, 0x1A, 0xE4, 0xD6, 0xE2, 0xEF, 0x50}},
      {"DoubleLE", std::numeric_limits<double>::denorm_min(), {0x01, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = WriteTypeConvert(c.name, c.value);
    // Stops the test at the first failing row, since dereferencing a Result without a value below
    // would be invalid.
    ASSERT_TRUE(got.has_value()) << c.name << " " << c.value.display() << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << " " << c.value.display();
  }
}

// A row that must fail, with the complete message in `text`.
struct FailCase {
  std::string name;
  ConvertValue value;
  std::string text;
};

TEST(WriteTypeConvert, RejectsWithExactTexts) {
  // The rows also fix which check wins and how values are shown. "NoSuchType" with a bool reports
  // the value, because its kind is checked before the name. The double 1e39 appears as 1e+39,
  // while the text "1e39" is repeated unchanged. UInt16BE ends with the parser's reason where the
  // other integer types do not. Names are case-sensitive, so "uint8" is unknown.
  const std::vector<FailCase> cases = {
      {"UInt16LE", int64_t{65536}, "modbus:写入类型转换失败:65536到UInt16LE"},
      {"UInt8", int64_t{-1}, "modbus:写入类型转换失败:-1到UInt8"},
      {"UInt8", 1.5, "modbus:写入类型转换失败:1.5到UInt8"},
      {"UInt8", "+1", "modbus:写入类型转换失败:+1到UInt8"},
      {"Int8", int64_t{128}, "modbus:写入类型转换失败:128到Int8"},
      {"Int8", "", "modbus:写入类型转换失败:到Int8"},
      {"Int16LE", " 1", "modbus:写入类型转换失败: 1到Int16LE"},
      {"Int32BE", int64_t{2147483648LL}, "modbus:写入类型转换失败:2147483648到Int32BE"},
      {"UInt32LE", "4294967296", "modbus:写入类型转换失败:4294967296到UInt32LE"},
      {"UInt64BE", "-1", "modbus:写入类型转换失败:-1到UInt64BE"},
      {"UInt64BE", "18446744073709551616", "modbus:写入类型转换失败:18446744073709551616到UInt64BE"},
      {"UInt16BE", int64_t{70000},
       "modbus:写入类型转换失败:70000到UInt16BE:ParseUint: parsing \"70000\": value out of range"},
      {"UInt16BE", "x1", "modbus:写入类型转换失败:x1到UInt16BE:ParseUint: parsing \"x1\": invalid syntax"},
      {"FloatBE", "1e39", "modbus:写入类型转换失败:1e39到FloatBE"},
      {"FloatLE", 1e39, "modbus:写入类型转换失败:1e+39到FloatLE"},
      {"FloatLE", "0x1p3", "modbus:写入类型转换失败:0x1p3到FloatLE"},
      {"FloatLE", "1.5x", "modbus:写入类型转换失败:1.5x到FloatLE"},
      {"DoubleBE", "1e400", "modbus:写入类型转换失败:1e400到DoubleBE"},
      {"DoubleLE", ".", "modbus:写入类型转换失败:.到DoubleLE"},
      {"Boolean", int64_t{2}, "modbus:写入类型转换失败:2到Boolean"},
      {"Boolean", "yes", "modbus:写入类型转换失败:yes到Boolean"},
      {"BCD", "", "modbus:写入类型转换失败:到BCD:Str2Bcd2byte传入字符串为空"},
      {"BCD", "12a", "modbus:写入类型转换失败:12a到BCD:Atoi: parsing \"a\": invalid syntax"},
      {"BCD", int64_t{-5}, "modbus:写入类型转换失败:-5到BCD:Atoi: parsing \"-\": invalid syntax"},
      {"HEX", "abc", "modbus:写入类型转换失败:abc到HEX:odd length hex string"},
      {"HEX", "zz", "modbus:写入类型转换失败:zz到HEX:invalid hex byte: 0x7A"},
      {"GBK", "😀", "modbus:写入类型转换失败:😀到GBK:character U+1F600 cannot be encoded in GBK"},
      {"GBK", std::string_view("a\xff", 2), "modbus:写入类型转换失败:a\xff到GBK:invalid UTF-8 at octet 1"},
      {"ASC", "é", "modbus:写入类型转换失败:é到ASC:non-ASCII octet at 0"},
      {"UInt64LE", int64_t{1}, "writeTypeConvertFromString无相应类型:UInt64LE"},
      {"uint8", int64_t{1}, "writeTypeConvertFromString无相应类型:uint8"},
      {"UInt8", true, "写入命令,值转换,无相应的数据类型:bool"},
      {"NoSuchType", true, "写入命令,值转换,无相应的数据类型:bool"},
      {"UInt8", uint64_t{1}, "写入命令,值转换,无相应的数据类型:uint64"},
      {"UInt8", ConvertValue(), "写入命令,值转换,无相应的数据类型:<nil>"},
  };
  for (const auto& c : cases) {
    auto got = WriteTypeConvert(c.name, c.value);
    ASSERT_FALSE(got.has_value()) << c.name << " " << c.value.display();
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// "String" copies the intermediate text without parsing it, so its octets show exactly what the
// other types would be given.
TEST(WriteTypeConvert, NumbersBecomeShortestPlainText) {
  // The float and double rows differ on purpose: 1e21f is not exactly 10^21, so its plain digits
  // show the nearest float. Negative zero keeps its sign as "-0", and the lowest int64_t is built
  // by subtraction because its magnitude does not fit a signed literal.
  const std::vector<std::pair<ConvertValue, std::string>> cases = {
      {1.5f, "1.5"},
      {0.1f, "0.1"},  // the single-precision value, not 0.100000001490116
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e21f, "1000000020040877342720"},
      {1.25e-7, "0.000000125"},
      {-0.0, "-0"},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) {
    auto got = WriteTypeConvert("String", v);
    ASSERT_TRUE(got.has_value());
    // display() labels the row and may use an exponent, so it need not match `want`.
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << v.display();
  }
}

TEST(WriteTypeConvert, FailureLeavesAppendTargetUntouched) {
  // Starts with one octet already present, so both lost and leftover octets would show.
  std::vector<uint8_t> out = {0x68};
  // The returned Error is true on failure, so EXPECT_TRUE here expects a rejection: an odd digit
  // count, a character outside GBK, and 256 where 255 is the maximum.
  EXPECT_TRUE(appendTypeConvert(out, "HEX", "0a0"));
  // The "a" before the refused character can be converted, so this row checks that partial output
  // is removed.
  EXPECT_TRUE(appendTypeConvert(out, "GBK", "a😀"));
  EXPECT_TRUE(appendTypeConvert(out, "UInt8", int64_t{256}));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x68}));
  // EXPECT_FALSE means success here: 0x6201 is appended low octet first, after the existing 0x68.
  EXPECT_FALSE(appendTypeConvert(out, "UInt16LE", int64_t{0x6201}));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x68, 0x01, 0x62}));
}

TEST(WriteTypeConvert, KnowsExactlyTheTwentyFiveNames) {
  // The count must change together with the name list and the enum that is indexed in the same
  // order.
  EXPECT_EQ(std::size(kWriteTypeNames), 25u);
  for (auto name : kWriteTypeNames) {
    // "1" is valid for all the types except HEX, which needs an even number of digits.
    auto got = WriteTypeConvert(name, name == "HEX" ? "01" : "1");
    EXPECT_TRUE(got.has_value()) << name;
  }
}

}  // namespace
}  // namespace relay::utils
