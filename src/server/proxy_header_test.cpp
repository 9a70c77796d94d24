#include "server/proxy_header.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hostprobe::server {
namespace {

std::string V2(unsigned char command, unsigned char family, const std::string& addresses,
               const std::string& tlvs = "") {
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
