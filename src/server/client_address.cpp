#include "server/client_address.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "net/resolve.h"

namespace hostprobe::server {
namespace asio = boost::asio;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  // A zone ("fe80::1%eth0") names an interface of the sender, meaningless here.
  if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
  return address;
}

// The address's bytes with all but the first `prefix` bits cleared.
asio::ip::address Masked(const asio::ip::address& a, unsigned prefix) {
  auto clear = [prefix](auto bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const unsigned kept = prefix > i * 8 ? std::min(8u, prefix - static_cast<unsigned>(i * 8)) : 0u;
      bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xff << (8 - kept));
    }
    return bytes;
  };
  if (a.is_v4()) return asio::ip::address_v4(clear(a.to_v4().to_bytes()));
  return asio::ip::address_v6(clear(a.to_v6().to_bytes()));
}

ProxyHeader Invalid() {
  ProxyHeader out;
  out.state = ProxyHeader::State::kInvalid;
  return out;
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto refuse = [item] {
      return base::Error("hostprobe: HOSTPROBE_TRUSTED_PROXIES: " + std::string(item) +
                         " is not an IPv4 or IPv6 network");
    };
    const std::size_t slash = item.find('/');
    const auto address = ParseAddress(item.substr(0, slash));
    if (!address) return refuse();
    const unsigned width = address->is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return refuse();
      prefix = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return refuse();
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (prefix > width) return refuse();
    }
    out.networks_.push_back(Network{Masked(*address, prefix), prefix});
  }
  return out;
}

bool TrustedProxies::Contains(const asio::ip::address& address) const {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::any_of(networks_.begin(), networks_.end(), [&a](const Network& n) {
    return n.base.is_v4() == a.is_v4() && Masked(a, n.prefix) == n.base;
  });
}

std::string ForwardedClient(const std::string& peer, std::span<const http::Field> headers,
                            const TrustedProxies& trusted) {
  if (trusted.empty()) return peer;
  const auto peer_address = ParseAddress(peer);
  if (!peer_address || !trusted.Contains(*peer_address)) return peer;
  // The hops, oldest first, over every X-Forwarded-For field in order.
  std::vector<std::string_view> hops;
  for (const http::Field& f : headers) {
    if (!base::EqualsIgnoreCase(f.name, "X-Forwarded-For")) continue;
    std::string_view rest = f.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      hops.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = ParseAddress(*hop);
    // Whatever stands left of a malformed hop was written by someone we cannot vouch for.
    if (!address) break;
    client = net::AddressText(*address);
    if (!trusted.Contains(*address)) break;
  }
  return client;
}

ProxyHeader ParseProxyHeader(std::string_view bytes) {
  using State = ProxyHeader::State;
  static constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
  static constexpr std::string_view kV1Prefix = "PROXY ";
  ProxyHeader out;
  const std::size_t common = std::min(bytes.size(), kV2Signature.size());
  if (bytes.substr(0, common) == kV2Signature.substr(0, common)) {
    if (bytes.size() < 16) return out;
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned version = byte(12) >> 4;
    const unsigned command = byte(12) & 0x0f;
    const unsigned family = byte(13) >> 4;
    const unsigned transport = byte(13) & 0x0f;
    const std::size_t length = (std::size_t{byte(14)} << 8) | byte(15);
    if (version != 2 || command > 1) return Invalid();
    if (bytes.size() < 16 + length) return out;
    out.state = State::kDone;
    out.length = 16 + length;
    // LOCAL: the balancer's own connection (a health check); the peer stands.
    if (command == 0) return out;
    const std::string_view body = bytes.substr(16, length);
    if (family == 1 && transport == 1) {  // TCP over IPv4
      if (body.size() < 12) return Invalid();
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), body.data(), 4);
      out.source = asio::ip::address_v4(b).to_string();
    } else if (family == 2 && transport == 1) {  // TCP over IPv6
      if (body.size() < 36) return Invalid();
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), body.data(), 16);
      out.source = net::AddressText(asio::ip::address_v6(b));
    }
    // Other families (UNSPEC, UNIX) and transports carry no address of ours: the peer stands.
    return out;
  }

  // Version 1, RFC-like text: "PROXY TCP4|TCP6|UNKNOWN src dst sport dport\r\n", 107 bytes at most.
  constexpr std::size_t kV1Max = 107;
  const std::size_t prefix = std::min(bytes.size(), kV1Prefix.size());
  if (bytes.substr(0, prefix) != kV1Prefix.substr(0, prefix)) return Invalid();
  const std::size_t crlf = bytes.substr(0, kV1Max).find("\r\n");
  if (crlf == std::string_view::npos) return bytes.size() >= kV1Max ? Invalid() : out;
  std::string_view line = bytes.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  std::array<std::string_view, 5> parts;
  std::size_t n = 0;
  while (!line.empty() && n < parts.size()) {
    const std::size_t space = line.find(' ');
    parts[n++] = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  out.state = State::kDone;
  out.length = crlf + 2;
  if (n >= 1 && parts[0] == "UNKNOWN") return out;
  if (n != 5 || !line.empty() || (parts[0] != "TCP4" && parts[0] != "TCP6")) return Invalid();
  boost::system::error_code ec;
  const auto source = asio::ip::make_address(std::string(parts[1]), ec);
  if (ec || source.is_v4() != (parts[0] == "TCP4")) return Invalid();
  for (const std::string_view port : {parts[3], parts[4]}) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return Invalid();
    }
  }
  out.source = net::AddressText(source);
  return out;
}

boost::asio::awaitable<std::optional<std::string>> ConnectionClient(asio::ip::tcp::socket& socket,
                                                                    const std::string& peer,
                                                                    const ClientAddressPolicy& policy,
                                                                    std::string& buf, std::size_t& begin,
                                                                    std::size_t& end) {
  if (!policy.proxy_protocol || policy.trusted.empty()) co_return peer;
  const auto peer_address = ParseAddress(peer);
  if (!peer_address || !policy.trusted.Contains(*peer_address)) co_return peer;
  // A v2 header is at most 16 + 65535 bytes; the buffer grows only as a header asks for it.
  constexpr std::size_t kChunk = 2048;
  for (;;) {
    const ProxyHeader header = ParseProxyHeader(std::string_view(buf).substr(0, end));
    if (header.state == ProxyHeader::State::kInvalid) co_return std::nullopt;
    if (header.state == ProxyHeader::State::kDone) {
      begin = header.length;
      co_return header.source.value_or(peer);
    }
    if (buf.size() - end < kChunk / 4) buf.resize(std::max(buf.size() * 2, end + kChunk));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    end += n;
  }
}

}  // namespace hostprobe::server
