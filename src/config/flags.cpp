/*
 * Keeps a table of text flags and fills it from command-line arguments. String must declare a name
 * before Parse meets it, since undeclared names fail. Parse stores values in the table entries
 * that Lookup reads, and reports failures as a FlagError carrying the usage text, leaving printing
 * and exiting to the caller.
 */
#include "config/flags.h"

#include <algorithm>

#include "base/format.h"

namespace relay::config {

void FlagSet::String(std::string name, std::string defaultValue, std::string help) {
  Flag f;
  f.name = name;
  f.defaultValue = defaultValue;
  f.help = std::move(help);
  f.value = std::move(defaultValue);
  // Replacing the whole entry also drops the value and changed mark of an earlier parse.
  flags_[std::move(name)] = std::move(f);
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(std::string(name));
  return it == flags_.end() ? nullptr : &it->second;
}

std::string FlagSet::Usage() const {
  std::vector<std::pair<std::string, const Flag*>> lines;
  std::size_t width = 0;
  for (const auto& [name, f] : flags_) {
    std::string left = "      --" + name + " string";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), &f);
  }
  std::string out = "Usage of " + program_ + ":\n";
  for (auto& [left, f] : lines) {
    out += left;
    // The longest left part gets 3 spaces; with widths 21 and 17, the shorter one gets 7.
    out.append(width - left.size() + 3, ' ');
    out += f->help;
    if (!f->defaultValue.empty()) out += Format(" (default \"%s\")", f->defaultValue);
    out += '\n';
  }
  return out;
}

Error FlagSet::fail(std::string message) const {
  std::string output = message + "\n" + Usage();
  return Error(std::make_shared<FlagError>(std::move(message), std::move(output), false));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments are reset; flag values set by an earlier call stay.
  positional_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      const std::string message = "help requested";
      return Error(std::make_shared<FlagError>(message, Usage() + message + "\n", true));
    }
    if (a[1] != '-') return fail(Format("unknown shorthand flag: '%s' in %s", a.substr(1, 1), a));
    std::string body = a.substr(2);
    std::string name = body;
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=', so --k=a=b yields a=b and --k= yields an empty value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      inlineValue = true;
    }
    auto it = flags_.find(name);
    if (name.empty() || it == flags_.end()) return fail(Format("unknown flag: --%s", name));
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(Format("flag needs an argument: --%s", name));
      // Takes the next argument whatever it looks like, even one starting with a dash.
      value = args[++i];
    }
    it->second.value = std::move(value);
    it->second.changed = true;
  }
  return {};
}

}  // namespace relay::config
