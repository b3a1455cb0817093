/*
 * Checks the double that each kind of input converts to, the exact wording of conversion errors,
 * and the names and JSON form of field types. Text cases are tables of input and expected result,
 * with the input attached to each failure message. Native numbers and JSON values are then checked
 * for the same rounding and the same errors as text.
 */
#include "numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace relay::numberx {
namespace {

TEST(FieldType, StringNamesTheFourKnownTypes) {
  EXPECT_EQ(FieldTypeFloat.String(), "float");
  EXPECT_EQ(FieldTypeString.String(), "string");
  EXPECT_EQ(FieldTypeBoolean.String(), "boolean");
  EXPECT_EQ(FieldTypeInteger.String(), "integer");
  // Matching is exact: a different case ("Float") or a short form ("bool") is unknown.
  for (const char* other : {"", "Float", "double", "bool"}) EXPECT_EQ(FieldType(other).String(), "UNKNOWN") << other;
  EXPECT_EQ(Format("%s", FieldType("x")), "UNKNOWN");
}

TEST(FieldType, JsonFormIsItsName) {
  FieldType t;
  // Unmarshal returns an error, so false means success.
  ASSERT_FALSE(json::Unmarshal(R"("integer")", t));
  EXPECT_EQ(t, FieldTypeInteger);
  // Encoding writes the stored name, not String(), so an unknown name survives instead of becoming
  // "UNKNOWN".
  EXPECT_EQ(json::Marshal(FieldType("odd")).value(), R"("odd")");
}

TEST(GetFloat, Texts) {
  struct Case {
    std::string text;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; the tie goes to the even one, 2^53.
  // "1e-400" is too small for a double and gives 0 rather than an error.
  for (const Case& c : std::vector<Case>{{"12.5", 12.5},
                                         {"-3", -3},
                                         {"+4", 4},
                                         {"1e3", 1000},
                                         {".5", 0.5},
                                         {"5.", 5},
                                         {"1e-400", 0},
                                         {"9007199254740993", 9007199254740992.0}}) {
    auto r = GetFloat(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Infinity and NaN are valid when written out, in any letter case; only a number that overflows
  // is an error.
  EXPECT_TRUE(std::isinf(GetFloat("-Inf").value()));
  EXPECT_TRUE(std::isnan(GetFloat("NaN").value()));

  struct Bad {
    std::string text;
    std::string error;
  };
  // "+-1" guards the sign rule: dropping its plus would leave "-1", which parses. "0x10" fails
  // because parsing stops at the 'x' after reading 0.
  for (const Bad& b : std::vector<Bad>{
           {"12abc", R"(转换值 12abc 到 float 错误,parsing "12abc": invalid syntax)"},
           {"abc", R"(转换值 abc 到 float 错误,parsing "abc": invalid syntax)"},
           {"", R"(转换值  到 float 错误,parsing "": invalid syntax)"},
           {" 12", R"(转换值  12 到 float 错误,parsing " 12": invalid syntax)"},
           {"12 ", R"(转换值 12  到 float 错误,parsing "12 ": invalid syntax)"},
           {"+-1", R"(转换值 +-1 到 float 错误,parsing "+-1": invalid syntax)"},
           {"+", R"(转换值 + 到 float 错误,parsing "+": invalid syntax)"},
           {"0x10", R"(转换值 0x10 到 float 错误,parsing "0x10": invalid syntax)"},
           {"1e400", R"(转换值 1e400 到 float 错误,parsing "1e400": value out of range)"},
       }) {
    auto r = GetFloat(b.text);
    ASSERT_FALSE(r) << b.text;
    // Compares the whole message, so the blanks in " 12" and "12 " must be kept in both places
    // that quote the text.
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(GetFloat, NumbersAndBooleans) {
  EXPECT_EQ(GetFloat(int8_t{-8}).value(), -8);
  EXPECT_EQ(GetFloat(int16_t{-16}).value(), -16);
  EXPECT_EQ(GetFloat(int32_t{-32}).value(), -32);
  EXPECT_EQ(GetFloat(int64_t{-64}).value(), -64);
  EXPECT_EQ(GetFloat(uint8_t{8}).value(), 8);
  EXPECT_EQ(GetFloat(uint16_t{16}).value(), 16);
  EXPECT_EQ(GetFloat(uint32_t{32}).value(), 32);
  EXPECT_EQ(GetFloat(7).value(), 7);
  EXPECT_EQ(GetFloat(7u).value(), 7);
  // This is -2^63, a power of two, so the conversion is exact.
  EXPECT_EQ(GetFloat(std::numeric_limits<int64_t>::min()).value(), -9223372036854775808.0);
  // More than 53 significant bits: the nearest double.
  EXPECT_EQ(GetFloat(uint64_t{18446744073709551615u}).value(), 18446744073709551616.0);
  EXPECT_EQ(GetFloat(uint64_t{9007199254740993u}).value(), 9007199254740992.0);
  // Widening keeps the float's own value, which differs from the double 0.1.
  EXPECT_EQ(GetFloat(0.1f).value(), static_cast<double>(0.1f));
  EXPECT_EQ(GetFloat(21.5).value(), 21.5);
  EXPECT_EQ(GetFloat(true).value(), 1);
  EXPECT_EQ(GetFloat(false).value(), 0);
  EXPECT_EQ(GetFloat(std::string_view("2")).value(), 2);
  EXPECT_EQ(GetFloat(nullptr).error().text(), "不能转浮点数,数据类型未知或错误");
}

TEST(GetFloat, JsonValuesByKind) {
  json::Value fields;
  ASSERT_FALSE(json::Unmarshal(R"({"n":21.5,"i":3,"t":"12.5","b":true,"f":false,"bad":"abc",
                                   "null":null,"obj":{"a":1},"arr":[1]})",
                               fields));
  EXPECT_EQ(GetFloat(fields["n"]).value(), 21.5);
  EXPECT_EQ(GetFloat(fields["i"]).value(), 3);
  EXPECT_EQ(GetFloat(fields["t"]).value(), 12.5);
  EXPECT_EQ(GetFloat(fields["b"]).value(), 1);
  EXPECT_EQ(GetFloat(fields["f"]).value(), 0);
  EXPECT_EQ(GetFloat(fields["bad"]).error().text(), R"(转换值 abc 到 float 错误,parsing "abc": invalid syntax)");
  // Each key is present, so these test the kind of the value: null, object and array share one
  // error.
  for (const char* k : {"null", "obj", "arr"}) {
    EXPECT_EQ(GetFloat(fields[k]).error().text(), "不能转浮点数,数据类型未知或错误") << k;
  }
  // Values built in code keep their integer kinds.
  EXPECT_EQ(GetFloat(json::Value(int64_t{-5})).value(), -5);
  // 2^64 - 1 is above the int64_t range, so it must be read as unsigned; it rounds to 2^64.
  EXPECT_EQ(GetFloat(json::Value(uint64_t{18446744073709551615u})).value(), 18446744073709551616.0);
}

}  // namespace
}  // namespace relay::numberx
