#include "server/client_address.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::server {
namespace {

TrustedProxies Trust(std::string_view list) {
  auto parsed = TrustedProxies::Parse(list);
  EXPECT_TRUE(parsed.ok()) << list;
  return parsed.ok() ? std::move(parsed).value() : TrustedProxies();
}

TEST(TrustedProxies, NetworksAndSingleAddresses) {
  const TrustedProxies trusted = Trust(" 10.0.0.0/8, 192.168.1.7 ,,172.16.0.1/12, 2001:db8::/32, ::1");
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true},   {"11.0.0.1", false},
      {"192.168.1.7", true},     {"192.168.1.8", false},     {"172.31.255.1", true},
      {"172.32.0.1", false},     {"2001:db8:1::5", true},    {"2001:db9::1", false},
      {"::1", true},             {"::2", false},             {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted.Contains(boost::asio::ip::make_address(c.address)), c.trusted) << c.address;
  }
  EXPECT_TRUE(Trust("").empty());
  EXPECT_TRUE(Trust("0.0.0.0/0").Contains(boost::asio::ip::make_address("203.0.113.9")));
  EXPECT_FALSE(Trust("0.0.0.0/0").Contains(boost::asio::ip::make_address("2001:db8::1")));
}

TEST(TrustedProxies, RefusesWhatIsNoNetwork) {
  for (const std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0", "proxy.local",
                                "10.0.0.0/-1", "fe80::1%lo", "10.0.0.1:80"}) {
    const auto parsed = TrustedProxies::Parse("127.0.0.1," + bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().Text(), "hostprobe: HOSTPROBE_TRUSTED_PROXIES: " + bad + " is not an IPv4 or IPv6 network");
  }
}

TEST(ForwardedClient, RightmostUntrustedHopOfATrustedPeer) {
  const TrustedProxies trusted = Trust("10.0.0.0/8");
  const struct {
    const char* peer;
    std::vector<http::Field> headers;
    const char* client;
  } cases[] = {
      // An untrusted peer's header means nothing.
      {"203.0.113.5", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.5"},
      {"10.0.0.2", {}, "10.0.0.2"},
      {"10.0.0.2", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      // A forged entry on the left is passed over: the hop our proxy saw is the rightmost untrusted.
      {"10.0.0.2", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.1"}}, "198.51.100.1"},
      {"10.0.0.2", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.1, 10.9.9.9"}}, "198.51.100.1"},
      {"10.0.0.2", {{"x-forwarded-for", "1.2.3.4"}, {"X-Forwarded-For", "198.51.100.1 ,10.1.1.1"}}, "198.51.100.1"},
      // Every hop trusted: the leftmost.
      {"10.0.0.2", {{"X-Forwarded-For", "10.3.3.3, 10.1.1.1"}}, "10.3.3.3"},
      // A malformed hop stops the walk at the last trusted address.
      {"10.0.0.2", {{"X-Forwarded-For", "198.51.100.1, junk, 10.1.1.1"}}, "10.1.1.1"},
      {"10.0.0.2", {{"X-Forwarded-For", "unknown"}}, "10.0.0.2"},
      {"10.0.0.2", {{"X-Forwarded-For", ""}}, "10.0.0.2"},
      {"10.0.0.2", {{"X-Forwarded-For", "198.51.100.1:4711"}}, "10.0.0.2"},
      {"10.0.0.2", {{"X-Forwarded-For", "2001:DB8::A"}}, "2001:db8::a"},
      {"10.0.0.2", {{"X-Forwarded-For", "::ffff:198.51.100.1"}}, "198.51.100.1"},
      // Written as the address log writes addresses: only the mapped prefix reads as dotted decimal.
      {"10.0.0.2", {{"X-Forwarded-For", "::102:304"}}, "::102:304"},
      {"10.0.0.2", {{"X-Real-IP", "198.51.100.1"}}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForwardedClient(c.peer, c.headers, trusted), c.client)
        << c.peer << " " << (c.headers.empty() ? "" : c.headers.back().value);
  }
  EXPECT_EQ(ForwardedClient("10.0.0.2", {{{"X-Forwarded-For", "198.51.100.1"}}}, TrustedProxies()), "10.0.0.2");
}

}  // namespace
}  // namespace hostprobe::server

namespace hostprobe::server {
namespace {

TEST(ClientKey, IPv6ClientsCountByTheirSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},  // IPv4-mapped: the IPv4 client
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},  // same /64, same key
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                   // the next /64 is another client
      {"2001:DB8:0:0:1::9", "2001:db8::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace hostprobe::server
