/*
 * Narrows a node list by metadata, then picks by smooth weighted round robin. Weights are read
 * anew at each pick, so a changed entry counts at once; only the scores in current_ last between
 * picks.
 */
#include "apiclient/selector.h"

#include <charconv>

#include "logger/logger.h"

namespace relay::apiclient {

int64_t NodeWeight(const Node& n) {
  auto it = n.Metadata.find(kWeightKey);
  if (it == n.Metadata.end()) return kDefaultWeight;
  int64_t w = 0;
  const std::string& s = it->second;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), w);
  // The whole text must be a positive number: "50" gives 50, while "50x", "+5", "0" or an overflow
  // gives 100.
  if (ec != std::errc{} || ptr != s.data() + s.size() || w <= 0) return kDefaultWeight;
  return w;
}

bool NodeMatches(const std::map<std::string, std::string>& filter, const Node& n) {
  if (filter.empty()) return true;
  if (n.Metadata.empty()) return false;
  // Filter {env: pro, zone: a} passes a node with {env: pro}, but not one with {env: pro, weight:
  // 50}.
  for (const auto& [k, v] : n.Metadata) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

std::vector<Node> FilterNodes(const Context& ctx, const std::map<std::string, std::string>& filter,
                              const std::vector<Node>& nodes) {
  std::map<std::string, std::string> outgoing;
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    // A token a caller put on the call stays out of the log.
    for (const auto& [k, v] : *md) outgoing[k] = k == "authorization" ? std::string("******") : v;
  }
  logger::Debugf("client context: %+v metadata %+v", outgoing, filter);
  std::vector<Node> out;
  for (const Node& n : nodes) {
    logger::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.Scheme, n.Metadata, n.Address);
    if (NodeMatches(filter, n)) out.push_back(n);
  }
  return out;
}

// With weights A 200 and B 100, scores rise to 200/100 (A, leaving -100/100), 100/200 (B, leaving
// 100/-100), then 300/0 (A, leaving 0/0): A, B, A.
std::optional<Node> WeightedRoundRobin::Pick(const std::vector<Node>& nodes) {
  if (nodes.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> next;
  int64_t total = 0;
  const Node* best = nullptr;
  int64_t bestCurrent = 0;
  std::string bestKey;
  for (const Node& n : nodes) {
    std::string key = n.ID + "@" + n.Address;
    const int64_t w = NodeWeight(n);
    auto it = current_.find(key);
    int64_t cur = (it == current_.end() ? 0 : it->second) + w;
    total += w;
    // Strictly greater, so a tie goes to the earlier node.
    if (best == nullptr || cur > bestCurrent) {
      best = &n;
      bestCurrent = cur;
      bestKey = key;
    }
    next[std::move(key)] = cur;
  }
  next[bestKey] -= total;
  // Nodes absent from this list lose their score and restart from 0.
  current_ = std::move(next);
  return *best;
}

}  // namespace relay::apiclient
