// The address cutter. It cuts the target text at the first occurrence of each separator in a fixed
// order and decodes nothing, so every field except Protocol and IPAddress is a piece of the input.
#include "address/parser.h"

#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "address/cut.h"
#include "address/idna.h"
#include "address/public_suffix.h"
#include "address/texts.h"
#include "base/decimal.h"
#include "base/quote.h"
#include "base/str_cat.h"
#include "exec/blocking_pool.h"
#include "logging/resolved_url_log.h"
#include "net/resolve.h"
#include "net/texts.h"

namespace hostprobe::address {
namespace {

struct Scheme {
  std::string_view name;
  std::int64_t port;
};

constexpr std::array<Scheme, 17> kSchemes{{
    {"ftp", 21},      {"ssh", 22},     {"smtp", 25},  {"dns", 53},    {"dhcp", 67},
    {"tftp", 69},     {"http", 80},    {"pop3", 110}, {"imap", 143},  {"ldap", 389},
    {"https", 443},   {"mysql", 3306}, {"rdp", 3389}, {"sip", 5060},  {"sips", 5061},
    {"postgresql", 5432}, {"mongodb", 27017},
}};

std::int64_t WellKnownPort(std::string_view scheme) {
  for (const Scheme& s : kSchemes) {
    if (s.name == scheme) return s.port;
  }
  return -1;
}

base::Error PortError(std::string_view text, std::string_view reason) {
  return base::Error(base::StrCat({texts::kPortErrorPrefix, base::Quote(text), ": ", reason}))
      .WithDump(std::string(texts::kPortErrorType), {{"Func", std::string(texts::kPortErrorFunc), true},
                                                     {"Num", std::string(text), true},
                                                     {"Err", base::Error(std::string(reason)).Dump(), false}});
}

// The text before the first sep and the text behind it; with no sep, all of text is "before".
struct Split {
  std::string_view before;
  std::string_view after;
  bool found;
};

Split SplitFirst(std::string_view text, std::string_view sep) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + sep.size()), true};
}

void AppendQueryPairs(std::string_view query, std::vector<Query>& out) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      out.push_back(Query{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::tuple<std::string, std::int64_t, std::string_view> SplitScheme(std::string_view url) {
  const Split scheme = SplitFirst(url, "://");
  if (!scheme.found) return {std::string(texts::kDefaultScheme), 80, url};
  std::string protocol = ToLowerUnicode(scheme.before);
  const std::int64_t port = WellKnownPort(protocol);
  return {std::move(protocol), port, scheme.after};
}

base::Result<std::int64_t> ParsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const base::Decimal magnitude = base::ParseDecimal(digits);
  if (magnitude.fault == base::DecimalFault::kSyntax) return PortError(text, texts::kInvalidSyntax);
  if (magnitude.fault == base::DecimalFault::kRange) return PortError(text, texts::kValueOutOfRange);
  const std::uint64_t value = magnitude.value;
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (value > kLimit + 1) return PortError(text, texts::kValueOutOfRange);
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > kLimit) return PortError(text, texts::kValueOutOfRange);
  return static_cast<std::int64_t>(value);
}

base::Result<URL> Cut(std::string_view url) {
  // Checked before the text is copied anywhere: every field, the address-log row and the error
  // texts would otherwise each hold a copy of a multi-megabyte "address".
  if (url.size() > kMaxAddressBytes) {
    return base::Error(base::StrCat({texts::kTooLongPrefix, std::to_string(kMaxAddressBytes), texts::kTooLongSuffix}));
  }
  URL out;
  out.FullURL = std::string(url);

  auto [protocol, well_known_port, rest] = SplitScheme(url);
  out.Protocol = std::move(protocol);
  if (well_known_port != -1) out.Port = well_known_port;

  const std::size_t slash = rest.find('/');
  std::string_view host_section = rest.substr(0, slash);
  const std::string_view path_section = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (const Split user = SplitFirst(host_section, "@"); user.found) {
    host_section = user.after;
    const Split credentials = SplitFirst(user.before, ":");
    out.Username = std::string(credentials.before);
    out.Password = std::string(credentials.after);
  }

  const Split host_port = SplitFirst(host_section, ":");
  const std::string_view host = host_port.before;
  if (host_port.found) {
    base::Result<std::int64_t> port = ParsePort(host_port.after);
    if (!port.ok()) return std::move(port).error();
    out.Port = *port;
  }

  const std::size_t question = path_section.find('?');
  out.Path = std::string(path_section.substr(0, question));
  if (question != std::string_view::npos) {
    const Split fragment = SplitFirst(path_section.substr(question), "#");
    out.Fragment = std::string(fragment.after);
    if (fragment.before.size() > 1) AppendQueryPairs(fragment.before.substr(1), out.Query);
  }

  base::Result<std::string_view> registrable = EffectiveTLDPlusOne(host);
  if (!registrable.ok()) return std::move(registrable).error();
  const std::string_view hostname = *registrable;
  out.Hostname = std::string(hostname);
  // The registrable domain is a tail of the host made of whole labels, so the suffix is what
  // follows its first ".", and the host minus "." + suffix ends with the domain label.
  const std::string_view tld = hostname.substr(hostname.find('.') + 1);
  out.TLD = std::string(tld);
  const std::string_view left = host.substr(0, host.size() - tld.size() - 1);
  const std::size_t last_dot = left.rfind('.');
  if (last_dot == std::string_view::npos) {
    out.Domain = std::string(left);
  } else {
    out.Domain = std::string(left.substr(last_dot + 1));
    out.Subdomain = std::string(left.substr(0, last_dot));
  }
  return out;
}

base::Result<URL> Complete(URL url, base::Result<std::vector<boost::asio::ip::address>> addresses) {
  if (!addresses.ok()) return std::move(addresses).error();
  if (addresses->empty()) {
    return base::Error(base::StrCat({net::texts::kLookupPrefix, url.Hostname, ": ", net::texts::kNoSuchHost}));
  }
  url.IPAddress = net::AddressText(addresses->front());
  logging::LogResolvedUrl(url.FullURL, url.Protocol, url.Subdomain, url.Hostname, url.Domain, url.TLD, url.Port,
                          url.Path, url.Fragment, url.Username, url.Password, url.IPAddress);
  return url;
}

base::Result<URL> FromString(std::string_view url, const Resolver& resolve) {
  base::Result<URL> cut = Cut(url);
  if (!cut.ok()) return cut;
  const std::string hostname = cut->Hostname;
  return Complete(std::move(cut).value(), resolve(hostname));
}

base::Result<URL> FromString(std::string_view url) {
  return FromString(url, [](const std::string& name) { return net::ResolveHost(name); });
}

boost::asio::awaitable<base::Result<URL>> FromStringAsync(std::string url) {
  base::Result<URL> cut = Cut(url);
  if (!cut.ok()) co_return std::move(cut);
  // A name the hosts file settles is answered here, without a lookup coroutine of its own.
  std::optional<base::Result<std::vector<boost::asio::ip::address>>> addresses = net::ResolveHostAtOnce(cut->Hostname);
  if (!addresses) addresses.emplace(co_await net::ResolveHostAsync(cut->Hostname));
  co_return Complete(std::move(cut).value(), std::move(*addresses));
}

// Fewer cuts than this take less time than handing them to another thread.
constexpr std::size_t kInlineCuts = 256;

namespace {

// What cutting a list in order leaves for its completion.
struct CutList {
  std::size_t count = 0;                      // records cut before the first failure
  std::vector<bool> needs_thread;             // for each of those: its answer comes from a lookup thread
  std::vector<std::string> thread_names;      // the names of those that do, in list order,
  std::vector<std::size_t> thread_positions;  // and their places in the list
  std::optional<base::Error> cut_failure;
  // Kept going: the places of the addresses that did not cut, in list order, with their failures.
  std::vector<std::pair<std::size_t, base::Error>> skipped;
};

CutList CutInOrder(const std::vector<std::string>& urls, bool keep_going) {
  CutList out;
  out.needs_thread.reserve(urls.size());
  for (const std::string& url : urls) {
    base::Result<URL> one = Cut(url);
    if (!one.ok() && keep_going) {
      out.skipped.emplace_back(out.count, std::move(one).error());
      out.needs_thread.push_back(false);
      ++out.count;
      continue;
    }
    if (!one.ok()) {
      out.cut_failure.emplace(std::move(one).error());
      break;
    }
    const bool by_thread = !net::ResolveHostAtOnce(one->Hostname).has_value();
    out.needs_thread.push_back(by_thread);
    if (by_thread) {
      out.thread_positions.push_back(out.count);
      out.thread_names.push_back(std::move(one->Hostname));
    }
    ++out.count;
  }
  return out;
}

// A long list takes seconds to cut, so a large one is cut on the blocking pool, never holding a
// thread that other work waits for.
boost::asio::awaitable<CutList> CutAll(const std::vector<std::string>& urls, bool keep_going) {
  if (urls.size() <= kInlineCuts) co_return CutInOrder(urls, keep_going);
  auto cut_all = [&urls, keep_going] { return CutInOrder(urls, keep_going); };
  co_return co_await exec::RunBlocking(std::move(cut_all));
}

}  // namespace

boost::asio::awaitable<base::Status> ForEachFromStringAsync(std::vector<std::string> urls, RecordSink on_each,
                                                            Resolver resolve, FailureSink on_failure) {
  // Cut in order up to the first failure; only the names in front of it are looked up. Of each cut
  // only its name is kept, and only when a lookup thread must answer it: the record is cut again
  // when its turn comes, since a list of millions of whole records would cost the process
  // gigabytes while a cut costs a microsecond. Names the hosts file settles (or that can never
  // exist) are answered in their turn, without a thread; their answers are asked for again then
  // rather than kept, for the same reason.
  const bool keep_going = static_cast<bool>(on_failure);
  CutList cuts = co_await CutAll(urls, keep_going);
  const std::size_t count = cuts.count;
  const std::vector<bool>& needs_thread = cuts.needs_thread;
  const std::vector<std::size_t>& thread_positions = cuts.thread_positions;
  // Each record is completed (and its row written) as soon as it and every record in front of it
  // have their addresses, while the later lookups go on; the first failure ends the completing and
  // the lookups behind it, so a failure early in a long list wastes few lookups. Only the answers
  // that came in ahead of their turn wait here.
  std::unordered_map<std::size_t, base::Result<std::vector<boost::asio::ip::address>>> early;
  std::size_t completed = 0;
  std::optional<base::Error> failure;
  // Completes record `completed` with `addresses`, or, for a name answered without a thread, with
  // that answer.
  std::size_t next_skipped = 0;
  auto complete = [&](std::optional<base::Result<std::vector<boost::asio::ip::address>>> addresses) {
    // Moved out, so the list lets go of each text as its turn passes.
    std::string text = std::move(urls[completed]);
    if (next_skipped < cuts.skipped.size() && cuts.skipped[next_skipped].first == completed) {
      on_failure(completed++, std::move(text), std::move(cuts.skipped[next_skipped++].second));
      return true;
    }
    URL cut = Cut(text).value();
    ++completed;
    if (!addresses) addresses = net::ResolveHostAtOnce(cut.Hostname);
    // The hosts file changed since the cut: the resolver answers, here, as it would have.
    if (!addresses) {
      addresses = resolve ? net::ResolveHostWith(cut.Hostname, resolve) : net::ResolveHost(cut.Hostname);
    }
    base::Result<URL> record = Complete(std::move(cut), std::move(*addresses));
    if (!record.ok() && keep_going) {
      on_failure(completed - 1, std::move(text), std::move(record).error());
      return true;
    }
    if (!record.ok()) {
      failure.emplace(std::move(record).error());
      return false;
    }
    on_each(std::move(record).value());
    return true;
  };
  // Completes every record up to the next one still waiting for its lookup thread.
  auto complete_ready = [&] {
    while (completed < count) {
      if (!needs_thread[completed]) {
        if (!complete(std::nullopt)) return false;
        continue;
      }
      auto next = early.find(completed);
      if (next == early.end()) return true;
      auto addresses = std::move(next->second);
      early.erase(next);
      if (!complete(std::move(addresses))) return false;
    }
    return true;
  };
  net::LookupSink complete_in_order = [&](net::Lookup&& lookup) {
    early.emplace(thread_positions[lookup.index], std::move(lookup.result));
    return complete_ready();
  };
  // Each address costs a lookup of its own, as if parsed alone, and takes as long as the resolver
  // takes, as a parse alone would.
  if (complete_ready() && !cuts.thread_names.empty()) {
    net::EachOptions options;
    options.same = net::SameName::kLookUpEach;
    options.resolve = resolve;
    co_await net::ResolveEach(std::move(cuts.thread_names), std::move(options), std::move(complete_in_order));
  }
  if (failure) co_return std::move(*failure);
  if (cuts.cut_failure) co_return std::move(*cuts.cut_failure);
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> ForEachFromStringAsync(std::vector<std::string> urls, RecordSink on_each,
                                                            FailureSink on_failure) {
  co_return co_await ForEachFromStringAsync(std::move(urls), std::move(on_each), Resolver(), std::move(on_failure));
}

boost::asio::awaitable<base::Result<std::vector<URL>>> FromStringEachAsync(std::vector<std::string> urls,
                                                                          Resolver resolve) {
  std::vector<URL> records;
  records.reserve(urls.size());
  base::Status status = co_await ForEachFromStringAsync(
      std::move(urls), [&records](URL&& record) { records.push_back(std::move(record)); }, std::move(resolve), {});
  if (!status.ok()) co_return std::move(status).error();
  co_return records;
}

boost::asio::awaitable<base::Result<std::vector<URL>>> FromStringEachAsync(std::vector<std::string> urls) {
  co_return co_await FromStringEachAsync(std::move(urls), Resolver());
}

}  // namespace hostprobe::address
