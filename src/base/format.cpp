/*
 * Renders printf-style text into a caller's string. formatArgs walks the format once, copying
 * literal runs and handing each argument to the function stored beside it in its FmtArg, which may
 * come back to the helpers here for hex, floating-point and duration text. Mistakes in a format
 * turn into visible markers in the output rather than failures. The output string is only appended
 * to, so text already in it stays.
 */
#include "base/format.h"

#include <cmath>

namespace relay {
namespace fmtdetail {

// The parts are views into `names`, so that text must outlive the result; RELAY_FIELDS passes a
// string literal, which does.
std::vector<std::string_view> splitNames(std::string_view names) {
  std::vector<std::string_view> out;
  while (!names.empty()) {
    auto comma = names.find(',');
    auto part = names.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\n')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\n')) part.remove_suffix(1);
    out.push_back(part);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

void appendHex(std::string& out, const unsigned char* p, std::size_t n, bool space) {
  // Every sent frame's log line goes through here: size once and fill in place.
  static constexpr char digits[] = "0123456789ABCDEF";
  // Without this, n * 3 - 1 would wrap for n = 0. Four octets with blanks take 4 * 3 - 1 = 11
  // characters.
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + (space ? n * 3 - 1 : n * 2));
  char* w = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    if (space && i) *w++ = ' ';
    *w++ = digits[p[i] >> 4];
    *w++ = digits[p[i] & 0x0F];
  }
}

void appendBadVerb(std::string& out, FmtSpec s, std::string_view plain) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += plain;
  out += ')';
}

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

std::string goDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) return out + std::to_string(u) + "ns";
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      // Adding the unit puts a 1 in front so that leading zeros survive to_string: rest 50000 of
      // unit 1000000 gives 1050000, then "050000" and finally "05".
      std::string f = std::to_string(rest + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += '.' + f;
    }
    return s;
  };
  if (u < 1000000) return out + frac(u, 1000) + "us";
  if (u < 1000000000) return out + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000, sub = u % 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, sec = secs % 60;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear even as 0 once hours are present: 3600 s gives "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += frac(sec * 1000000000 + sub, 1000000000) + "s";
  return out;
}

}  // namespace fmtdetail

Error formatArgs(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  Error wrapped;
  bool haveWrapped = false;
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    while (i < n && (format[i] == '+' || format[i] == ' ')) {
      (format[i] == '+' ? s.plus : s.space) = true;
      ++i;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = format[i++];
    if (s.verb == '%' && !s.plus && !s.space) {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    const bool known = s.verb == 's' || s.verb == 'd' || s.verb == 'v' || s.verb == 'w' || s.verb == 'X';
    // Widths and precisions are not parsed: "%5d" with 7 takes 5 as the verb, prints "%!5(7)" and
    // then copies the d.
    if (!known) {
      std::string plain;
      a.fn(plain, FmtSpec{}, a.p);
      fmtdetail::appendBadVerb(out, s, plain);
      continue;
    }
    if (s.verb == 'w') {
      if (a.err == nullptr) {
        std::string plain;
        a.fn(plain, FmtSpec{}, a.p);
        fmtdetail::appendBadVerb(out, s, plain);
        continue;
      }
      // A separate flag is needed because the first %w may hold an absent error, which still
      // counts as the first and leaves the cause absent.
      if (!haveWrapped) {
        wrapped = *a.err;
        haveWrapped = true;
      }
    }
    a.fn(out, s, a.p);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].fn(out, FmtSpec{}, args[k].p);
    }
    out += ')';
  }
  return wrapped;
}

void joinArgs(std::string& out, std::span<const FmtArg> args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k) out += ' ';
    args[k].fn(out, FmtSpec{}, args[k].p);
  }
}

}  // namespace relay
