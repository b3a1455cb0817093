// The masters that may connect: addresses and CIDR ranges, IPv4 and IPv6.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace relay::service {

// One entry of an allow list: a network and its prefix length.
struct AllowedNetwork {
  asio::ip::address network;
  unsigned prefix = 0;
};

// Parses an allow list; an entry that is neither an address nor a CIDR range is an error that
// names it.
Result<std::vector<AllowedNetwork>> ParseAllowList(const std::vector<std::string>& entries);
// Whether `peer` is in one of `allowed` (an empty list allows everyone). IPv4 entries also match
// IPv4-mapped IPv6 peers.
bool Allowed(const std::vector<AllowedNetwork>& allowed, const asio::ip::address& peer);

// `a` as IPv4 when it is an IPv4-mapped IPv6 address (how an IPv4 peer arrives on the dual-stack
// listener), unchanged otherwise.
asio::ip::address Unmapped(const asio::ip::address& a);
// A peer as the logs name it: "10.0.0.1:2404", "[fd00::1]:2404" (an IPv4 peer without its mapping).
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace relay::service
