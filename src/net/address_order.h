// The order in which glibc's getaddrinfo hands back several addresses of one name: the destination
// address selection of RFC 3484/6724 as glibc 2.36 applies it (its default tables, its own reading
// of rules 2, 7 and 9, the answer's order where the rules tie), fed with what glibc learns about
// each destination: the source address a connected UDP socket gets, and that address's flags,
// prefix length and interface from the kernel's address list.
//
// The in-process resolver orders several addresses with it, so that a name with A and AAAA records
// needs no second lookup through getaddrinfo. Where the order is not certain to be glibc's (a
// gai.conf that changes the tables, scoped or IPv4-mapped destinations, facts that cannot be
// gathered as glibc gathers them), OrderLikeGetaddrinfo gives nothing and getaddrinfo decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace hostprobe::net {

// An interface glibc could not name for a source address.
inline constexpr std::uint32_t kUnknownInterface = 0xffffffffu;

// What glibc knows about the path to one destination when it sorts.
struct SourceFacts {
  // The source address the kernel picks; none when the destination cannot be reached (rule 1).
  std::optional<boost::asio::ip::address> source;
  bool deprecated = false;  // the source is deprecated or optimistic (rule 3)
  bool home = false;        // the source is a mobile IPv6 home address (rule 4)
  // The source's prefix length on its interface, 0 when unknown (rule 9, IPv4 only).
  std::uint8_t prefix_length = 0;
  std::uint32_t interface = kUnknownInterface;  // the source's interface (rule 7)
  bool native = true;                           // that interface is no tunnel (rule 7)
};

// The destinations in glibc's order, given one SourceFacts per destination (same size) and the
// destinations in the order the answer gave them (A records first, as glibc gathers them). Only for
// destinations OrderableDestination accepts.
std::vector<boost::asio::ip::address> OrderLikeGlibc(const std::vector<boost::asio::ip::address>& destinations,
                                                     const std::vector<SourceFacts>& facts);

// Whether glibc's sort is certain to treat `destination` as OrderLikeGlibc does: not IPv6
// link-local, site-local or multicast, no zone, not IPv4-mapped or IPv4-compatible.
bool OrderableDestination(const boost::asio::ip::address& destination);

// Whether this /etc/gai.conf text leaves glibc's default tables as they are: only blank lines and
// comments.
bool GaiConfIsDefault(std::string_view text);

// `destinations` (no address twice, A records first) in the order getaddrinfo gives them on this
// host now, or nothing when only getaddrinfo can be sure of it. Reads /etc/gai.conf at most once a
// second; opens one netlink socket and one UDP socket per destination, one at a time, as glibc does.
// Thread-safe; blocks only for those system calls.
std::optional<std::vector<boost::asio::ip::address>> OrderLikeGetaddrinfo(
    std::vector<boost::asio::ip::address> destinations);

}  // namespace hostprobe::net
