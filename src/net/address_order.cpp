#include "net/address_order.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "net/config_file.h"
#include "net/socket_address.h"

namespace hostprobe::net {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using Bytes = address_v6::bytes_type;

constexpr const char* kGaiConfPath = "/etc/gai.conf";

// Every address as glibc's tables see it: IPv4 as its IPv4-mapped IPv6 form.
Bytes As16(const address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

struct PrefixValue {
  Bytes prefix;
  unsigned bits;
  int value;
};

PrefixValue Entry(const char* prefix, unsigned bits, int value) {
  return {boost::asio::ip::make_address_v6(prefix).to_bytes(), bits, value};
}

// glibc's default label and precedence tables (RFC 3484's, plus its entries for site-local,
// unique-local and Teredo labels), searched in this order: the first prefix that matches decides.
const std::vector<PrefixValue>& Labels() {
  static const std::vector<PrefixValue> table = {
      Entry("::1", 128, 0),        Entry("2002::", 16, 2), Entry("::", 96, 3),     Entry("::ffff:0:0", 96, 4),
      Entry("fec0::", 10, 5),      Entry("fc00::", 7, 6),  Entry("2001::", 32, 7), Entry("::", 0, 1),
  };
  return table;
}

const std::vector<PrefixValue>& Precedences() {
  static const std::vector<PrefixValue> table = {
      Entry("::1", 128, 50), Entry("2002::", 16, 30), Entry("::", 96, 20), Entry("::ffff:0:0", 96, 10), Entry("::", 0, 40),
  };
  return table;
}

bool HasPrefix(const Bytes& bytes, const Bytes& prefix, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(prefix.begin(), prefix.begin() + whole, bytes.begin())) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00 >> (bits % 8));
  return (prefix[whole] & mask) == (bytes[whole] & mask);
}

int Lookup(const std::vector<PrefixValue>& table, const address& a) {
  const Bytes bytes = As16(a);
  for (const PrefixValue& entry : table) {
    if (HasPrefix(bytes, entry.prefix, entry.bits)) return entry.value;
  }
  return table.back().value;  // not reached: the last entry matches everything
}

std::uint32_t V4Number(const address& a) { return a.to_v4().to_uint(); }

// glibc's scopes: IPv6 by its address kinds (loopback counts as link-local), IPv4 by its default
// scope table, where only 169.254/16 and 127/8 are link-local and every other address (the private
// ranges too, as RFC 6724 has it) is global.
int ScopeOf(const address& a) {
  if (a.is_v6()) {
    const Bytes b = a.to_v6().to_bytes();
    if (b[0] == 0xff) return b[1] & 0xf;
    if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || a.to_v6().is_loopback()) return 2;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return 5;
    return 14;
  }
  const std::uint32_t n = V4Number(a);
  if ((n & 0xffff0000u) == 0xa9fe0000u || (n & 0xff000000u) == 0x7f000000u) return 2;
  return 14;
}

// Rule 9's measure for IPv4, as glibc has it: the common leading bits of destination and source
// only when both lie in the source's subnet, else 0. glibc shifts by 32 - prefix length; a prefix
// length of 0 (an address it has no facts about) shifts by 32, which the machine takes as no
// shift: the whole address is the "subnet".
int V4CommonBits(const address& destination, const SourceFacts& facts) {
  const std::uint32_t dst = V4Number(destination);
  const std::uint32_t src = V4Number(*facts.source);
  const std::uint32_t mask = facts.prefix_length == 0 ? 0xffffffffu : 0xffffffffu << (32 - facts.prefix_length);
  if ((dst & mask) != (src & mask)) return 0;
  return std::countl_zero(dst ^ src);
}

// Rule 9 for IPv6: glibc compares the first 32-bit word where either pair differs, which orders
// the two as their common prefix lengths do (128 for an address that is its own source).
int V6CommonBits(const address& destination, const address& source) {
  const Bytes d = destination.to_v6().to_bytes();
  const Bytes s = source.to_v6().to_bytes();
  int bits = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(d[i] ^ s[i]);
    bits += std::countl_zero(x);
    if (x != 0) break;
  }
  return bits;
}

struct Destination {
  address to;
  const SourceFacts* facts;
  std::size_t index;
};

// Negative when `a` comes first, positive when `b` does; glibc's rfc3484_sort rule by rule.
int Compare(const Destination& a, const Destination& b) {
  const SourceFacts& fa = *a.facts;
  const SourceFacts& fb = *b.facts;
  const bool sourced = fa.source.has_value();
  if (sourced != fb.source.has_value()) return sourced ? -1 : 1;  // rule 1
  const int a_scope = ScopeOf(a.to);
  const int b_scope = ScopeOf(b.to);
  const auto prefer = [](bool x, bool y) { return x == y ? 0 : (x ? -1 : 1); };
  if (sourced) {
    if (int r = prefer(a_scope == ScopeOf(*fa.source), b_scope == ScopeOf(*fb.source))) return r;  // rule 2
    if (int r = prefer(!fa.deprecated, !fb.deprecated)) return r;                                  // rule 3
    if (int r = prefer(fa.home, fb.home)) return r;                                                // rule 4
    const bool a_label = Lookup(Labels(), a.to) == Lookup(Labels(), *fa.source);
    if (int r = prefer(a_label, Lookup(Labels(), b.to) == Lookup(Labels(), *fb.source))) return r;  // rule 5
  }
  const int a_precedence = Lookup(Precedences(), a.to);
  const int b_precedence = Lookup(Precedences(), b.to);
  if (a_precedence != b_precedence) return a_precedence > b_precedence ? -1 : 1;  // rule 6
  if (sourced && fa.interface != fb.interface) {
    if (int r = prefer(fa.native, fb.native)) return r;  // rule 7
  }
  if (a_scope != b_scope) return a_scope < b_scope ? -1 : 1;  // rule 8
  if (sourced && a.to.is_v4() == b.to.is_v4()) {             // rule 9, within one family
    const int a_bits = a.to.is_v4() ? V4CommonBits(a.to, fa) : V6CommonBits(a.to, *fa.source);
    const int b_bits = b.to.is_v4() ? V4CommonBits(b.to, fb) : V6CommonBits(b.to, *fb.source);
    if (a_bits != b_bits) return a_bits > b_bits ? -1 : 1;
  }
  return a.index < b.index ? -1 : 1;  // rule 10: the answer's order
}

}  // namespace

std::vector<address> OrderLikeGlibc(const std::vector<address>& destinations, const std::vector<SourceFacts>& facts) {
  std::vector<Destination> sorted;
  sorted.reserve(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) sorted.push_back({destinations[i], &facts[i], i});
  std::sort(sorted.begin(), sorted.end(),
            [](const Destination& a, const Destination& b) { return a.index != b.index && Compare(a, b) < 0; });
  std::vector<address> out;
  out.reserve(sorted.size());
  for (const Destination& d : sorted) out.push_back(d.to);
  return out;
}

bool OrderableDestination(const address& destination) {
  if (destination.is_v4()) return true;
  const address_v6 v6 = destination.to_v6();
  if (v6.scope_id() != 0 || v6.is_link_local() || v6.is_site_local() || v6.is_multicast() || v6.is_v4_mapped()) {
    return false;
  }
  // ::/96 (IPv4-compatible, and the unspecified address) other than loopback.
  const Bytes b = v6.to_bytes();
  return v6.is_loopback() || !std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
}

namespace {

// One entry of the kernel's address list as glibc keeps it (its in6addrinfo).
struct KnownAddress {
  Bytes address;
  bool deprecated = false;
  bool home = false;
  std::uint8_t prefix_length = 0;
  std::uint32_t interface = kUnknownInterface;
  bool SameFacts(const KnownAddress& other) const {
    return deprecated == other.deprecated && home == other.home && prefix_length == other.prefix_length &&
           interface == other.interface;
  }
};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One RTM_NEWADDR message into the list, as glibc's __check_pf reads it: the IFA_ADDRESS attribute
// (the peer's address on a point-to-point link) before IFA_LOCAL, IPv4 as IPv4-mapped, and the
// flags of the message's 8-bit field. False for a message glibc could not have read either.
bool TakeAddress(nlmsghdr* header, std::vector<KnownAddress>& list, bool& seen_v6) {
  auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
  if (message->ifa_family != AF_INET && message->ifa_family != AF_INET6) return true;
  const std::size_t size = message->ifa_family == AF_INET ? 4 : 16;
  const void* local = nullptr;
  const void* peer = nullptr;
  int left = static_cast<int>(IFA_PAYLOAD(header));
  for (rtattr* rta = IFA_RTA(message); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    if (RTA_PAYLOAD(rta) < size) continue;
    if (rta->rta_type == IFA_ADDRESS && peer == nullptr) peer = RTA_DATA(rta);
    if (rta->rta_type == IFA_LOCAL && local == nullptr) local = RTA_DATA(rta);
  }
  const void* chosen = peer != nullptr ? peer : local;
  if (chosen == nullptr) return false;
  KnownAddress known;
  if (size == 4) {
    address_v4::bytes_type v4;
    std::memcpy(v4.data(), chosen, v4.size());
    known.address = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address_v4(v4)).to_bytes();
  } else {
    std::memcpy(known.address.data(), chosen, known.address.size());
    seen_v6 = seen_v6 || !address_v6(known.address).is_loopback();
  }
  known.deprecated = (message->ifa_flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC)) != 0;
  known.home = (message->ifa_flags & IFA_F_HOMEADDRESS) != 0;
  known.prefix_length = message->ifa_prefixlen;
  known.interface = message->ifa_index;
  list.push_back(known);
  return true;
}

// The kernel's address list, dumped over netlink as glibc does. Like glibc, an empty
// list when the host has no IPv6 address but loopback ones: then no source has facts.
std::optional<std::vector<KnownAddress>> KernelAddresses() {
  const Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<KnownAddress> list;
  bool seen_v6 = false;
  alignas(nlmsghdr) static thread_local char buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd.fd, buffer, sizeof buffer, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > sizeof buffer) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return seen_v6 ? list : std::vector<KnownAddress>{};
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type == RTM_NEWADDR && !TakeAddress(header, list, seen_v6)) return std::nullopt;
    }
  }
}

// KernelAddresses, dumped again at most once a second. glibc dumps the list for every sort; a burst
// of answers (thousands at once behind a slow name server) would then hold the resolver thread
// long enough for answers to overflow its socket, and an address change shows within a second.
std::optional<std::vector<KnownAddress>> RecentKernelAddresses() {
  static std::mutex mutex;
  static std::optional<std::vector<KnownAddress>> list;
  static std::chrono::steady_clock::time_point taken{};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (!list || now - taken >= std::chrono::seconds(1)) {
    list = KernelAddresses();
    taken = now;
  }
  return list;
}

// The source's facts from the list. glibc takes whichever equal entry its binary search meets, so
// an address listed twice with different facts (on two interfaces, say) leaves the order uncertain:
// false.
bool FillFacts(const std::vector<KnownAddress>& list, SourceFacts& facts) {
  const Bytes key = As16(*facts.source);
  const KnownAddress* first = nullptr;
  for (const KnownAddress& known : list) {
    if (known.address != key) continue;
    if (first != nullptr && !first->SameFacts(known)) return false;
    first = &known;
  }
  if (first == nullptr) return true;
  facts.deprecated = first->deprecated;
  facts.home = first->home;
  facts.prefix_length = first->prefix_length;
  facts.interface = first->interface;
  return true;
}

enum class Reach { kSource, kUnreachable, kUncertain };

// Errors of a UDP connect that say only that the destination has no route or no source, which
// glibc takes as an unusable destination; any other (no descriptor, no memory, no port) is a
// passing shortage glibc might not have met.
bool MeansUnreachable(int error) {
  return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EACCES || error == EPERM ||
         error == EINVAL || error == EADDRNOTAVAIL || error == ECONNREFUSED || error == EAFNOSUPPORT;
}

// The calling thread's UDP socket of `family`, made on first use. Connecting a socket and dissolving
// the connection (AF_UNSPEC) leaves it as new, source address and port unset, so one socket serves
// every destination: making and closing one for each cost more than the rest of the sort.
int ProbeSocket(int family) {
  thread_local Fd v4(-1);
  thread_local Fd v6(-1);
  Fd& fd = family == AF_INET ? v4 : v6;
  if (fd.fd < 0) fd.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd.fd;
}

// The source address the kernel picks for `to`: a UDP socket connected to it (port 0, as glibc's
// lookup without a service has it) and asked for its own address.
Reach SourceFor(const address& to, address& source) {
  const boost::asio::ip::udp::endpoint destination(to, 0);
  const int family = destination.protocol().family();
  const int fd = ProbeSocket(family);
  if (fd < 0) return errno == EAFNOSUPPORT ? Reach::kUnreachable : Reach::kUncertain;
  const bool connected = connect(fd, destination.data(), destination.size()) == 0;
  const int connect_error = errno;
  sockaddr_storage own{};
  socklen_t own_length = sizeof own;
  const bool named = connected && getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0;
  // Dissolved whatever happened, so that nothing of this destination stays for the next.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (connect(fd, &unspecified, sizeof unspecified) != 0) return Reach::kUncertain;
  if (!connected) return MeansUnreachable(connect_error) ? Reach::kUnreachable : Reach::kUncertain;
  const std::optional<address> own_address =
      named && own.ss_family == family ? AddressOf(reinterpret_cast<sockaddr*>(&own), own_length) : std::nullopt;
  if (!own_address) return Reach::kUncertain;
  source = *own_address;
  return Reach::kSource;
}

// Rule 7 compares two reachable destinations whose sources lie on different interfaces: a tunnel
// (IPv4-in-IPv4, IPv6-in-IPv6, SIT) counts as not native. glibc asks the kernel for those
// interfaces' types; an interface it cannot name makes its bookkeeping depend on the sort's
// order, so then nothing is certain (false).
bool MarkNative(std::vector<SourceFacts>& facts) {
  std::optional<std::uint32_t> seen;
  bool differ = false;
  bool unknown = false;
  for (const SourceFacts& f : facts) {
    if (!f.source) continue;
    differ = differ || (seen && *seen != f.interface);
    unknown = unknown || f.interface == kUnknownInterface;
    seen = f.interface;
  }
  if (!differ) return true;
  if (unknown) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::map<std::uint32_t, unsigned short> types;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    types[static_cast<std::uint32_t>(link->sll_ifindex)] = link->sll_hatype;
  }
  freeifaddrs(list);
  for (SourceFacts& f : facts) {
    if (!f.source) continue;
    const auto type = types.find(f.interface);
    if (type == types.end()) return false;
    f.native = type->second != ARPHRD_TUNNEL && type->second != ARPHRD_TUNNEL6 && type->second != ARPHRD_SIT;
  }
  return true;
}

// /etc/gai.conf, looked at again at most once a second. glibc reads it once, at its first sort,
// and again only when it says "reload yes": once the file has held a line, this process's glibc
// may keep tables of its own for good, so the sort is not trusted again.
class GaiConf {
 public:
  static GaiConf& Get() {
    static auto* conf = new GaiConf;  // never destroyed: the resolver thread may outlive exit
    return *conf;
  }

  bool Default() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (read_ && now - checked_ < std::chrono::seconds(1)) return !changed_;
    checked_ = now;
    const FileStamp stamp = StampOf(kGaiConfPath);
    if (read_ && stamp == stamp_) return !changed_;
    read_ = true;
    stamp_ = stamp;
    bool found = false;
    const std::string text = ReadConfigFile(kGaiConfPath, found);
    // A file that is there but cannot be read here is not guessed at.
    if (found ? !GaiConfIsDefault(text) : stamp.exists) changed_ = true;
    return !changed_;
  }

 private:
  std::mutex mutex_;
  bool read_ = false;
  bool changed_ = false;
  FileStamp stamp_;
  std::chrono::steady_clock::time_point checked_{};
};

}  // namespace

std::optional<std::vector<address>> OrderLikeGetaddrinfo(std::vector<address> destinations) {
  if (destinations.size() < 2) return destinations;
  if (!std::all_of(destinations.begin(), destinations.end(), OrderableDestination)) return std::nullopt;
  if (!GaiConf::Get().Default()) return std::nullopt;
  const std::optional<std::vector<KnownAddress>> known = RecentKernelAddresses();
  if (!known) return std::nullopt;
  std::vector<SourceFacts> facts(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    address source;
    const Reach reach = SourceFor(destinations[i], source);
    if (reach == Reach::kUncertain) return std::nullopt;
    if (reach == Reach::kUnreachable) continue;
    // Some glibc versions look a loopback source up as 127.0.0.1 whatever it is; which one runs
    // here is not this code's to know.
    if (source.is_v4() && source.to_v4().is_loopback() && source != address(address_v4::loopback())) {
      return std::nullopt;
    }
    facts[i].source = source;
    if (!FillFacts(*known, facts[i])) return std::nullopt;
  }
  if (!MarkNative(facts)) return std::nullopt;
  return OrderLikeGlibc(destinations, facts);
}

bool GaiConfIsDefault(std::string_view text) {
  bool only_comments = true;
  ForEachConfigLine(text, [&only_comments](std::string_view line) {
    const std::string_view before = BeforeComment(line);
    const bool blank = std::all_of(before.begin(), before.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    });
    only_comments = only_comments && blank;
  });
  return only_comments;
}

}  // namespace hostprobe::net
