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

std::string V2(unsigned char command, unsigned char family, const std::string& addresses, const std::string& tlvs = "") {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  const std::size_t length = addresses.size() + tlvs.size();
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xff);
  return h + addresses + tlvs;
}

TEST(ProxyHeader, VersionsOneAndTwo) {
  using State = ProxyHeader::State;
  const std::string v4 = std::string("\xc6\x33\x64\x07\x7f\x00\x00\x01\x12\x34\x1f\x90", 12);
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" + std::string(16, '\0') +
                         std::string("\x12\x34\x1f\x90", 4);
  const std::string v1 = "PROXY TCP4 198.51.100.7 127.0.0.1 4660 8080\r\n";
  const struct {
    std::string bytes;
    State state;
    std::size_t length;
    std::optional<std::string> source;
  } cases[] = {
      {v1 + "GET / HTTP/1.1\r\n", State::kDone, v1.size(), "198.51.100.7"},
      {"PROXY TCP6 2001:db8::5 ::1 4660 8080\r\n", State::kDone, 38, "2001:db8::5"},
      {"PROXY UNKNOWN\r\n", State::kDone, 15, std::nullopt},
      {"PROXY UNKNOWN ffff:f...f ffff:f...f 65535 65535\r\n", State::kDone, 49, std::nullopt},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660", State::kNeedMore, 0, std::nullopt},
      {"PRO", State::kNeedMore, 0, std::nullopt},
      {"", State::kNeedMore, 0, std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 4660 8080 extra\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY TCP4 2001:db8::5 127.0.0.1 4660 8080\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY TCP4 198.51.100.7 127.0.0.1 99999 8080\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY TCP4 198.51.100.007 127.0.0.1 1 2\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY UDP4 198.51.100.7 127.0.0.1 1 2\r\n", State::kInvalid, 0, std::nullopt},
      {"PROXY " + std::string(120, 'x'), State::kInvalid, 0, std::nullopt},
      {V2(1, 0x11, v4) + "GET", State::kDone, 28, "198.51.100.7"},
      {V2(1, 0x21, v6), State::kDone, 52, "2001:db8::5"},
      {V2(1, 0x11, v4, std::string("\x01\x00\x02h2", 5)), State::kDone, 33, "198.51.100.7"},
      {V2(0, 0x00, ""), State::kDone, 16, std::nullopt},  // LOCAL: a health check
      {V2(1, 0x00, ""), State::kDone, 16, std::nullopt},  // UNSPEC
      {V2(1, 0x12, v4), State::kDone, 28, std::nullopt},  // UDP
      {V2(1, 0x11, v4).substr(0, 20), State::kNeedMore, 0, std::nullopt},
      {V2(1, 0x11, v4).substr(0, 13), State::kNeedMore, 0, std::nullopt},
      {V2(1, 0x11, v4.substr(0, 8)), State::kInvalid, 0, std::nullopt},
      {V2(2, 0x11, v4), State::kInvalid, 0, std::nullopt},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c", 16) + v4, State::kInvalid, 0, std::nullopt},
      {std::string("\r\n\r\nX", 5), State::kInvalid, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const ProxyHeader h = ParseProxyHeader(c.bytes);
    EXPECT_EQ(h.state, c.state) << testing::PrintToString(c.bytes);
    if (c.state != State::kDone) continue;
    EXPECT_EQ(h.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(h.source, c.source) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace hostprobe::server
