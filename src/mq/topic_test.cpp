/*
 * Checks splitting, joining and both matchers, mostly through tables whose failing rows print
 * their inputs. The split test feeds one vector through its rows in turn, so their order decides
 * which leftovers each row has to replace. The two matcher tables share several inputs with
 * opposite expectations, which pins down where the regular expression and the broker rules part.
 */
#include "mq/topic.h"

#include <gtest/gtest.h>

namespace relay::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitTopic, AtMostNPartsWithTheRestInTheLast) {
  struct Case {
    std::string topic;
    int n;
    Parts want;
  };
  // a//b/ is cut at all three separators, which gives an empty second part and an empty rest after
  // the last one.
  const Case cases[] = {
      {"data/p/t/r/extra", 4, {"data", "p", "t", "r/extra"}},
      {"data/p/t/r", 4, {"data", "p", "t", "r"}},
      {"data/p1", 4, {"data", "p1"}},
      {"data/p/t/r/extra", -1, {"data", "p", "t", "r", "extra"}},
      {"data/p/t/r/extra", 0, {}},
      {"data/p/t", 1, {"data/p/t"}},
      {"a//b/", -1, {"a", "", "b", ""}},
      {"", 4, {""}},
      {"", 0, {}},
  };
  // One vector reused across the cases (as a receiving thread does): it grows and shrinks, and no
  // part of an earlier topic survives into a later one.
  Parts reused{"left", "over", "from", "before", "x"};
  for (const auto& c : cases) {
    EXPECT_EQ(splitTopic(c.topic, "/", c.n), c.want) << c.topic << " n=" << c.n;
    // The vector isn't cleared between rows: it goes from five strings to four, two, five and then
    // none, so existing strings are overwritten, dropped and appended anew.
    splitTopicInto(c.topic, "/", c.n, reused);
    EXPECT_EQ(reused, c.want) << c.topic << " n=" << c.n;
  }
  EXPECT_EQ(splitTopic("data.p1.t1.r1", ".", 4), (Parts{"data", "p1", "t1", "r1"}));
}

TEST(JoinTopic, EachTransportsSeparator) {
  // The # is joined as ordinary text; only the matchers give it a meaning.
  const Parts parts{"data", "p1", "#"};
  EXPECT_EQ(joinTopic(parts, "/"), "data/p1/#");
  EXPECT_EQ(joinTopic(parts, "."), "data.p1.#");
  EXPECT_EQ(joinTopic({"data"}, "/"), "data");
  EXPECT_EQ(joinTopic({}, "/"), "");
}

TEST(MqttMatch, RegularExpressionWildcards) {
  struct Case {
    std::string sub, topic;
    bool want;
  };
  // data/p1/# becomes ^data/p1/.*$, so data/p1/ matches with nothing after the slash, while
  // data/p10/t fails at the 0.
  const Case cases[] = {
      {"data/p1/#", "data/p1/t/r", true},
      {"data/p1/#", "data/p1", false},  // "/#" needs its separator
      {"data/p1/#", "data/p1/", true},
      {"data/p1/#", "data/p10/t", false},
      {"data/+/t", "data/p1/t", true},
      {"data/+/t", "data/p1/x/t", false},
      {"a/+/c", "a//c", false},    // "+" needs at least one character
      {"a/#/c", "a/x/y/c", true},  // "#" inside the subscription spans levels
      {"a.b", "aXb", true},        // "." keeps its regular expression meaning
      {"data/p1/#", "data/", false},
      {"data/p1/#", "xdata/p1/t", false},  // anchored at both ends
      {"data/p1", "data/p1/t", false},
      {"data/(p1", "data/(p1", false},  // does not compile: matches nothing
      {"#", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqttMatch(c.sub, c.topic), c.want) << c.sub << " vs " << c.topic;
    EXPECT_EQ(WildcardMatcher(c.sub).Match(c.topic), c.want) << c.sub << " vs " << c.topic;
  }
}

TEST(MqttFilterMatches, BrokerRules) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  // a/+/c matches a//c here because an empty level still counts as one, and a.b is compared
  // literally. $SYS/# doesn't start with a wildcard, so the early $ check lets it through.
  const Case cases[] = {
      {"data/p1/#", "data/p1/t1/r1", true},
      {"data/p1/#", "data/p1", true},
      {"data/p1/#", "data/p10/t", false},
      {"data/+/t", "data/p1/t", true},
      {"data/+/t", "data/p1/x/t", false},
      {"a/+/c", "a//c", true},
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"+", "a", true},
      {"+", "a/b", false},
      {"#", "a/b", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"a.b", "aXb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqttFilterMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace relay::mq
