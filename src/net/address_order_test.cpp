#include "net/address_order.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::net {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// One destination of a row: its address and what glibc would know of its source ("" for none).
struct Dest {
  std::string_view to;
  std::string_view source;
  std::uint8_t prefix_length = 0;
  bool deprecated = false;
  bool home = false;
  std::uint32_t interface = kUnknownInterface;
  bool native = true;
};

std::string Order(const std::vector<Dest>& row) {
  std::vector<address> destinations;
  std::vector<SourceFacts> facts;
  for (const Dest& d : row) {
    destinations.push_back(make_address(d.to));
    SourceFacts f;
    if (!d.source.empty()) f.source = make_address(d.source);
    f.prefix_length = d.prefix_length;
    f.deprecated = d.deprecated;
    f.home = d.home;
    f.interface = d.interface;
    f.native = d.native;
    facts.push_back(f);
  }
  std::string out;
  for (const address& a : OrderLikeGlibc(destinations, facts)) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

// Each row is decided by the rule it names: dropping that rule, or letting a later one go first,
// gives another order.
TEST(OrderLikeGlibc, EachRuleDecidesItsRow) {
  struct Case {
    const char* rule;
    std::vector<Dest> row;
    std::string_view expected;
  };
  const Case cases[] = {
      // Precedence alone would put IPv6 first.
      {"1: reachable first", {{"2001:db8::1", ""}, {"192.0.2.1", "192.0.2.100"}}, "192.0.2.1 2001:db8::1"},
      // The link-local IPv4 destination has the smaller scope (rule 8) and a longer prefix (rule 9).
      {"2: matching scope",
       {{"169.254.0.1", "192.0.2.100", 16}, {"192.0.2.1", "192.0.2.100", 24}},
       "192.0.2.1 169.254.0.1"},
      // Rule 9 would favour the deprecated source, which is the destination itself.
      {"3: no deprecated source",
       {{"2001:db8:2::100", "2001:db8:2::100", 64, true}, {"2001:db8:1::200", "2001:db8:1::100"}},
       "2001:db8:1::200 2001:db8:2::100"},
      {"4: home address",
       {{"2001:db8:1::7", "2001:db8:1::100"}, {"2001:db8:ffff::1", "2001:db8:1::100", 64, false, true}},
       "2001:db8:ffff::1 2001:db8:1::7"},
      // Precedence would put the global (40) before 6to4 (30).
      {"5: matching label",
       {{"2001:db8::1", "2002:c000:201::1"}, {"2002:c000:202::1", "2002:c000:201::1"}},
       "2002:c000:202::1 2001:db8::1"},
      // No rule after 6 compares IPv4 with IPv6: the answer's order would keep IPv4 first.
      {"6: precedence", {{"192.0.2.1", "192.0.2.100"}, {"2001:db8::1", "2001:db8::100"}}, "2001:db8::1 192.0.2.1"},
      // Rule 9 would favour the tunnelled one.
      {"7: native transport",
       {{"2001:db8:1::7", "2001:db8:1::100", 64, false, false, 4, false}, {"2001:db8:9::1", "2001:db8:8::1", 64, false, false, 2, true}},
       "2001:db8:9::1 2001:db8:1::7"},
      // glibc compares transports only across interfaces.
      {"7: one interface, no comparison",
       {{"2001:db8:1::7", "2001:db8:1::100", 64, false, false, 2, false}, {"2001:db8:9::1", "2001:db8:8::1", 64, false, false, 2, true}},
       "2001:db8:1::7 2001:db8:9::1"},
      // Unreachable both: scope before the answer's order (private ranges are global).
      {"8: smaller scope", {{"192.0.2.1", ""}, {"10.0.0.1", ""}, {"127.0.0.2", ""}}, "127.0.0.2 192.0.2.1 10.0.0.1"},
      {"9: IPv4 in the source's subnet",
       {{"192.0.2.128", "192.0.2.100", 24}, {"192.0.2.1", "192.0.2.100", 24}, {"192.0.2.99", "192.0.2.100", 24}},
       "192.0.2.99 192.0.2.1 192.0.2.128"},
      // Outside the subnet, common bits count for nothing: the answer's order stands.
      {"9: IPv4 outside the subnet",
       {{"192.0.2.1", "192.0.2.100", 30}, {"192.0.2.99", "192.0.2.100", 30}},
       "192.0.2.1 192.0.2.99"},
      // No prefix length known: only a destination that is its own source counts.
      {"9: IPv4 without a prefix length",
       {{"127.0.0.130", "127.0.0.1"}, {"127.0.0.9", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}},
       "127.0.0.1 127.0.0.130 127.0.0.9"},
      {"9: IPv6 longest prefix",
       {{"2001:db8:ffff::1", "2001:db8:1::100"}, {"2001:db8:1::7", "2001:db8:1::100"}, {"2001:db8:1::100", "2001:db8:1::100"}},
       "2001:db8:1::100 2001:db8:1::7 2001:db8:ffff::1"},
      {"10: the answer's order",
       {{"192.0.2.9", ""}, {"192.0.2.3", ""}, {"198.51.100.1", ""}},
       "192.0.2.9 192.0.2.3 198.51.100.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Order(c.row), c.expected) << "rule " << c.rule;
}

TEST(OrderableDestination, OnlyWhatTheSortIsCertainFor) {
  for (const char* yes : {"192.0.2.1", "127.0.0.1", "10.0.0.1", "2001:db8::1", "fd00::1", "2002:c000:201::1", "2001::1",
                          "::1"}) {
    EXPECT_TRUE(OrderableDestination(make_address(yes))) << yes;
  }
  for (const char* no : {"fe80::1", "fec0::1", "ff02::1", "::ffff:192.0.2.1", "::192.0.2.1", "::"}) {
    EXPECT_FALSE(OrderableDestination(make_address(no))) << no;
  }
  EXPECT_FALSE(OrderableDestination(boost::asio::ip::address_v6(make_address("2001:db8::1").to_v6().to_bytes(), 2)));
}

TEST(GaiConfIsDefault, OnlyBlankLinesAndComments) {
  EXPECT_TRUE(GaiConfIsDefault(""));
  EXPECT_TRUE(GaiConfIsDefault("# Configuration for getaddrinfo(3).\n#\n#label ::1/128 0\n\n  \t\n   # x\n"));
  EXPECT_FALSE(GaiConfIsDefault("precedence ::ffff:0:0/96 100\n"));
  EXPECT_FALSE(GaiConfIsDefault("# comment\n  label ::1/128 0 # trailing\n"));
  EXPECT_FALSE(GaiConfIsDefault("reload yes"));
  EXPECT_FALSE(GaiConfIsDefault("scopev4 ::ffff:10.0.0.0/104 5\n"));
}

}  // namespace
}  // namespace hostprobe::net
