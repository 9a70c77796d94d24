// Helpers shared by the log tests and the tests of every module that logs: moments in local time,
// whole-file reads, and a log directory of the test's own.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace hostprobe::logging::test_support {

// A moment given in the host's local time zone, plus microseconds.
inline std::chrono::system_clock::time_point Local(int year, int month, int day, int hour, int minute, int second,
                                                   int micros) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh temporary directory whose "logs" folder is the log directory for the object's lifetime;
// afterwards the logs write to "logs" of the working directory again. The folder itself is left for
// the first entry to create, as the service's own logs/ is.
class TempLogDir {
 public:
  TempLogDir() : root_("hostprobe-logs") { SetLogDirectory(logs().string()); }
  ~TempLogDir() { SetLogDirectory("logs"); }
  TempLogDir(const TempLogDir&) = delete;
  TempLogDir& operator=(const TempLogDir&) = delete;

  std::filesystem::path logs() const { return root_ / "logs"; }
  const std::filesystem::path& root() const { return root_.path(); }
  // A file in the log directory.
  std::filesystem::path operator/(std::string_view name) const { return logs() / name; }

 private:
  support::TempDir root_;
};

}  // namespace hostprobe::logging::test_support
