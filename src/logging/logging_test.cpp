#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/local_clock.h"
#include "logging/logging_testutil.h"

namespace hostprobe::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test_support::Local;
using test_support::ReadFile;

// The fake wall clock: readings are handed out in order, the last one repeats.
std::mutex g_readings_mutex;
std::vector<system_clock::time_point> g_readings;
std::size_t g_next_reading = 0;

system_clock::time_point FakeNow() {
  std::lock_guard lock(g_readings_mutex);
  const std::size_t i = std::min(g_next_reading, g_readings.size() - 1);
  ++g_next_reading;
  return g_readings[i];
}

// Runs each test with a fresh temporary log directory and the fake clock installed.
class SeverityLogTest : public testing::Test {
 protected:
  void SetUp() override {
    SetClock({Local(2025, 12, 12, 15, 23, 52, 41'000)});
    detail::SetWallClock(&FakeNow);
  }
  void TearDown() override { detail::SetWallClock(nullptr); }
  static void SetClock(std::vector<system_clock::time_point> readings) {
    std::lock_guard lock(g_readings_mutex);
    g_readings = std::move(readings);
    g_next_reading = 0;
  }
  test_support::TempLogDir temp_;
  const fs::path logs_ = temp_.logs();
};

TEST_F(SeverityLogTest, FirstEntryCreatesDirectoryAndDayFile) {
  Info("x");
  EXPECT_TRUE(fs::is_directory(logs_));
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "[2025-12-12 15:23:52.041][INFO] x\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(logs_), fs::directory_iterator()), 1);
}

TEST_F(SeverityLogTest, EntryLayout) {
  const struct {
    int micros;
    const char* message;
    const char* severity;
    const char* file;
  } cases[] = {
      {41'900, "x", "INFO", "[2025-12-12 15:23:52.041][INFO] x\n"},  // truncated, not rounded
      {999'900, "x", "INFO", "[2025-12-12 15:23:52.999][INFO] x\n"},
      {0, "x", "INFO", "[2025-12-12 15:23:52.000][INFO] x\n"},
      {41'000, "x", "CRITICAL", "[2025-12-12 15:23:52.041][CRITICAL] x\n"},
      {41'000, "x", "DEBUG", "[2025-12-12 15:23:52.041][DEBUG] x\n"},
      {41'000, "x", "WARNING", "[2025-12-12 15:23:52.041][WARNING] x\n"},
      {41'000, "x", "ERROR", "[2025-12-12 15:23:52.041][ERROR] x\n"},
      {41'000, "", "INFO", "[2025-12-12 15:23:52.041][INFO] \n"},
      {41'000, "two\nlines", "INFO", "[2025-12-12 15:23:52.041][INFO] two\nlines\n"},
      {41'000, "x", "info",
       "[2025-12-12 15:23:52.041][WARNING] Unknown severity level 'info' given, defaulting to 'INFO'\n"
       "[2025-12-12 15:23:52.041][INFO] x\n"},
      {41'000, "x", "",
       "[2025-12-12 15:23:52.041][WARNING] Unknown severity level '' given, defaulting to 'INFO'\n"
       "[2025-12-12 15:23:52.041][INFO] x\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs_);
    SetClock({Local(2025, 12, 12, 15, 23, 52, c.micros)});
    log(c.message, c.severity);
    EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), c.file) << "severity '" << c.severity << "'";
  }
}

// Every field is zero-padded to its width, and each reading of the clock is its own: a stamp a
// second after the day file was chosen shows that second.
TEST_F(SeverityLogTest, StampAndDayFileOfEveryFieldWidth) {
  const struct {
    std::vector<system_clock::time_point> readings;
    const char* file;
    const char* content;
  } cases[] = {
      {{Local(2026, 3, 7, 9, 5, 2, 7'000)}, "2026-03-07.log", "[2026-03-07 09:05:02.007][INFO] x\n"},
      {{Local(2026, 1, 1, 0, 0, 0, 0)}, "2026-01-01.log", "[2026-01-01 00:00:00.000][INFO] x\n"},
      {{Local(2026, 10, 31, 23, 59, 59, 999'999)}, "2026-10-31.log", "[2026-10-31 23:59:59.999][INFO] x\n"},
      // Day file and stamp read the clock apart; a second later the stamp moves on with it.
      {{Local(2025, 12, 12, 15, 23, 52, 0), Local(2025, 12, 12, 15, 23, 53, 0)}, "2025-12-12.log",
       "[2025-12-12 15:23:53.000][INFO] x\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs_);
    SetClock(c.readings);
    Info("x");
    EXPECT_EQ(ReadFile(logs_ / c.file), c.content) << c.file;
  }
}

TEST_F(SeverityLogTest, EntriesAppendInCallOrder) {
  Info("one");
  log("two", "DEBUG");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"),
            "[2025-12-12 15:23:52.041][INFO] one\n[2025-12-12 15:23:52.041][DEBUG] two\n");
}

TEST_F(SeverityLogTest, ErrorEntrySpansTwoLinesEndingInTheDump) {
  const base::Error e = base::Error("Get \"http://a.test/\": refused").WithDump("*url.Error", {{"Op", "Get"}});
  Error(e, "9XKJ3D4C");
  Error(base::Error("T"), "5NPU80BT");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"),
            "[2025-12-12 15:23:52.041][ERROR] Error occurred (code: 9XKJ3D4C): Get \"http://a.test/\": refused\n"
            "*url.Error{Op:\"Get\"}\n"
            "[2025-12-12 15:23:52.041][ERROR] Error occurred (code: 5NPU80BT): T\n"
            "*errors.errorString{s:\"T\"}\n");
}

TEST_F(SeverityLogTest, NewDayStartsANewFileAndLeavesTheOldOneAlone) {
  SetClock({Local(2025, 12, 12, 23, 59, 59, 999'999)});
  Info("late");
  SetClock({Local(2025, 12, 13, 0, 0, 0, 0)});
  Info("early");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "[2025-12-12 23:59:59.999][INFO] late\n");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-13.log"), "[2025-12-13 00:00:00.000][INFO] early\n");
}

TEST_F(SeverityLogTest, EntryStraddlingMidnightGoesToTheFileChosenFirst) {
  // The file is chosen at the first reading, the time stamp taken at the second.
  SetClock({Local(2025, 12, 12, 23, 59, 59, 999'999), Local(2025, 12, 13, 0, 0, 0, 1'000)});
  Info("straddle");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "[2025-12-13 00:00:00.001][INFO] straddle\n");
  EXPECT_FALSE(fs::exists(logs_ / "2025-12-13.log"));
}

TEST_F(SeverityLogTest, RegularFileNamedLogsSwallowsEveryEntry) {
  { std::ofstream(logs_) << "not a directory"; }
  Info("x");
  log("y", "nonsense");
  EXPECT_TRUE(fs::is_regular_file(logs_));
  EXPECT_EQ(ReadFile(logs_), "not a directory");
}

TEST_F(SeverityLogTest, DeletedDirectoryIsCreatedAgain) {
  Info("one");
  fs::remove_all(logs_);
  Info("two");
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "[2025-12-12 15:23:52.041][INFO] two\n");
}

TEST_F(SeverityLogTest, HelpersNameCreateAndNeverTruncate) {
  EXPECT_EQ(DayLogFileName(), "2025-12-12.log");
  EnsureDayLogFile();
  EXPECT_FALSE(fs::exists(logs_ / "2025-12-12.log"));  // the directory is the caller's job
  EnsureLogDirectory();
  EnsureDayLogFile();
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "");
  { std::ofstream(logs_ / "2025-12-12.log", std::ios::app) << "kept\n"; }
  EnsureLogDirectory();
  EnsureDayLogFile();
  EXPECT_EQ(ReadFile(logs_ / "2025-12-12.log"), "kept\n");
}

TEST_F(SeverityLogTest, CreatesWithModesLessTheUmask) {
  const mode_t old = umask(0022);
  Info("x");
  umask(old);
  EXPECT_EQ(fs::status(logs_).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(logs_ / "2025-12-12.log").permissions(), fs::perms(0644));
}

TEST_F(SeverityLogTest, HundredConcurrentEntriesIntoAMissingFileAllArriveWhole) {
  constexpr int kThreads = 100;
  const std::string long_tail(300, 'z');
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Info("entry " + std::to_string(i) + " " + long_tail);
    });
  }
  for (auto& t : threads) t.join();

  std::istringstream lines(ReadFile(logs_ / "2025-12-12.log"));
  const std::regex entry(R"(\[2025-12-12 15:23:52\.041\]\[INFO\] entry (\d+) z{300})");
  std::set<int> seen;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    seen.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(count, kThreads);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace hostprobe::logging
