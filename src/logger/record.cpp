/*
 * Turns one log record into one finished line, as JSON, as key=value text or in a plain form that
 * starts with date and severity. encodeRecord drives the work: it writes time, severity and
 * message in the chosen form, then the two attribute lists, through helpers that append to the
 * same output string. Text passes through a UTF-8 decoder so that invalid bytes and unprintable
 * characters come out escaped. The one state kept between calls is a per-thread cache of the
 * calendar part of JSON times, so no locking is needed.
 */
#include "logger/record.h"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace relay::logger::detail {

namespace {

// A local time split up for printing; nanos lies in 0 to 999999999 even for times before 1970.
struct LocalParts {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

LocalParts localParts(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before the epoch leave a negative rest. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalParts p;
  // Fills the caller's own struct, so threads do not share a buffer as they would with localtime.
  localtime_r(&secs, &p.tm);
  p.nanos = frac;
  p.offset = p.tm.tm_gmtoff;
  return p;
}

// '-' and 'T' give 2026-06-16T10:39:59, '/' and ' ' give 2026/06/16 10:39:59. tm counts years from
// 1900 and months from 0.
void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char mid) {
  fmt::format_to(std::back_inserter(out), "{:04}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, dateSep,
                 tm.tm_mon + 1, dateSep, tm.tm_mday, mid, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void appendZone(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // gives 3 and 210 % 60 = 30, written -03:30.
  long a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1.
std::pair<long, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // Checked before the loop, which reads up to s[i + len - 1]. Length 0 means a byte from 0x80 to
  // 0xC1, which cannot start a sequence.
  if (len == 0 || i + len > s.size()) return {-1, 1};
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // E4 B8 AD gives 4, then 0x138, then 0x4E2D.
  long cp = b0 & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects code points written longer than needed, those above 0x10FFFF and surrogates. Two-byte
  // forms need no length check, as their first byte starts at 0xC2.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, len};
}

// Leaves out the ASCII space, which the callers test for themselves.
bool isUnicodeSpace(long cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool isPrintableRune(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (isUnicodeSpace(cp)) return false;
  // U+FFFD found in the input is a real character and is kept; an invalid byte is told apart by
  // the code point -1.
  if (cp == 0xFEFF || cp == 0xFFFD || (cp >= 0xFFF9 && cp <= 0xFFFB)) return cp == 0xFFFD;
  return true;
}

// Printable ASCII other than space, '=' and '"': a byte that never needs quoting or escaping in
// a text value. Frame lines are mostly such bytes, so they skip the rune decoding.
bool plainAscii(unsigned char c) { return c > ' ' && c < 0x7F && c != '=' && c != '"'; }

bool needsQuoting(std::string_view s) {
  // An empty value is quoted so that key="" shows a value is there.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    if (plainAscii(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    // Letters outside ASCII need no quotes by themselves; a newline does, because it is not
    // printable.
    if (cp < 0 || cp == ' ' || cp == '=' || cp == '"' || !isPrintableRune(cp)) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // The scan below also stops at bytes from 0x80 up, whether char is signed (they are negative)
    // or unsigned (they exceed 0x7F), and leaves them to the decoder.
    std::size_t plain = i;
    // Printable ASCII goes as it is, except the quote and the backslash.
    while (plain < s.size() && s[plain] >= ' ' && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\') ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0) {
      // Only the one bad byte is escaped, as len is 1 here, and decoding resumes at the next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == ' ' || isPrintableRune(cp)) {
      out.append(s.substr(i, len));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
    }
    i += len;
  }
  out += '"';
}

void appendDouble(std::string& out, double v) { fmtdetail::appendDouble(out, v); }

void appendJsonValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            appendDouble(out, x);
          } else {
            // JSON has no NaN or infinity; keep the record valid.
            std::string s;
            appendDouble(s, x);
            appendJsonString(out, s);
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

// Differs from the JSON version in two ways: strings are quoted only when needed, and NaN or
// infinity is written bare, since text has no number syntax to break.
void appendTextAttrValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendTextValue(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, x);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

}  // namespace

void appendTimeRFC3339Nano(std::string& out, SystemTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  // Rounds down as localParts does, so the cached second is the one its calendar part belongs to.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // Records come many to a second: the calendar part is worked out once per second per thread
  // (and again when the time zone setting changes, as tests do).
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local std::string date, zone, cachedTz;
  const char* tz = std::getenv("TZ");
  const std::string_view tzNow = tz ? tz : "";
  // INT64_MIN is no second a nanosecond count can reach, so the first call on a thread always
  // fills the cache. Comparing for inequality also handles times that go backwards.
  if (secs != cachedSecond || tzNow != cachedTz) {
    cachedTz = tzNow;
    auto p = localParts(t);
    date.clear();
    appendDateTime(date, p.tm, '-', 'T');
    zone.clear();
    appendZone(zone, p.offset);
    cachedSecond = secs;
  }
  out += date;
  if (frac) {
    // Slot 0 holds the point and slots 9 to 1 are filled from the right. 500000000 gives
    // .500000000, trimmed to .5; frac is not zero, so trimming stops before the point.
    char digits[10] = {'.'};
    for (int i = 9; i >= 1; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    int n = 10;
    while (digits[n - 1] == '0') --n;
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += zone;
}

void appendTimeRFC3339Milli(std::string& out, SystemTime t) {
  auto p = localParts(t);
  appendDateTime(out, p.tm, '-', 'T');
  // Cut, not rounded, so 59.9996 s prints as 59.999 and never needs a carry into the next second.
  fmt::format_to(std::back_inserter(out), ".{:03}", p.nanos / 1000000);
  appendZone(out, p.offset);
}

void appendTimePlain(std::string& out, SystemTime t) {
  auto p = localParts(t);
  appendDateTime(out, p.tm, '/', ' ');
}

// The views point to string literals and stay valid. A value outside the enum is shown as INFO.
std::string_view severityName(Severity s) {
  switch (s) {
    case Severity::Debug: return "DEBUG";
    case Severity::Info: return "INFO";
    case Severity::Warn: return "WARN";
    case Severity::Error: return "ERROR";
  }
  return "INFO";
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the current run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0x7F passes unescaped here, unlike in the text form, because JSON allows it in strings.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto [cp, len] = decodeRune(s, i);
      // Valid sequences join the current run. U+2028 and U+2029 are legal JSON but are line ends
      // in older JavaScript, so they are escaped.
      if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.substr(run, i - run));
      out += cp < 0 ? "\\ufffd" : (cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      run = i;
      continue;
    }
    // The pending run must go out before the escape or the bytes would change order; run then
    // restarts after the escaped byte.
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Either list may be null. attrs come before extra in the order given, and a key present in both
// is written twice.
std::string encodeRecord(RecordForm form, SystemTime t, Severity s, std::string_view msg,
                         const std::vector<Attr>* attrs, const std::vector<Attr>* extra) {
  std::string out;
  // Room for the fixed parts and a few fields, to save regrowth; longer records still grow as
  // needed.
  out.reserve(96 + msg.size());
  if (form == RecordForm::Json) {
    out += "{\"time\":\"";
    appendTimeRFC3339Nano(out, t);
    out += "\",\"level\":\"";
    out += severityName(s);
    out += "\",\"msg\":";
    appendJsonString(out, msg);
    for (const auto* list : {attrs, extra}) {
      if (!list) continue;
      for (const auto& a : *list) {
        out += ',';
        appendJsonString(out, a.key);
        out += ':';
        appendJsonValue(out, a.value);
      }
    }
    out += "}\n";
    return out;
  }
  if (form == RecordForm::Text) {
    out += "time=";
    appendTimeRFC3339Milli(out, t);
    out += " level=";
    out += severityName(s);
    out += " msg=";
    appendTextValue(out, msg);
  } else {
    appendTimePlain(out, t);
    out += ' ';
    out += severityName(s);
    out += ' ';
    // The plain form copies the message without quoting, as in "INFO hello count=3"; the
    // attributes after it follow the text rules.
    out += msg;
  }
  for (const auto* list : {attrs, extra}) {
    if (!list) continue;
    for (const auto& a : *list) {
      out += ' ';
      appendTextValue(out, a.key);
      out += '=';
      appendTextAttrValue(out, a.value);
    }
  }
  // The newline is part of the record, so a sink can pass on the whole line in one write.
  out += '\n';
  return out;
}

}  // namespace relay::logger::detail
