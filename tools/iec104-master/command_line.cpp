/*
 * Turns the argument vector into an Options value or a one-line error. One index walks the
 * arguments twice without going back: the first loop takes options until a word that does not
 * begin with "--", the second takes the rest as steps with their operands. Checks that compare
 * options with each other sit between the loops, so the steps are read against settled options.
 * The first error ends the parse, and no partly filled Options is returned. Step::name maps a
 * parsed kind back to the word that the step loop accepts.
 */
#include "command_line.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace relay::master104 {
namespace {

// Accepts s only when the whole of it is one number within lo..hi; anything else gives nullopt.
// "24x" fails because parsing stops at the x, and a number too large for long long fails through
// ec.
std::optional<long long> integer(std::string_view s, long long lo, long long hi) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars does not know the 0x prefix: left in place, "0x102" would read as 0 and stop at
    // the x. With it removed, "102" in base 16 gives 258.
    base = 16;
    s.remove_prefix(2);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Seconds, fractions allowed, above 0 and at most a day.
std::optional<std::chrono::milliseconds> seconds(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Written as !(v > 0) so that "nan", which from_chars accepts, is refused as well; "inf" fails
  // the upper bound.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !(v > 0) || v > 86400) return std::nullopt;
  // Rounding up keeps a tiny positive time from becoming zero: 0.0001 gives 1 ms, while 0.25 gives
  // exactly 250 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(v * 1000)));
}

}  // namespace

// The words must match those ParseCommandLine compares against. Both directions of a regulating
// step share the word "step"; the direction is kept in value only.
std::string Step::name() const {
  switch (kind) {
    case Kind::GI: return "gi";
    case Kind::CI: return "ci";
    case Kind::Clock: return "clock";
    case Kind::Select: return "select";
    case Kind::Execute: return "execute";
    case Kind::Cancel: return "cancel";
    case Kind::Command: return "command";
    case Kind::TestFR: return "testfr";
    case Kind::Watch: return "watch";
    case Kind::Sleep: return "sleep";
    case Kind::Switch: return "switch";
    case Kind::Cut: return "cut";
    case Kind::Single: return "single";
    case Kind::RegulatingStep: return "step";
    case Kind::SetNormalised: return "setpoint-normalised";
    case Kind::SetScaled: return "setpoint-scaled";
    case Kind::SetFloat: return "setpoint-float";
    case Kind::Bitstring: return "bitstring";
  }
  // Reached only if kind holds none of the enumerators above. As the switch has no default label,
  // compilers can warn when a new kind is added without a word.
  return "?";
}

// The defaults and ranges quoted in this text are typed by hand, not taken from Options or the
// parser, so a change to either has to be repeated here.
std::string Usage() {
  return "usage: iec104-master [--host H] [--port P] [--ca N] [--timeout S] [--json] [--strict] [--k N] [--w N]\n"
         "       [--time] [--select] [--tls-ca FILE [--tls-cert FILE --tls-key FILE]]\n"
         "       [--standby [--standby-host H] [--standby-port P]] STEP...\n"
         "  Connects to an IEC 104 station (default 127.0.0.1:2404, common address 1), sends STARTDT\n"
         "  and runs the steps in order on that connection. --timeout bounds every awaited\n"
         "  answer in seconds (default 10); --json prints one JSON object per line. --strict checks the\n"
         "  station as a standard master would: qualifiers echoed, at most --k frames unacknowledged,\n"
         "  no I-frame before STARTDT con, an executed command terminated, STOPDT con at the end.\n"
         "  --time sends every command in its time-tagged form (CP56Time2a, UTC now); --select makes\n"
         "  the single, step and set-point steps select before they execute.\n"
         "  --tls-ca speaks TLS (1.2 or later): the station's certificate must be issued by that CA\n"
         "  and name the host given in --host; --tls-cert and --tls-key are the master's certificate\n"
         "  and private key (PEM).\n"
         "  --standby opens a second connection of the same redundancy group (to --standby-host and\n"
         "  --standby-port, default --host and --port; either implies --standby). The first, [A], is\n"
         "  started as usual; the standby, [B], stays stopped: it answers TESTFR act and sends its own\n"
         "  after min(--timeout, 20s) without traffic. Every point and every switch-over prints with\n"
         "  the connection it came on, time-tagged points with their CP56Time2a to the millisecond.\n"
         "  Each connection keeps its own numbering and --strict checks; a failure names [A] or [B].\n"
         "  With --tls-ca the standby's certificate must name --standby-host.\n"
         "steps:\n"
         "  gi                    general interrogation, prints every point\n"
         "  ci                    counter interrogation, prints every integrated total\n"
         "  clock                 clock synchronisation with the local time\n"
         "  select IOA on|off     double command select\n"
         "  execute IOA on|off    double command execute\n"
         "  cancel IOA on|off     double command cancel (deactivation)\n"
         "  command IOA on|off    select, then execute\n"
         "  single IOA on|off     single command execute\n"
         "  step IOA lower|higher regulating step command execute\n"
         "  setpoint-normalised IOA NVA   set-point, normalised (-32768..32767)\n"
         "  setpoint-scaled IOA N         set-point, scaled (-32768..32767)\n"
         "  setpoint-float IOA X          set-point, short float\n"
         "  bitstring IOA N               bitstring of 32 bits (0..4294967295, or 0x...)\n"
         "  testfr                TESTFR act, waits for the confirmation\n"
         "  watch SECONDS         stays connected and prints every point that arrives\n"
         "  sleep SECONDS         stays connected without sending anything\n"
         "  switch                (--standby) STOPDT act on the started connection, waits for STOPDT\n"
         "                        con, then STARTDT act on the standby and waits for STARTDT con\n"
         "  cut                   (--standby) closes the started connection without STOPDT, STARTDT\n"
         "                        on the standby, then connects the closed one again as the standby\n"
         "exit status: 0 success, 1 protocol error or connection failure, 2 bad command line\n";
}

tl::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& args) {
  using Fail = tl::unexpected<std::string>;
  Options o;
  std::size_t i = 0;
  // Moves the shared index onto the value it returns, so the loop's own ++i then lands on the next
  // option. At the end of the arguments it returns nullopt and leaves the index alone.
  auto value = [&]() -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Ends the options at the first step word. An option placed after a step is therefore read as
    // a step: in "gi --json" the second word is reported as an unknown step.
    if (a.rfind("--", 0) != 0) break;
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--strict") {
      o.strict = true;
      continue;
    }
    if (a == "--time") {
      o.time = true;
      continue;
    }
    if (a == "--select") {
      o.select = true;
      continue;
    }
    if (a == "--standby") {
      o.standby = true;
      continue;
    }
    // From here on an option takes a value, which is fetched before the name is checked. An
    // unknown option in last place is thus reported as needing a value, and one followed by
    // another word as unknown.
    auto v = value();
    if (!v) return Fail(fmt::format("{} needs a value", a));
    if (a == "--host") {
      if (v->empty()) return Fail("--host needs a value");
      o.host = *v;
    } else if (a == "--port" || a == "--standby-port") {
      // Refusing 0 keeps that number free for standbyPort, where it means that the port of --port
      // is used.
      auto n = integer(*v, 1, 65535);
      if (!n) return Fail(fmt::format("{} {}: not a port number", a, *v));
      (a == "--port" ? o.port : o.standbyPort) = static_cast<uint16_t>(*n);
      // Naming a port for the standby asks for one, so "--standby-port 2406 switch" passes the
      // later test for --standby without the flag itself.
      if (a == "--standby-port") o.standby = true;
    } else if (a == "--standby-host") {
      if (v->empty()) return Fail("--standby-host needs a value");
      o.standbyHost = *v;
      o.standby = true;
    } else if (a == "--ca") {
      auto n = integer(*v, 0, 65535);
      if (!n) return Fail(fmt::format("--ca {}: not a common address (0..65535)", *v));
      o.ca = static_cast<uint16_t>(*n);
    } else if (a == "--timeout") {
      auto d = seconds(*v);
      if (!d) return Fail(fmt::format("--timeout {}: not a number of seconds", *v));
      o.timeout = *d;
    } else if (a == "--tls-ca" || a == "--tls-cert" || a == "--tls-key") {
      if (v->empty()) return Fail(fmt::format("{} needs a file", a));
      (a == "--tls-ca" ? o.tlsCa : a == "--tls-cert" ? o.tlsCert : o.tlsKey) = *v;
    } else if (a == "--k" || a == "--w") {
      auto n = integer(*v, 1, 32767);
      if (!n) return Fail(fmt::format("{} {}: not a window size (1..32767)", a, *v));
      (a == "--k" ? o.k : o.w) = static_cast<int>(*n);
    } else {
      return Fail(fmt::format("unknown option {}", a));
    }
  }
  // Done after the loop because the two options may come in either order. The defaults take part:
  // "--k 4" alone fails, as w is still 8, and needs a "--w" of 4 or less beside it.
  if (o.w > o.k) return Fail(fmt::format("--w {} exceeds --k {}", o.w, o.k));
  // The two emptiness tests differ exactly when one of the pair is given without the other.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return Fail("--tls-cert and --tls-key go together");
  // The check above has made certificate and key both set or both empty, so testing the
  // certificate covers the key too.
  if (!o.tlsCert.empty() && o.tlsCa.empty()) return Fail("--tls-cert needs --tls-ca");

  // Goes on from the word that ended the options. Each branch moves the index over its operands,
  // and ++i then passes the last word used.
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    Step s;
    if (word == "gi") {
      s.kind = Step::Kind::GI;
    } else if (word == "ci") {
      s.kind = Step::Kind::CI;
    } else if (word == "clock") {
      s.kind = Step::Kind::Clock;
    } else if (word == "testfr") {
      s.kind = Step::Kind::TestFR;
    } else if (word == "switch" || word == "cut") {
      if (!o.standby) return Fail(fmt::format("{} needs --standby", word));
      s.kind = word == "switch" ? Step::Kind::Switch : Step::Kind::Cut;
    } else if (word == "select" || word == "execute" || word == "cancel" || word == "command") {
      s.kind = word == "select"    ? Step::Kind::Select
               : word == "execute" ? Step::Kind::Execute
               : word == "cancel"  ? Step::Kind::Cancel
                                   : Step::Kind::Command;
      // Two more words must follow. For "select 24577" the index is 0 and the size 2, so 0 + 2 >=
      // 2 reports the missing state before args[i + 2] is read.
      if (i + 2 >= args.size()) return Fail(fmt::format("{} needs IOA and on|off", word));
      // The upper limit is the largest number that fits the three address octets of an ASDU;
      // 16777216 is the first one refused.
      auto ioa = integer(args[i + 1], 0, 0xFFFFFF);
      if (!ioa) return Fail(fmt::format("{} {}: not an information object address", word, args[i + 1]));
      const std::string& state = args[i + 2];
      if (state != "on" && state != "off")
        return Fail(fmt::format("{} {} {}: state must be on or off", word, args[i + 1], state));
      s.ioa = static_cast<uint32_t>(*ioa);
      s.on = state == "on";
      i += 2;
    } else if (word == "single" || word == "step" || word == "setpoint-normalised" || word == "setpoint-scaled" ||
               word == "setpoint-float" || word == "bitstring") {
      s.kind = word == "single"                ? Step::Kind::Single
               : word == "step"                ? Step::Kind::RegulatingStep
               : word == "setpoint-normalised" ? Step::Kind::SetNormalised
               : word == "setpoint-scaled"     ? Step::Kind::SetScaled
               : word == "setpoint-float"      ? Step::Kind::SetFloat
                                               : Step::Kind::Bitstring;
      if (i + 2 >= args.size()) return Fail(fmt::format("{} needs IOA and a value", word));
      auto ioa = integer(args[i + 1], 0, 0xFFFFFF);
      if (!ioa) return Fail(fmt::format("{} {}: not an information object address", word, args[i + 1]));
      s.ioa = static_cast<uint32_t>(*ioa);
      const std::string& v = args[i + 2];
      // Reads args[i + 1] when called, so it has to be used before the index moves past the
      // operands, or the message would quote the wrong word.
      auto bad = [&](const char* what) { return Fail(fmt::format("{} {} {}: {}", word, args[i + 1], v, what)); };
      if (s.kind == Step::Kind::Single) {
        if (v != "on" && v != "off") return bad("state must be on or off");
        s.on = v == "on";
      } else if (s.kind == Step::Kind::RegulatingStep) {
        if (v != "lower" && v != "higher") return bad("must be lower or higher");
        // These numbers go into the low two bits of the command octet as they are, see
        // commandElement in frames.cpp.
        s.value = v == "lower" ? 1 : 2;
      } else if (s.kind == Step::Kind::SetFloat) {
        float f = 0;
        // Parsed straight into a float so that a number beyond its range, such as 1e39, is
        // reported through ec. "inf" and "nan" do parse, which is why isfinite is asked as well.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(f)) {
          return bad("not a finite short float");
        }
        s.value = f;
      } else if (s.kind == Step::Kind::Bitstring) {
        auto n = integer(v, 0, 0xFFFFFFFFLL);
        if (!n) return bad("not a 32-bit unsigned number");
        // A double holds every 32-bit integer exactly, so the round trip through value loses
        // nothing, even for 4294967295.
        s.value = static_cast<double>(*n);
      } else {
        // Normalised and scaled set-points both take the raw 16-bit number. A normalised value is
        // not typed as a fraction: half of full scale is 16384.
        auto n = integer(v, -32768, 32767);
        if (!n) return bad("not a 16-bit signed number");
        s.value = static_cast<double>(*n);
      }
      i += 2;
    } else if (word == "watch" || word == "sleep") {
      s.kind = word == "watch" ? Step::Kind::Watch : Step::Kind::Sleep;
      if (i + 1 >= args.size()) return Fail(fmt::format("{} needs SECONDS", word));
      // Uses the same rule as --timeout, so zero is refused and a day is the longest wait.
      auto d = seconds(args[i + 1]);
      if (!d) return Fail(fmt::format("{} {}: not a number of seconds", word, args[i + 1]));
      s.duration = *d;
      ++i;
    } else {
      return Fail(fmt::format("unknown step {}", word));
    }
    // A step gets here only after its operands have been checked in full, so the list keeps the
    // order of the command line with nothing half-parsed in it.
    o.steps.push_back(s);
  }
  // Catches both an empty command line and one that holds options alone, such as "--json".
  if (o.steps.empty()) return Fail("no step given");
  return o;
}

}  // namespace relay::master104
