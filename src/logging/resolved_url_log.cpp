#include "logging/resolved_url_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/mask.h"
#include "logging/append.h"
#include "logging/free_space.h"
#include "logging/local_clock.h"
#include "logging/logging.h"

namespace hostprobe::logging {

namespace {

// Serialises whole appends (open, directory check when needed, clock, write, close) so that rows never
// interleave and the file is never created twice. Taken by nothing else.
std::mutex g_csv_mutex;

}  // namespace

void LogResolvedUrl(std::string_view fullUrl, std::string_view protocol, std::string_view subdomain,
                    std::string_view hostname, std::string_view domain, std::string_view tld, std::int64_t port,
                    std::string_view path, std::string_view fragment, std::string_view username,
                    [[maybe_unused]] std::string_view password, std::string_view ipAddress) {
  // Dropped below the free-space floor before the lock is taken, so that a full disk costs a
  // parse nothing. The size only paces the floor's readings, so the short columns are guessed.
  constexpr std::size_t kShortColumns = 64;
  if (!detail::AdmitEntry(fullUrl.size() + subdomain.size() + hostname.size() + domain.size() + path.size() +
                          fragment.size() + username.size() + ipAddress.size() + kShortColumns)) {
    return;
  }
  std::lock_guard lock(g_csv_mutex);
  const std::string file = LogDirectory() + "/urls.csv";
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = open(file.c_str(), kFlags, 0666);
  // The directory is made only when the open says it is missing: a check before every row would
  // cost a system call per parse for what happens once.
  if (fd < 0 && errno == ENOENT) {
    EnsureLogDirectory();
    fd = open(file.c_str(), kFlags, 0666);
  }
  // Every failure loses only this row, silently: the parse that called must not notice.
  if (fd < 0) return;

  const detail::LocalTime t = detail::ToLocal(detail::Now());
  std::string row;
  row.reserve(fullUrl.size() * 2 + 128);
  const auto number = [&row](std::int64_t v) {
    row.append(std::to_string(v));
    row.push_back(',');
  };
  const auto text = [&row](std::string_view v) {
    row.append(v);
    row.push_back(',');
  };
  number(t.year);
  number(t.month);
  number(t.day);
  number(t.hour);
  number(t.minute);
  number(t.second);
  number(t.millisecond);
  // Cut as the address parser cuts the user information, and without the password's ":".
  text(base::MaskPassword(fullUrl, base::kAddressUserinfo, ""));
  text(protocol);
  text(subdomain);
  text(hostname);
  text(domain);
  text(tld);
  number(port);
  text(path);
  text(fragment);
  text(username);
  text("");  // the password column stays empty whatever the address held
  row.append(ipAddress);
  row.push_back('\n');

  detail::AppendWhole(fd, row);
  close(fd);
}

}  // namespace hostprobe::logging
