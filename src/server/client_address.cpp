#include "server/client_address.h"

#include <algorithm>

#include "base/ascii.h"
#include "net/resolve.h"
#include "server/texts.h"

namespace hostprobe::server {
namespace asio = boost::asio;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<asio::ip::address> ParseClientAddress(std::string_view text) {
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

namespace {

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

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto refuse = [item] {
      return base::Error(std::string(texts::kTrustedProxiesPrefix) + std::string(item) +
                         std::string(texts::kTrustedProxiesSuffix));
    };
    const std::size_t slash = item.find('/');
    const auto address = ParseClientAddress(item.substr(0, slash));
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
  const auto peer_address = ParseClientAddress(peer);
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
    const auto address = ParseClientAddress(*hop);
    // Whatever stands left of a malformed hop was written by someone we cannot vouch for.
    if (!address) break;
    client = net::AddressText(*address);
    if (!trusted.Contains(*address)) break;
  }
  return client;
}

std::string ClientKey(std::string_view address) {
  const auto parsed = ParseClientAddress(address);
  if (!parsed) return std::string(address);
  if (parsed->is_v4()) return parsed->to_v4().to_string();
  auto bytes = parsed->to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace hostprobe::server
