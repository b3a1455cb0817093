// UTF-8 to GBK through the C library's iconv.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relay::utils {

// Appends the GBK form of `utf8` to `out`. A character that GBK cannot represent, or input that
// is not UTF-8, fails the whole conversion ("character U+1F600 cannot be encoded in GBK",
// "invalid UTF-8 at octet 3") and leaves `out` as it was. Safe from any thread.
Error appendGBK(std::vector<uint8_t>& out, std::string_view utf8);

}  // namespace relay::utils
