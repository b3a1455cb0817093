// Who may operate the station's command points (iec104.commandAllow) and the identity a command is
// recorded with.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "service/allow_list.h"
#include "service/stream.h"

namespace relay::service {

// Masters by address or CIDR range, and by the common name of their verified client certificate
// ("cn:<name>"). Empty lets every master command.
struct CommandAllow {
  std::vector<AllowedNetwork> networks;
  std::vector<std::string> commonNames;
  bool empty() const { return networks.empty() && commonNames.empty(); }
};

// Parses iec104.commandAllow; an entry that is neither an address, a CIDR range nor "cn:" with a
// name is an error that names it.
Result<CommandAllow> ParseCommandAllow(const std::vector<std::string>& entries);

// Whether a master at `peer` with certificate common name `commonName` (empty without a
// verified certificate) may command.
bool MayCommand(const CommandAllow& allow, const asio::ip::address& peer, const std::string& commonName);

// The common name of the master's verified client certificate: empty on plain TCP, without a
// certificate, when it did not verify, or when its subject holds no or more than one common
// name, or one that is not printable text.
std::string PeerCommonName(Stream& conn);

// The identity recorded with a command: "cn:<name>" with a client certificate, else the master's
// IP address without port (an IPv4 peer without its IPv6 mapping).
std::string CommandIdentity(const asio::ip::address& peer, const std::string& commonName);

}  // namespace relay::service
