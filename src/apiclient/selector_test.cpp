/*
 * Pins down how nodes are filtered, weighted and picked, and how a registry value becomes a node.
 * Inputs are built in memory, so no registry or network takes part. The filter and weight tests
 * call stateless checks on nodes, while the round-robin tests feed lists to a WeightedRoundRobin
 * that remembers earlier picks, so the number and order of picks within a test matter.
 */
#include "apiclient/selector.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/registry.h"

namespace relay::apiclient {
namespace {

// The port is 9000 plus the length of the id plus the code of its last character: "a" gives 9000 +
// 1 + 97 = 9098. The id must not be empty, because back() needs a character.
Node node(std::string id, std::map<std::string, std::string> md = {}) {
  Node n;
  n.Scheme = "grpc";
  n.ID = id;
  n.Address = "127.0.0.1:" + std::to_string(9000 + id.size() + static_cast<unsigned char>(id.back()));
  n.Metadata = std::move(md);
  return n;
}

// The check runs from the node to the filter: each pair of the node must be in the filter, which
// may hold more. An empty filter passes everything, yet a node without metadata fails a filter
// that has entries, so this is not a plain subset test.
TEST(NodeFilterTest, NodeMetadataMustBeContainedInTheFilter) {
  const std::map<std::string, std::string> filter = {{"zone", "a"}, {"rack", "1"}};
  struct Case {
    std::map<std::string, std::string> filter;
    std::map<std::string, std::string> nodeMd;
    bool passes;
  } cases[] = {
      {filter, {{"zone", "a"}}, true},
      {filter, {{"zone", "a"}, {"rack", "1"}}, true},
      {filter, {{"zone", "a"}, {"x", "y"}}, false},  // a key the filter lacks
      {filter, {{"zone", "b"}}, false},              // a different value
      {filter, {}, false},                           // no metadata at all
      {filter, {{"weight", "3"}}, false},            // weight is metadata like any other
      {{}, {{"zone", "a"}}, true},
      {{}, {{"zone", "a"}, {"x", "y"}}, true},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeMatches(c.filter, node("n", c.nodeMd)), c.passes) << Format("filter %v node %v", c.filter, c.nodeMd);
  }
}

// Nodes a and d pass with one matching pair each; b fails on its extra key x, and c because it has
// no metadata.
TEST(NodeFilterTest, FilterNodesKeepsOrderOfPassingNodes) {
  std::vector<Node> nodes = {node("a", {{"zone", "a"}}), node("b", {{"zone", "a"}, {"x", "y"}}), node("c"),
                             node("d", {{"rack", "1"}})};
  auto out = FilterNodes(Context::Background(), {{"zone", "a"}, {"rack", "1"}}, nodes);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "a");
  EXPECT_EQ(out[1].ID, "d");
  EXPECT_EQ(FilterNodes(Context::Background(), {}, nodes).size(), 4u);
}

// A weight counts when the whole text is a positive integer. 0 and -2 are numbers but fall back to
// the default, and "5x" must not be read as 5.
TEST(NodeWeightTest, WeightFromMetadataOrDefault) {
  struct Case {
    std::map<std::string, std::string> md;
    int64_t weight;
  } cases[] = {
      {{}, kDefaultWeight},
      {{{"weight", "3"}}, 3},
      {{{"weight", "0"}}, kDefaultWeight},
      {{{"weight", "-2"}}, kDefaultWeight},
      {{{"weight", "x"}}, kDefaultWeight},
      {{{"weight", "5x"}}, kDefaultWeight},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeWeight(node("n", c.md)), c.weight) << Format("%v", c.md);
}

// Picks on the caller's balancer, so counting continues from the state that earlier picks left. An
// empty pick is not counted, and the counts can then add up to less than n.
std::map<std::string, int> countPicks(WeightedRoundRobin& wrr, const std::vector<Node>& nodes, int n) {
  std::map<std::string, int> counts;
  for (int i = 0; i < n; ++i) {
    auto p = wrr.Pick(nodes);
    if (p) ++counts[p->ID];
  }
  return counts;
}

TEST(WeightedRoundRobinTest, PicksInProportionToWeight) {
  WeightedRoundRobin wrr;
  std::vector<Node> nodes = {node("a", {{"weight", "3"}}), node("b", {{"weight", "1"}})};
  // 400 picks are 100 full rounds of 3 + 1 = 4, so the split is exact and needs no tolerance.
  auto counts = countPicks(wrr, nodes, 400);
  EXPECT_EQ(counts["a"], 300);
  EXPECT_EQ(counts["b"], 100);
}

TEST(WeightedRoundRobinTest, EqualWeightsAlternateAndHeavyPicksAreSpread) {
  WeightedRoundRobin wrr;
  std::vector<Node> equal = {node("a"), node("b"), node("c")};
  std::vector<std::string> seq;
  for (int i = 0; i < 6; ++i) seq.push_back(wrr.Pick(equal)->ID);
  EXPECT_EQ(seq, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));

  // A fresh balancer, so that the six picks above cannot shift this sequence.
  WeightedRoundRobin smooth;
  std::vector<Node> nodes = {node("a", {{"weight", "5"}}), node("b", {{"weight", "1"}}), node("c", {{"weight", "1"}})};
  seq.clear();
  // The expected order can be worked out by hand: before each pick add every node's weight to its
  // running value, take the largest, then subtract the total 7 from it. After a, a the values are
  // -4, 2, 2; adding 5, 1, 1 gives 1, 3, 3, so b comes third.
  for (int i = 0; i < 7; ++i) seq.push_back(smooth.Pick(nodes)->ID);
  // Never more than three heavy picks in a row within one round of seven.
  EXPECT_EQ(seq, (std::vector<std::string>{"a", "a", "b", "a", "c", "a", "a"}));
}

TEST(WeightedRoundRobinTest, EmptyListAndChangedNodes) {
  WeightedRoundRobin wrr;
  EXPECT_FALSE(wrr.Pick({}).has_value());
  std::vector<Node> nodes = {node("a"), node("b")};
  // Leaves the balancer with state for a and b, so the lists below no longer match what it
  // remembers.
  wrr.Pick(nodes);
  // b leaves: every pick goes to a; c arrives: both share again.
  auto only = countPicks(wrr, {node("a")}, 5);
  EXPECT_EQ(only["a"], 5);
  // Five each, although a was just picked five times alone: a newcomer gets no extra picks to
  // catch up.
  auto both = countPicks(wrr, {node("a"), node("c")}, 10);
  EXPECT_EQ(both["a"], 5);
  EXPECT_EQ(both["c"], 5);
}

TEST(ParseInstanceTest, TakesFirstGrpcEndpointOfTheNamedService) {
  struct Case {
    std::string value;
    std::optional<std::string> address;
  } cases[] = {
      {R"({"id":"1","name":"core","version":"v1","metadata":{"zone":"a"},"endpoints":["http://10.0.0.1:8000","grpc://10.0.0.1:9000?isSecure=false","grpc://10.0.0.2:9000"]})",
       "10.0.0.1:9000"},
      {R"({"id":"1","name":"core-x","endpoints":["grpc://10.0.0.1:9000"]})", std::nullopt},  // another service
      {R"({"id":"1","name":"Core","endpoints":["grpc://10.0.0.1:9000"]})", std::nullopt},    // name is exact
      {R"({"id":"1","name":"core","endpoints":["http://10.0.0.1:8000"]})", std::nullopt},    // no grpc endpoint
      {R"({"id":"1","name":"core","endpoints":["grpc://"]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = ParseInstance("core", c.value);
    // ASSERT leaves the test on a mismatch, so the dereferences below, in the loop and after it,
    // are reached only with a parsed node where one is expected.
    ASSERT_EQ(n.has_value(), c.address.has_value()) << c.value;
    if (n) {
      EXPECT_EQ(n->Address, *c.address);
    }
  }
  auto n = ParseInstance("core", cases[0].value);
  EXPECT_EQ(n->ID, "1");
  EXPECT_EQ(n->Version, "v1");
  EXPECT_EQ(n->Scheme, "grpc");
  EXPECT_EQ(n->Metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
}

}  // namespace
}  // namespace relay::apiclient
