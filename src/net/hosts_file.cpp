#include "net/hosts_file.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "net/config_file.h"
#include "net/host_name.h"

namespace hostprobe::net {
namespace {

using boost::asio::ip::address;

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::ToLowerAscii(c);
  return out;
}

// Whether the first source of the "hosts:" database is "files". Without the file, glibc's own
// default ("files dns") applies.
bool FilesFirst(std::string_view nsswitch) {
  bool files_first = true;
  ForEachConfigLine(nsswitch, [&files_first](std::string_view line) {
    const std::vector<std::string_view> words = ConfigWords(BeforeComment(line));
    if (words.empty() || words[0].substr(0, 6) != "hosts:") return;
    std::string_view first = words[0].substr(6);
    if (first.empty() && words.size() > 1) first = words[1];
    files_first = first == "files";
  });
  return files_first;
}

// Lower-cased name -> its address, or nothing when the name has several entries or an address
// the resolver might present differently.
using Table = std::unordered_map<std::string, std::optional<address>>;

// Whether the resolver would hand back the address just as written: no zone, no IPv4-mapped form.
bool IsPlain(std::string_view text, const address& a) {
  if (a.is_v6()) {
    return a.to_v6().scope_id() == 0 && !a.to_v6().is_v4_mapped() && text.find('%') == std::string_view::npos;
  }
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

Table Parse(std::string_view hosts) {
  Table table;
  ForEachConfigLine(hosts, [&table](std::string_view line) {
    const std::vector<std::string_view> words = ConfigWords(BeforeComment(line));
    if (words.size() < 2) return;
    boost::system::error_code ec;
    const address parsed = boost::asio::ip::make_address(std::string(words[0]), ec);
    if (ec) return;  // not an address at all: the resolver skips the line too
    const std::optional<address> a = IsPlain(words[0], parsed) ? std::optional(parsed) : std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto [at, fresh] = table.try_emplace(Lower(words[i]), a);
      if (!fresh) at->second.reset();  // a second entry: the resolver merges and orders them
    }
  });
  return table;
}

std::optional<address> Find(const Table& table, std::string_view name) {
  // A name that is itself an address, in any form the resolver reads as one, never comes from the
  // file, nor does a name with a byte no host name holds (the resolver would read only part of it).
  if (KeptFromResolver(name)) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return std::nullopt;
  const auto at = table.find(Lower(name));
  if (at == table.end()) return std::nullopt;
  return at->second;
}

struct Snapshot {
  bool valid = false;  // read successfully and the resolver reads the file first
  FileStamp stamp;
  Table table;
};

struct Cache {
  std::mutex mutex;
  std::shared_ptr<const Snapshot> current;
  std::chrono::steady_clock::time_point checked;  // when `current` was last compared with the file
};

// How long a look at the file stands. A batch parses and dials thousands of names within a second,
// and a stat per name was a tenth of its system calls; an edit of the file still shows within this
// time (Go's resolver, for comparison, looks every five seconds).
constexpr std::chrono::steady_clock::duration kRecheckAfter = std::chrono::seconds(1);

bool Same(const Snapshot& s, const struct stat& st) { return s.stamp == StampOf(st); }

std::shared_ptr<const Snapshot> Load(const struct stat& st) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->stamp = StampOf(st);
  bool hosts_found = false;
  bool nsswitch_found = false;
  const std::string hosts = ReadConfigFile(kHostsPath, hosts_found);
  const std::string nsswitch = ReadConfigFile(kNsswitchPath, nsswitch_found);
  // Read whole only if the file did not change while being read.
  struct stat after {};
  if (hosts_found && stat(kHostsPath, &after) == 0 && Same(*snapshot, after) &&
      static_cast<off_t>(hosts.size()) == st.st_size && FilesFirst(nsswitch)) {
    snapshot->table = Parse(hosts);
    snapshot->valid = true;
  }
  return snapshot;
}

}  // namespace

std::optional<address> HostsFileAddressIn(std::string_view hosts, std::string_view nsswitch, std::string_view name) {
  if (!FilesFirst(nsswitch)) return std::nullopt;
  return Find(Parse(hosts), name);
}

namespace {

// The snapshot that stands at `now`, and since when, from the process's one look at the file.
std::pair<std::shared_ptr<const Snapshot>, std::chrono::steady_clock::time_point> Current(
    std::chrono::steady_clock::time_point now) {
  static auto* cache = new Cache;  // never destroyed: lookups may run while the process exits
  std::lock_guard lock(cache->mutex);
  if (!cache->current || now - cache->checked >= kRecheckAfter) {
    struct stat st {};
    // A missing file settles nothing; it is looked for again on the next lookup.
    if (stat(kHostsPath, &st) != 0) {
      cache->current.reset();
      return {nullptr, now};
    }
    if (!cache->current || !Same(*cache->current, st)) cache->current = Load(st);
    cache->checked = now;
  }
  return {cache->current, cache->checked};
}

}  // namespace

namespace {

// Each thread keeps the snapshot it last took until the look that found it expires, so lookups
// on several threads share neither a lock nor a reference count, and an edit still shows within
// kRecheckAfter of the look before it. Null when there is no file.
const std::shared_ptr<const Snapshot>& Mine() {
  thread_local std::shared_ptr<const Snapshot> mine;
  thread_local std::chrono::steady_clock::time_point looked;
  const auto now = std::chrono::steady_clock::now();
  if (!mine || now - looked >= kRecheckAfter) std::tie(mine, looked) = Current(now);
  return mine;
}

}  // namespace

std::optional<address> HostsFileAddress(const std::string& name) {
  const std::shared_ptr<const Snapshot>& mine = Mine();
  if (!mine || !mine->valid) return std::nullopt;
  return Find(mine->table, name);
}

bool HostsFileMayAnswer(const std::string& name) {
  const std::shared_ptr<const Snapshot>& mine = Mine();
  if (!mine) return false;         // no file: the files source finds nothing
  if (!mine->valid) return true;   // not read whole: nothing can be ruled out
  std::string_view bare = name;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  return mine->table.contains(Lower(name)) || mine->table.contains(Lower(bare));
}

}  // namespace hostprobe::net
