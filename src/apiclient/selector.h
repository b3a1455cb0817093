// Picking a node of a discovered service: the node filter and weighted round robin.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"

namespace relay::apiclient {

// One reachable instance of a platform service, as the registry describes it.
struct Node {
  std::string Scheme;   // scheme of the endpoint used ("grpc")
  std::string Address;  // host:port
  std::string ID;       // instance id
  std::string Name;     // service name
  std::string Version;
  std::map<std::string, std::string> Metadata;
  RELAY_FIELDS(Scheme, Address, ID, Name, Version, Metadata)
  friend bool operator==(const Node&, const Node&) = default;
};

// Metadata key holding an instance's relative weight (a positive integer).
inline constexpr const char* kWeightKey = "weight";
// Weight of an instance that registers none (or an unusable one).
inline constexpr int64_t kDefaultWeight = 100;

// The weight of `n`: its "weight" metadata when that is a positive integer, else kDefaultWeight.
int64_t NodeWeight(const Node& n);

// Whether `n` passes `filter`: every node passes an empty filter; otherwise the node needs
// metadata, and each of its metadata entries must be in the filter with an equal value (the
// node's metadata is contained in the filter, not the other way round).
bool NodeMatches(const std::map<std::string, std::string>& filter, const Node& n);

// The nodes of `nodes` that pass `filter`, in their order. Logs the call's outgoing metadata
// (an "authorization" value masked) and every node at debug level.
std::vector<Node> FilterNodes(const Context& ctx, const std::map<std::string, std::string>& filter,
                              const std::vector<Node>& nodes);

// Smooth weighted round robin: over any run of picks from an unchanged node list, each node is
// picked in proportion to its weight, and picks of a heavy node are spread out rather than
// bunched. State is kept per node (by id and address) across calls; nodes that disappear are
// forgotten. Safe from any thread.
class WeightedRoundRobin {
 public:
  // One of `nodes`, or nothing when the list is empty.
  std::optional<Node> Pick(const std::vector<Node>& nodes);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> current_;
};

}  // namespace relay::apiclient
