/*
 * Joins and splits topics, and matches them against wildcard subscriptions in two ways. One
 * matcher turns the subscription into a regular expression, compiled once in its constructor and
 * reused by each Match; the other walks filter and topic in step, level by level. They disagree on
 * some inputs, so one can't simply replace the other.
 */
#include "mq/topic.h"

#include <re2/re2.h>

namespace relay::mq {

std::string joinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> splitTopic(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> out;
  splitTopicInto(topic, sep, n, out);
  return out;
}

// The topic must not view a string held in out: assigning the parts overwrites those strings while
// the topic is still being read.
void splitTopicInto(std::string_view topic, std::string_view sep, int n, std::vector<std::string>& out) {
  size_t used = 0;
  auto put = [&](std::string_view part) {
    if (used < out.size()) {
      out[used].assign(part);
    } else {
      out.emplace_back(part);
    }
    ++used;
  };
  if (n != 0) {
    // For an empty separator find returns 0 and nothing would be removed, so a negative n would
    // never stop.
    if (!sep.empty()) {
      // At most n - 1 cuts: with n = 4, data/p/t/r/extra is cut three times and r/extra is left
      // for the last put.
      while (n < 0 || static_cast<int>(used) < n - 1) {
        size_t at = topic.find(sep);
        if (at == std::string_view::npos) break;
        put(topic.substr(0, at));
        topic.remove_prefix(at + sep.size());
      }
    }
    put(topic);
  }
  // Drops leftovers of a longer earlier result; with n = 0 this empties the vector.
  out.resize(used);
}

WildcardMatcher::WildcardMatcher(std::string_view sub) {
  std::string pattern = "^";
  pattern.reserve(sub.size() + 16);
  for (char c : sub) {
    if (c == '+') {
      pattern += "[^/]+";
    } else if (c == '#') {
      pattern += ".*";
    } else {
      pattern += c;
    }
  }
  pattern += '$';
  // RE2's defaults match the pattern family the subscriptions are written in: "." stops at a
  // newline and "$" only matches at the end of the text.
  re_ = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re_->ok()) re_.reset();
}

// Defaulted here because unique_ptr needs the complete RE2 type to destroy it, and the header only
// declares that type.
WildcardMatcher::~WildcardMatcher() = default;
WildcardMatcher::WildcardMatcher(WildcardMatcher&&) noexcept = default;
WildcardMatcher& WildcardMatcher::operator=(WildcardMatcher&&) noexcept = default;

bool WildcardMatcher::Match(std::string_view topic) const {
  if (!re_) return false;
  return RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
}

bool mqttMatch(std::string_view sub, std::string_view topic) { return WildcardMatcher(sub).Match(topic); }

bool mqttFilterMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) {
      return false;  // topic exhausted while the filter has more levels
    }
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fend = fe == std::string_view::npos;
    bool tend = te == std::string_view::npos;
    if (fend && tend) return true;
    if (fend) return false;
    if (tend) {
      // The topic ends here: only a remaining "/#" can still match (a/# matches a).
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    // This may equal the topic's length: a/ then has an empty last level, which a + accepts.
    t = te + 1;
  }
}

}  // namespace relay::mq
