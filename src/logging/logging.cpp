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

#include "logging/append.h"
#include "logging/local_clock.h"

namespace hostprobe::logging {

namespace {

// Guards g_log_dir only; held for a copy, never across file system calls.
std::mutex g_log_dir_mutex;
std::string g_log_dir = "logs";

bool IsSeverity(std::string_view s) {
  return s == "DEBUG" || s == "INFO" || s == "WARNING" || s == "ERROR" || s == "CRITICAL";
}

std::string DayFileName(const detail::LocalTime& t) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.log", t.year, t.month, t.day);
  return std::string(buf, static_cast<std::size_t>(n));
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

void ensureLoggingDirExists() {
  const std::string dir = LogDirectory();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  // Losing a race with another creator is as good as winning it.
  mkdir(dir.c_str(), 0777);
}

std::string getLogFileName() { return DayFileName(detail::ToLocal(detail::Now())); }

void ensureTodaysLogFileExists() { EnsureFileExists(LogDirectory() + "/" + getLogFileName()); }

void log(std::string_view message, std::string_view severity) {
  ensureLoggingDirExists();
  // The file is chosen once: an entry that straddles midnight goes into the file made here, even if
  // its time stamp already belongs to the next day.
  const std::string path = LogDirectory() + "/" + getLogFileName();
  EnsureFileExists(path);

  if (!IsSeverity(severity)) {
    log("Unknown severity level '" + std::string(severity) + "' given, defaulting to 'INFO'", "WARNING");
    severity = "INFO";
  }

  const detail::LocalTime t = detail::ToLocal(detail::Now());
  char stamp[48];
  const int n = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][", t.year, t.month, t.day,
                              t.hour, t.minute, t.second, t.millisecond);
  std::string entry;
  entry.reserve(static_cast<std::size_t>(n) + severity.size() + message.size() + 3);
  entry.append(stamp, static_cast<std::size_t>(n));
  entry.append(severity);
  entry.append("] ");
  entry.append(message);
  entry.push_back('\n');

  // No O_CREAT: if the file vanished since it was made above, the entry is dropped.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // A failed write loses this entry whole; the log never reports its own failures.
  detail::AppendWhole(fd, entry);
  close(fd);
}

void Info(std::string_view message) { log(message, "INFO"); }

void Error(const base::Error& err, std::string_view code) {
  std::string message = "Error occurred (code: ";
  message.append(code);
  message.append("): ");
  message.append(err.Text());
  message.push_back('\n');
  message.append(err.Dump());
  log(message, "ERROR");
}

}  // namespace hostprobe::logging
