#include "server/proxy_header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/steady_timer.hpp>

#include "server/deadline_io.h"

#include "net/resolve.h"

namespace hostprobe::server {
namespace asio = boost::asio;

namespace {

ProxyHeader Invalid() {
  ProxyHeader out;
  out.state = ProxyHeader::State::kInvalid;
  return out;
}

}  // namespace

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
                                                                    const ClientAddressPolicy& policy, std::string& buf,
                                                                    std::size_t& begin, std::size_t& end,
                                                                    std::chrono::steady_clock::time_point due) {
  if (!policy.proxy_protocol || policy.trusted.empty()) co_return peer;
  const auto peer_address = ParseClientAddress(peer);
  if (!peer_address || !policy.trusted.Contains(*peer_address)) co_return peer;
  // A v2 header is at most 16 + 65535 bytes; the buffer grows only as a header asks for it.
  constexpr std::size_t kChunk = 2048;
  // A balancer sends its header at once; one that holds it back (or a peer that only claims to be
  // the balancer) would otherwise keep the connection, uncapped, for ever.
  std::optional<asio::steady_timer> timer;
  for (;;) {
    const ProxyHeader header = ParseProxyHeader(std::string_view(buf).substr(0, end));
    if (header.state == ProxyHeader::State::kInvalid) co_return std::nullopt;
    if (header.state == ProxyHeader::State::kDone) {
      begin = header.length;
      co_return header.source.value_or(peer);
    }
    if (buf.size() - end < kChunk / 4) buf.resize(std::max(buf.size() * 2, end + kChunk));
    const ReadOutcome read = co_await ReadSomeBy(socket, asio::buffer(buf.data() + end, buf.size() - end), due, timer);
    if (read.late || read.ec) co_return std::nullopt;
    end += read.bytes;
  }
}

}  // namespace hostprobe::server
