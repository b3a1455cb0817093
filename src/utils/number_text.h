// Number <-> text in the forms the value converter needs: shortest round-trip decimal in plain
// positional notation, and strict decimal parsing with range checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace relay::utils {

// Room for the longest plain form of any double (a subnormal needs over 340 characters).
using NumberTextBuffer = std::array<char, 512>;

// The shortest decimal text that reads back to exactly `v` at the value's own precision, without
// an exponent: 1.5 -> "1.5", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001". Not-a-number
// and the infinities are "NaN", "+Inf" and "-Inf". The result views `buf`.
std::string_view formatPlain(double v, NumberTextBuffer& buf);
std::string_view formatPlain(float v, NumberTextBuffer& buf);
std::string_view formatInt(int64_t v, NumberTextBuffer& buf);

// The shortest text that reads back, exponent allowed (1e+21): how values appear in messages.
std::string displayNumber(double v);
std::string displayNumber(float v);

// Base-10 integers: an optional "+" or "-" for the signed parser, digits only otherwise. Fails
// with `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`, prefixed
// with the parser's name ("ParseInt: ", "ParseUint: ").
Result<int64_t> parseInt(std::string_view s, int bits);
Result<uint64_t> parseUint(std::string_view s, int bits);
// Decimal floating-point text (optional sign, digits with an optional point, optional exponent,
// or "inf", "infinity", "nan" in any case), rounded to the nearest value. A value beyond the
// type's range fails; one below its smallest magnitude becomes zero or subnormal.
Result<float> parseFloat32(std::string_view s);
Result<double> parseFloat64(std::string_view s);

}  // namespace relay::utils
