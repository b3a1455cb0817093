#include "utils/bcd.h"

#include "base/format.h"

namespace relay::utils {
namespace {

// Length of the UTF-8 sequence that starts with `c` (1 for a stray octet), so that the error
// quotes the whole offending character.
std::size_t sequenceLength(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

Result<std::vector<uint8_t>> str2Bcd2byte(std::string_view inStr) {
  if (inStr.empty()) return Fail(errs::New("Str2Bcd2byte传入字符串为空"));
  for (std::size_t i = 0; i < inStr.size(); ++i) {
    const char c = inStr[i];
    if (c < '0' || c > '9') {
      std::string_view ch = inStr.substr(i, sequenceLength(static_cast<unsigned char>(c)));
      return Fail(errs::New(Format("Atoi: parsing \"%s\": invalid syntax", ch)));
    }
  }
  std::vector<uint8_t> out;
  out.reserve(inStr.size() / 2 + 1);
  std::size_t i = 0;
  if (inStr.size() % 2 == 1) {
    out.push_back(static_cast<uint8_t>(inStr[0] - '0'));
    i = 1;
  }
  for (; i < inStr.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(((inStr[i] - '0') << 4) | (inStr[i + 1] - '0')));
  }
  return out;
}

}  // namespace relay::utils
