#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/str_cat.h"
#include "logging/append.h"
#include "logging/free_space.h"
#include "logging/local_clock.h"
#include "logging/texts.h"

namespace hostprobe::logging {

namespace {

// Guards g_log_dir only; held for a copy, never across file system calls.
std::mutex g_log_dir_mutex;
std::string g_log_dir(texts::kLogDirectory);

bool IsSeverity(std::string_view s) {
  return s == texts::kDebug || s == texts::kInfo || s == texts::kWarning || s == texts::kError || s == texts::kCritical;
}

// printf's "%0<width>d" of value at `out`, which has room for it; returns the end. Written by
// hand for the values a date takes: snprintf cost more than the rest of an entry's formatting.
char* AppendPadded(char* out, int value, int width) {
  int limit = 1;
  for (int i = 0; i < width; ++i) limit *= 10;
  if (value < 0 || value >= limit) {
    return out + std::snprintf(out, 16, "%0*d", width, value);
  }
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DD" of t at `out`; returns the end. The day file's name and every time stamp start so.
char* AppendDate(char* out, const detail::LocalTime& t) {
  char* p = AppendPadded(out, t.year, 4);
  *p++ = '-';
  p = AppendPadded(p, t.month, 2);
  *p++ = '-';
  return AppendPadded(p, t.day, 2);
}

std::string DayFileName(const detail::LocalTime& t) {
  char buf[48];
  std::string name(buf, AppendDate(buf, t));
  name.append(texts::kDayFileSuffix);
  return name;
}

// Creates the file empty only when it is absent. O_EXCL keeps a concurrent creator's entries: of
// two tasks that both saw no file, the second one's open fails instead of truncating.
void EnsureFileExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

}  // namespace

void SetLogDirectory(std::string path) {
  std::lock_guard lock(g_log_dir_mutex);
  g_log_dir = std::move(path);
}

std::string LogDirectory() {
  std::lock_guard lock(g_log_dir_mutex);
  return g_log_dir;
}

void EnsureLogDirectory() {
  const std::string dir = LogDirectory();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  // Losing a race with another creator is as good as winning it.
  mkdir(dir.c_str(), 0777);
}

std::string DayLogFileName() { return DayFileName(detail::ToLocal(detail::Now())); }

void EnsureDayLogFile() { EnsureFileExists(LogDirectory() + "/" + DayLogFileName()); }

void log(std::string_view message, std::string_view severity) {
  // Below the free-space floor the entry is dropped before any file is touched. The size is the
  // entry's but for an unknown severity's longer form: it only paces the floor's readings.
  constexpr std::size_t kStampAndBrackets = 28;
  if (!detail::AdmitEntry(kStampAndBrackets + severity.size() + message.size())) return;
  // The file is chosen once: an entry that straddles midnight goes into the file made here, even if
  // its time stamp already belongs to the next day.
  const std::string path = LogDirectory() + "/" + DayLogFileName();
  // Nearly always the day's file is there already, and opening it is the whole check; only a
  // missing directory or file takes the creating path. Opening without O_CREAT keeps the rule that
  // an entry whose file vanished after it was made is dropped, not written into a new one.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    EnsureLogDirectory();
    EnsureFileExists(path);
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }

  if (!IsSeverity(severity)) {
    log(base::StrCat({texts::kUnknownSeverityPrefix, severity, texts::kUnknownSeveritySuffix}), texts::kWarning);
    severity = texts::kInfo;
  }
  if (fd < 0) return;

  const detail::LocalTime t = detail::ToLocal(detail::Now());
  char stamp[128];
  char* p = stamp;
  *p++ = '[';
  p = AppendDate(p, t);
  *p++ = ' ';
  p = AppendPadded(p, t.hour, 2);
  *p++ = ':';
  p = AppendPadded(p, t.minute, 2);
  *p++ = ':';
  p = AppendPadded(p, t.second, 2);
  *p++ = '.';
  p = AppendPadded(p, t.millisecond, 3);
  *p++ = ']';
  *p++ = '[';
  const auto n = static_cast<std::size_t>(p - stamp);
  std::string entry;
  entry.reserve(n + severity.size() + message.size() + 3);
  entry.append(stamp, n);
  entry.append(severity);
  entry.append("] ");
  entry.append(message);
  entry.push_back('\n');

  // A failed write loses this entry whole; the log never reports its own failures.
  detail::AppendWhole(fd, entry);
  close(fd);
}

void Info(std::string_view message) { log(message, texts::kInfo); }

void Error(const base::Error& err, std::string_view code) {
  std::string message(texts::kErrorPrefix);
  message.append(code);
  message.append(texts::kErrorMiddle);
  message.append(err.Text());
  message.push_back('\n');
  message.append(err.Dump());
  log(message, texts::kError);
}

}  // namespace hostprobe::logging
