// Packed BCD of a digit string.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relay::utils {

// "1234" -> 12 34; an odd count gets a leading zero digit: "123" -> 01 23. Fails with
// "Str2Bcd2byte传入字符串为空" for the empty text and with the digit parser's error
// (`Atoi: parsing "a": invalid syntax`) at the first character that is not 0-9.
Result<std::vector<uint8_t>> str2Bcd2byte(std::string_view inStr);

}  // namespace relay::utils
