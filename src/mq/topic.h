// Topic parts: joining them for a transport, splitting a received topic for a handler, and the
// MQTT-style wildcard match used where the transport has no wildcards of its own (Kafka).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace relay::mq {

// The parts joined with `sep`.
std::string joinTopic(const std::vector<std::string>& parts, std::string_view sep);

// `topic` split at `sep` into at most `n` parts, the last keeping the unsplit rest. A negative
// `n` splits at every separator; 0 yields no parts. An empty topic is one empty part.
std::vector<std::string> splitTopic(std::string_view topic, std::string_view sep, int n);
// The same into `out`, whose strings are reused (no allocation once they are large enough).
void splitTopicInto(std::string_view topic, std::string_view sep, int n, std::vector<std::string>& out);

// Whether `topic` matches the subscription `sub`. "+" becomes "[^/]+" and "#" becomes ".*" in
// a regular expression anchored at both ends; every other character keeps its regular
// expression meaning. So, unlike MQTT: a/# needs the separator (it matches a/ but not a),
// "+" needs at least one character, "#" matches across levels anywhere in the subscription,
// and "." matches any character. A subscription that does not compile matches nothing.
bool mqttMatch(std::string_view sub, std::string_view topic);

// mqttMatch with the subscription compiled once, for matching many topics.
class WildcardMatcher {
 public:
  explicit WildcardMatcher(std::string_view sub);
  ~WildcardMatcher();
  WildcardMatcher(WildcardMatcher&&) noexcept;
  WildcardMatcher& operator=(WildcardMatcher&&) noexcept;
  bool Match(std::string_view topic) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// MQTT's own filter rules (what a broker applies): "+" is exactly one level, possibly empty;
// a trailing "#" also matches the parent level; topics starting with "$" match no filter that
// starts with a wildcard.
bool mqttFilterMatches(std::string_view filter, std::string_view topic);

}  // namespace relay::mq
