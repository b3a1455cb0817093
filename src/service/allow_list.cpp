/*
 * Turns configured text into networks with prefix lengths and tests peers against them bit by bit.
 * Entries and peers both go through Unmapped before they are compared, so an IPv4 master arriving
 * on an IPv6 socket still meets its IPv4 entry. Parsing stops at the first bad entry: the caller
 * gets the whole list or an error, not a shortened list.
 */
#include "service/allow_list.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"

namespace relay::service {

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

Result<std::vector<AllowedNetwork>> ParseAllowList(const std::vector<std::string>& entries) {
  std::vector<AllowedNetwork> out;
  for (const auto& entry : entries) {
    const auto slash = entry.find('/');
    asio::error_code ec;
    AllowedNetwork n;
    // Without a slash, substr(0, npos) takes the whole entry. A failed parse leaves `ec` set,
    // which skips the prefix and is reported below.
    n.network = Unmapped(asio::ip::make_address(entry.substr(0, slash), ec));
    const unsigned width = n.network.is_v4() ? 32 : 128;
    n.prefix = width;
    if (!ec && slash != std::string::npos) {
      const char* b = entry.data() + slash + 1;
      const char* e = entry.data() + entry.size();
      auto [end, err] = std::from_chars(b, e, n.prefix);
      // The number must fill the rest of the entry: "/" alone, "/8x" and "/33" on IPv4 all fail
      // here.
      if (b == e || err != std::errc() || end != e || n.prefix > width) ec = asio::error::invalid_argument;
    }
    if (ec) return Fail(errs::New(Format("iec104.allow: \"%s\" is neither an address nor a CIDR range", entry)));
    out.push_back(n);
  }
  return out;
}

namespace {
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  // Each round compares up to eight bits. With prefix 25 three octets are compared whole, then one
  // bit is left and the mask is 0x80: 200 matches 128, 127 does not. Prefix 0 compares nothing and
  // matches every address of the family.
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}
}  // namespace

bool Allowed(const std::vector<AllowedNetwork>& allowed, const asio::ip::address& peer) {
  if (allowed.empty()) return true;
  const auto addr = Unmapped(peer);
  for (const auto& n : allowed) {
    if (n.network.is_v4() && addr.is_v4()) {
      if (samePrefix(n.network.to_v4().to_bytes(), addr.to_v4().to_bytes(), n.prefix)) return true;
    } else if (n.network.is_v6() && addr.is_v6()) {
      if (samePrefix(n.network.to_v6().to_bytes(), addr.to_v6().to_bytes(), n.prefix)) return true;
    }
  }
  return false;
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = Unmapped(ep.address());
  // Brackets keep the port apart from the colons of an IPv6 address.
  if (addr.is_v6()) return Format("[%s]:%d", addr.to_string(), ep.port());
  return Format("%s:%d", addr.to_string(), ep.port());
}

}  // namespace relay::service
