/*
 * Runs the parser and the matcher together: each row is parsed as configuration would be and the
 * result is asked about one peer. Malformed entries are tested apart, for the refusal and its
 * wording.
 */
#include "service/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::service {
namespace {

// The /25 rows split inside the last octet, where 200 has the top bit set and 127 does not. Rows
// mixing families expect no match unless the peer is IPv4-mapped.
TEST(AllowList, MatchesAddressesAndRanges) {
  struct Case {
    std::vector<std::string> allow;
    const char* peer;
    bool allowed;
  } cases[] = {
      {{}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.128/25"}, "10.1.2.200", true},
      {{"10.1.2.128/25"}, "10.1.2.127", false},
      {{"0.0.0.0/0"}, "203.0.113.1", true},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},  // IPv4 master on the dual-stack listener
      {{"10.0.0.0/8"}, "::1", false},
      {{"fd00::/8"}, "fd12:3456::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"192.0.2.0/24", "2001:db8::/32"}, "2001:db8::5", true},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAllowList(c.allow);
    // Stops the test before a failed result is dereferenced.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(Allowed(*parsed, asio::ip::make_address(c.peer)), c.allowed)
        << c.peer << " against " << (c.allow.empty() ? "(empty)" : c.allow[0]);
  }
}

TEST(AllowList, RejectsEntriesThatAreNeitherAddressNorRange) {
  // Covers prefixes one past each family's width, a missing number, trailing text, a sign and a
  // name, which is not resolved.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "host.example", "", "10.0.0.0/-1"}) {
    auto parsed = ParseAllowList({bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace relay::service
