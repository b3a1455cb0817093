#include "utils/gbk.h"

#include <iconv.h>

#include <cerrno>

#include "base/format.h"

namespace relay::utils {
namespace {

// One conversion descriptor per thread: iconv_t carries shift state and must not be shared.
class Converter {
 public:
  Converter() : cd_(iconv_open("GBK", "UTF-8")) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // (iconv_t)-1 is how iconv_open reports a failure.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The code point of the UTF-8 sequence at `p`, or -1 when it is not a well-formed sequence.
long codePointAt(std::string_view s, std::size_t p) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(p);
  int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (n < 0 || p + static_cast<std::size_t>(n) >= s.size()) return -1;
  long cp = n == 0 ? c : c & (0x3F >> n);
  for (int i = 1; i <= n; ++i) {
    unsigned char d = b(p + static_cast<std::size_t>(i));
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  return cp;
}

}  // namespace

Error appendGBK(std::vector<uint8_t>& out, std::string_view utf8) {
  thread_local Converter conv;
  if (!conv.ok()) return errs::New("iconv: GBK conversion is not available");
  iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);  // reset shift state

  const std::size_t start = out.size();
  // GBK never needs more than two octets per character, and UTF-8 never fewer than one.
  out.resize(start + utf8.size() * 2 + 4);
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* dst = reinterpret_cast<char*>(out.data() + start);
  std::size_t dstLeft = out.size() - start;
  if (iconv(conv.get(), &in, &inLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
    const int e = errno;
    const std::size_t at = utf8.size() - inLeft;
    out.resize(start);
    const long cp = at < utf8.size() ? codePointAt(utf8, at) : -1;
    if (e == EILSEQ && cp >= 0)
      return errs::New(Format("character U+%s cannot be encoded in GBK", fmt::format("{:04X}", cp)));
    return errs::New(Format("invalid UTF-8 at octet %d", at));
  }
  out.resize(out.size() - dstLeft);
  return {};
}

}  // namespace relay::utils
