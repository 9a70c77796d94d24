#include "net/dns_lookup.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/str_cat.h"
#include "metrics/metrics.h"
#include "net/address_order.h"
#include "net/config_file.h"
#include "net/hosts_file.h"
#include "net/socket_address.h"
#include "net/texts.h"

namespace hostprobe::net {
namespace {

using boost::asio::ip::address;

constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Exactly "hosts: files dns": the hosts-file table answers the first source, DNS the second, and
// nothing after it (no mdns, no myhostname, no action items) could answer differently.
bool NsswitchFits(std::string_view nsswitch) {
  bool fits = false;
  ForEachConfigLine(nsswitch, [&fits](std::string_view line) {
    std::vector<std::string_view> words = ConfigWords(BeforeComment(line));
    if (words.empty() || words[0].substr(0, 6) != "hosts:") return;
    if (words[0].size() > 6) {
      words[0].remove_prefix(6);
    } else {
      words.erase(words.begin());
    }
    // glibc takes the last "hosts:" line.
    fits = words.size() == 2 && words[0] == "files" && words[1] == "dns";
  });
  return fits;
}

// The options both resolvers honour, with glibc's defaults (c-ares 1.18 has others, and reads no
// "timeout:" or "attempts:" from the file itself, so every value is handed to it).
struct Options {
  int ndots = 1;
  int timeout_s = 5;
  int attempts = 2;
  bool rotate = false;
  bool edns0 = false;  // larger UDP answers; which addresses come back does not change
};

// Takes one "options" word; false for any the two resolvers might read differently.
bool TakeOption(std::string_view option, Options& out) {
  const auto number_in = [&option](std::string_view key, int low, int high, int& value) {
    if (option.substr(0, key.size()) != key) return false;
    // At most two digits: the values glibc takes as written (and no long run of zeros).
    const std::string_view digits = option.substr(key.size());
    const std::optional<int> n = digits.size() <= 2 ? base::ParseDecimalIn(digits, low, high) : std::nullopt;
    if (!n) return false;
    value = *n;
    return true;
  };
  if (option == "rotate") {
    out.rotate = true;
    return true;
  }
  if (option == "edns0") {
    out.edns0 = true;
    return true;
  }
  // Asks the server to say whether it validated the answer, which changes no address.
  if (option == "trust-ad") return true;
  // Within glibc's own bounds, where it takes the value as written.
  return number_in("ndots:", 0, 15, out.ndots) || number_in("timeout:", 1, 30, out.timeout_s) ||
         number_in("attempts:", 1, 5, out.attempts);
}

// Servers (at most glibc's three), one search list or domain (at most six names), and the options
// both resolvers read alike. A sortlist, any other option or keyword, no server, or a second search
// or domain line (glibc takes the last one; c-ares's choice was never compared with it) leave the
// file to getaddrinfo.
std::optional<Options> ResolvConfOptions(std::string_view text) {
  int servers = 0;
  int search_lines = 0;
  bool fits = true;
  Options options;
  ForEachConfigLine(text, [&](std::string_view line) {
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) return;
    const std::vector<std::string_view> words = ConfigWords(line);
    if (words.empty()) return;
    if (words[0] == "nameserver" && words.size() == 2) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(std::string(words[1]), ec);
      fits = fits && !ec && words[1].find('%') == std::string_view::npos;
      ++servers;
    } else if ((words[0] == "search" || words[0] == "domain") && words.size() >= 2 && words.size() <= 7) {
      ++search_lines;
    } else if (words[0] == "options") {
      for (std::size_t i = 1; i < words.size(); ++i) fits = fits && TakeOption(words[i], options);
    } else {
      fits = false;
    }
  });
  if (!fits || servers < 1 || servers > 3 || search_lines > 1) return std::nullopt;
  return options;
}

// Variables both resolvers read from the environment, each in its own way.
bool EnvironmentFits() {
  return std::getenv("RES_OPTIONS") == nullptr && std::getenv("LOCALDOMAIN") == nullptr &&
         std::getenv("HOSTALIASES") == nullptr;
}

}  // namespace

bool DnsConfigFits(std::string_view nsswitch, std::string_view resolv_conf) {
  return NsswitchFits(nsswitch) && ResolvConfOptions(resolv_conf).has_value();
}

bool IsPlainHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    ++label;
  }
  return true;
}

namespace {

std::optional<DnsAnswer> AnswerOf(const std::string& name, int status, const ares_addrinfo* result) {
  if (status == ARES_ENOTFOUND) return DnsAnswer(base::Error(base::StrCat({texts::kLookupPrefix, name, ": ", texts::kNoSuchHost})));
  // glibc reports a server that never answered as a temporary failure (EAI_AGAIN).
  if (status == ARES_ETIMEOUT) {
    return DnsAnswer(base::Error(base::StrCat({texts::kLookupPrefix, name, ": ", gai_strerror(EAI_AGAIN)})));
  }
  if (status != ARES_SUCCESS || result == nullptr) return std::nullopt;
  std::vector<address> addresses;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    const std::optional<address> a = AddressOf(node->ai_addr, node->ai_addrlen);
    if (a && std::find(addresses.begin(), addresses.end(), *a) == addresses.end()) addresses.push_back(*a);
  }
  if (addresses.empty()) return std::nullopt;
  // glibc gathers the A records before the AAAA records, each in the answer's order; c-ares
  // appends whichever answer came first.
  std::stable_partition(addresses.begin(), addresses.end(), [](const address& a) { return a.is_v4(); });
  return DnsAnswer(std::move(addresses));
}

// Several addresses: glibc orders them (RFC 6724 as it applies it, /etc/gai.conf, the source
// address for each); where that order is not certain, only getaddrinfo gives it (nothing).
std::optional<DnsAnswer> Ordered(std::vector<address> addresses) {
  std::optional<std::vector<address>> ordered = OrderLikeGetaddrinfo(std::move(addresses));
  if (!ordered) return std::nullopt;
  return DnsAnswer(std::move(*ordered));
}

constexpr int kReceiveBuffer = 8 << 20;
constexpr std::chrono::milliseconds kTimeoutStep{20};

struct Request {
  std::string name;
  DnsDone done;
};

// Answers of several addresses waiting for their order, and the one thread that finds it (a
// connected socket per address). Not the resolver thread, which must go on draining a burst of
// answers before they overflow its socket; one thread only, so that ordering never crowds the
// resolver thread off the cores.
class OrderThread {
 public:
  static OrderThread& Get() {
    static auto* thread = new OrderThread;  // never destroyed: lookups may finish while the process exits
    return *thread;
  }

  void Add(std::unique_ptr<Request> request, std::vector<address> addresses) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(request), std::move(addresses)});
    }
    ready_.notify_one();
  }

 private:
  struct Waiting {
    std::unique_ptr<Request> request;
    std::vector<address> addresses;
  };

  OrderThread() {
    std::thread([this] { Run(); }).detach();
  }

  [[noreturn]] void Run() {
    for (;;) {
      std::deque<Waiting> taken;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        taken.swap(queue_);
      }
      for (Waiting& waiting : taken) waiting.request->done(Ordered(std::move(waiting.addresses)));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Waiting> queue_;
};

// The resolver thread and its channel. `mutex_` guards `queue_`, `nsswitch_`, `resolv_`, `fits_`,
// `options_`, `checked_` and `generation_`; the channel, `sockets_` and `in_flight_` belong to the thread alone.
class Dns {
 public:
  static Dns& Get() {
    static auto* dns = new Dns;  // never destroyed: lookups may finish while the process exits
    return *dns;
  }

  bool Fits() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (checked_.time_since_epoch().count() != 0 && now - checked_ < std::chrono::seconds(1)) return fits_;
    checked_ = now;
    const FileStamp nsswitch = StampOf(kNsswitchPath);
    const FileStamp resolv = StampOf(kResolvConfPath);
    if (nsswitch == nsswitch_ && resolv == resolv_ && generation_ != 0) return fits_;
    nsswitch_ = nsswitch;
    resolv_ = resolv;
    bool found_nsswitch = false;
    bool found_resolv = false;
    const std::string nsswitch_text = ReadConfigFile(kNsswitchPath, found_nsswitch);
    const std::string resolv_text = ReadConfigFile(kResolvConfPath, found_resolv);
    const std::optional<Options> options = ResolvConfOptions(resolv_text);
    fits_ = found_nsswitch && found_resolv && EnvironmentFits() && NsswitchFits(nsswitch_text) && options;
    if (options) options_ = *options;
    ++generation_;  // the channel reads resolv.conf again before its next lookup
    Wake();
    return fits_;
  }

  void Submit(std::string name, DnsDone done) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Request{std::move(name), std::move(done)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    Wake();
  }

 private:
  Dns() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { ares_library_init(ARES_LIB_INIT_ALL); }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);  // a full counter wakes too
  }

  static void OnSocket(void* data, ares_socket_t fd, int readable, int writable) {
    auto& sockets = static_cast<Dns*>(data)->sockets_;
    if (!readable && !writable) {
      sockets.erase(fd);
    } else {
      sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    std::unique_ptr<Request> request(static_cast<Request*>(arg));
    std::optional<DnsAnswer> answer = AnswerOf(request->name, status, result);
    if (result != nullptr) ares_freeaddrinfo(result);
    --Get().in_flight_;
    metrics::Global().lookups_in_flight.Add(-1);
    if (answer && answer->ok() && answer->value().size() > 1) {
      OrderThread::Get().Add(std::move(request), std::move(answer->value()));
      return;
    }
    request->done(std::move(answer));
  }

  // A channel that reads resolv.conf as it is now; null when c-ares cannot start one.
  ares_channel NewChannel(const Options& from_file) {
    ares_options options{};
    options.ndots = from_file.ndots;
    options.timeout = from_file.timeout_s * 1000;  // milliseconds, with ARES_OPT_TIMEOUTMS
    options.tries = from_file.attempts;
    options.flags = from_file.edns0 ? ARES_FLAG_EDNS : 0;
    options.lookups = const_cast<char*>("b");  // DNS only: the hosts file is the table's
    options.sock_state_cb = &Dns::OnSocket;
    options.sock_state_cb_data = this;
    // Thousands of answers can arrive at once on the one socket; the kernel caps this at rmem_max.
    options.socket_receive_buffer_size = kReceiveBuffer;
    ares_channel channel = nullptr;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_SOCK_RCVBUF | ARES_OPT_NDOTS |
                     ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | (from_file.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
      return nullptr;
    }
    return channel;
  }

  // Starts what the queue holds, within kDnsInFlight, on a channel of the configuration's generation.
  void StartQueued(ares_channel& channel, unsigned& generation) {
    std::deque<Request> starting;
    bool renew = false;
    Options options;
    {
      std::lock_guard lock(mutex_);
      renew = generation != generation_;
      options = options_;
      generation = generation_;
      while (!queue_.empty() && in_flight_ + starting.size() < kDnsInFlight) {
        starting.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (renew) {
      // Lookups under way end with ARES_EDESTRUCTION and go to getaddrinfo; their callbacks run
      // here, outside the lock, since they may start lookups of their own.
      if (channel != nullptr) ares_destroy(channel);
      channel = NewChannel(options);
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // both families, as the system lookup asks
    hints.ai_flags = ARES_AI_NOSORT;
    for (Request& request : starting) {
      if (channel == nullptr) {
        request.done(std::nullopt);
        continue;
      }
      ++in_flight_;
      metrics::Global().lookups_in_flight.Add(1);
      auto* held = new Request(std::move(request));
      ares_getaddrinfo(channel, held->name.c_str(), nullptr, &hints, &Dns::OnAnswer, held);
    }
  }

  // How long the loop may sleep before c-ares has a retry or a time-out due (-1: no lookup out).
  // ares_timeout walks every lookup under way, so with thousands out it is asked again only every
  // kTimeoutStep; c-ares's own time-outs are whole seconds, which that much lateness leaves intact.
  int WaitMs(ares_channel channel) {
    if (channel == nullptr || in_flight_ == 0) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now - timeout_asked_ >= kTimeoutStep) {
      timeout_asked_ = now;
      timeval buffer{};
      const timeval* tv = ares_timeout(channel, nullptr, &buffer);
      due_ = tv == nullptr ? now + kTimeoutStep
                           : now + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(due_, now + kTimeoutStep) - now);
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  [[noreturn]] void Run() {
    ares_channel channel = nullptr;
    unsigned generation = 0;
    std::vector<pollfd> polled;
    for (;;) {
      std::uint64_t count = 0;
      while (read(wake_, &count, sizeof count) > 0) {
      }
      StartQueued(channel, generation);
      polled.clear();
      polled.push_back(pollfd{wake_, POLLIN, 0});
      for (const auto& [fd, events] : sockets_) polled.push_back(pollfd{fd, events, 0});
      const int ready = poll(polled.data(), polled.size(), WaitMs(channel));
      if (channel == nullptr) continue;
      for (std::size_t i = 1; ready > 0 && i < polled.size(); ++i) {
        const short got = polled[i].revents;
        if (got == 0) continue;
        const bool in = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel, in ? polled[i].fd : ARES_SOCKET_BAD, (got & POLLOUT) ? polled[i].fd : ARES_SOCKET_BAD);
      }
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
    }
  }

  const int wake_;
  std::mutex mutex_;
  std::deque<Request> queue_;
  bool started_ = false;
  FileStamp nsswitch_;
  FileStamp resolv_;
  bool fits_ = false;
  Options options_;  // resolv.conf's, when it fits
  std::chrono::steady_clock::time_point checked_{};
  unsigned generation_ = 0;
  std::unordered_map<ares_socket_t, short> sockets_;
  std::size_t in_flight_ = 0;
  std::chrono::steady_clock::time_point timeout_asked_{};
  std::chrono::steady_clock::time_point due_{};
};

// RFC 7686: c-ares answers ".onion" names "not found" itself, where glibc asks the server.
bool IsOnion(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kOnion = ".onion";
  if (name.size() < kOnion.size()) return false;
  const std::string_view tail = name.substr(name.size() - kOnion.size());
  return std::equal(tail.begin(), tail.end(), kOnion.begin(),
                    [](char a, char b) { return base::ToLowerAscii(a) == b; });
}

}  // namespace

bool DnsLookupTakes(const std::string& name) {
  return IsPlainHostName(name) && !IsOnion(name) && Dns::Get().Fits() && !HostsFileMayAnswer(name);
}

bool DnsLookupOn() { return Dns::Get().Fits(); }

void LookUpInDns(std::string name, DnsDone done) { Dns::Get().Submit(std::move(name), std::move(done)); }

}  // namespace hostprobe::net
