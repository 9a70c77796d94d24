#include "logging/free_space.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging_testutil.h"
#include "logging/resolved_url_log.h"
#include "logging/texts.h"
#include "metrics/metrics.h"

namespace hostprobe::logging {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string BelowFloor(std::uint64_t free) {
  return std::string(texts::kBelowFloorHead) + std::to_string(free) + std::string(texts::kBelowFloorTail);
}

std::string FloorCleared(std::uint64_t free) {
  return std::string(texts::kFloorClearedHead) + std::to_string(free) + std::string(texts::kFloorClearedTail);
}

TEST(FreeSpaceFloorTest, BytesForAFileSystem) {
  const struct {
    FreeSpaceFloor floor;
    std::uint64_t total;
    std::uint64_t want;
  } cases[] = {
      {{}, 10 * kGiB, 512 * kMiB},  // 5 % is smaller than 1 GiB
      {{}, 100 * kGiB, kGiB},       // 1 GiB is smaller than 5 %
      {{}, 4 * kMiB, 4 * kMiB / 20},
      {{500 * kMiB, 0}, 4 * kMiB, 500 * kMiB},  // a byte count stands even above the file system's size
      {{0, 0.5}, 200 * kGiB, kGiB},
      {{0, 25}, 4 * kMiB, kMiB},
      {{0, 0}, 100 * kGiB, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.floor.BytesOf(c.total), c.want) << c.floor.bytes << " bytes, " << c.floor.percent << " %";
  }
  EXPECT_TRUE((FreeSpaceFloor{0, 0}.Disabled()));
  EXPECT_FALSE(FreeSpaceFloor{}.Disabled());
}

// A file system whose free space the test sets, counting how often it is read.
struct FakeFileSystem {
  std::atomic<std::uint64_t> free{100 * kMiB};
  std::atomic<bool> readable{true};
  std::atomic<int> readings{0};
  std::mutex said_mutex;  // guards said
  std::vector<std::string> said;

  FreeSpaceGuard::Options Options(std::uint64_t refresh_bytes) {
    FreeSpaceGuard::Options options;
    options.floor = {10 * kMiB, 0};
    options.source = [this](const std::string&) -> std::optional<FreeSpace> {
      readings.fetch_add(1);
      if (!readable) return std::nullopt;
      return FreeSpace{free.load(), 1000 * kMiB};
    };
    options.say = [this](std::string_view line) {
      std::lock_guard lock(said_mutex);
      said.emplace_back(line);
    };
    // Only bytes pace the readings here: no test waits for a clock.
    options.refresh_interval = std::chrono::hours(24);
    options.refresh_bytes = refresh_bytes;
    return options;
  }
};

TEST(FreeSpaceGuardTest, DropsBelowTheFloorAndResumesWithOneLineEach) {
  FakeFileSystem fs;
  FreeSpaceGuard guard(fs.Options(0));
  EXPECT_TRUE(guard.Admit(100));
  EXPECT_TRUE(fs.said.empty());

  fs.free = 10 * kMiB - 1;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.Admit(100));
  EXPECT_EQ(guard.Dropped(), 5u);

  // A failed reading keeps the verdict it had.
  fs.readable = false;
  EXPECT_FALSE(guard.Admit(100));

  fs.readable = true;
  fs.free = 10 * kMiB;  // exactly at the floor is room enough
  EXPECT_TRUE(guard.Admit(100));
  EXPECT_TRUE(guard.Admit(100));
  EXPECT_EQ(guard.Dropped(), 6u);
  EXPECT_EQ(fs.said, (std::vector<std::string>{BelowFloor(10 * kMiB - 1), FloorCleared(10 * kMiB)}));
  EXPECT_EQ(BelowFloor(7),
            "hostprobe: log directory's file system below its free-space floor (7 bytes free); "
            "dropping log entries until space returns");
}

TEST(FreeSpaceGuardTest, ReadsTheFileSystemOncePerRefreshBytes) {
  FakeFileSystem fs;
  FreeSpaceGuard guard(fs.Options(1000));
  EXPECT_TRUE(guard.Admit(600));  // the first entry reads at once
  EXPECT_EQ(fs.readings, 1);
  fs.free = 0;
  // 600 + 300 admitted: still under the 1000 bytes between readings, the old verdict holds.
  EXPECT_TRUE(guard.Admit(300));
  EXPECT_TRUE(guard.Admit(200));
  EXPECT_EQ(fs.readings, 1);
  // 1100 admitted: this one reads, and is dropped.
  EXPECT_FALSE(guard.Admit(10));
  EXPECT_EQ(fs.readings, 2);
  EXPECT_EQ(fs.said.size(), 1u);
}

TEST(FreeSpaceGuardTest, NoFloorNeverReads) {
  FakeFileSystem fs;
  auto options = fs.Options(0);
  options.floor = {0, 0};
  fs.free = 0;
  FreeSpaceGuard guard(std::move(options));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(guard.Admit(100));
  EXPECT_EQ(fs.readings, 0);
  EXPECT_TRUE(fs.said.empty());
}

TEST(FreeSpaceGuardTest, ManyThreadsSayTheChangeOnce) {
  FakeFileSystem fs;
  fs.free = 0;
  FreeSpaceGuard guard(fs.Options(0));
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) admitted.fetch_add(guard.Admit(50) ? 1 : 0);
    });
  }
  for (auto& t : threads) t.join();
  // A thread that loses the race to read goes by the verdict it has, so entries ahead of the first
  // verdict may pass; each entry is either written or counted, and the change is said once.
  EXPECT_EQ(guard.Dropped() + static_cast<std::uint64_t>(admitted.load()), std::uint64_t{kThreads * kEach});
  EXPECT_FALSE(guard.Admit(50));
  EXPECT_EQ(fs.said, std::vector<std::string>{BelowFloor(0)});
}

// Both logs through the process's guard: what is dropped is counted on /metrics and absent from
// the files, and what comes after the space returns is written again.
class LogFloorTest : public testing::Test {
 protected:
  void SetUp() override {
    SetFreeSpaceGuardForTest(
        {10 * kMiB, 0},
        [this](const std::string&) {
          return std::optional<FreeSpace>(FreeSpace{free_.load(), kGiB});
        },
        [this](std::string_view line) {
          std::lock_guard lock(said_mutex_);
          said_.emplace_back(line);
        });
  }
  void TearDown() override { SetFreeSpaceFloor({}); }

  static void Parse(std::string_view url) {
    LogResolvedUrl(url, "http", "", "example.com", "example", "com", 80, "/", "", "", "", "192.0.2.1");
  }

  test_support::TempLogDir dir_;
  std::atomic<std::uint64_t> free_{100 * kMiB};
  std::mutex said_mutex_;  // guards said_
  std::vector<std::string> said_;
};

TEST_F(LogFloorTest, EntriesBelowTheFloorAreDroppedAndCounted) {
  const std::uint64_t dropped_before = metrics::Global().log_entries_dropped.Value();
  Info("before");
  Parse("http://example.com/before");

  free_ = kMiB;
  Info("while full");
  log("while full", "info");  // an unknown severity's warning is not written either
  Parse("http://example.com/while-full");
  EXPECT_EQ(metrics::Global().log_entries_dropped.Value() - dropped_before, 3u);
  EXPECT_NE(metrics::Render(metrics::Global(), "test", {}).find("\nhostprobe_log_entries_dropped_total "),
            std::string::npos);

  free_ = 20 * kMiB;
  Info("after");
  Parse("http://example.com/after");

  const std::string day = test_support::ReadFile(dir_ / DayLogFileName());
  EXPECT_NE(day.find("[INFO] before\n"), std::string::npos);
  EXPECT_NE(day.find("[INFO] after\n"), std::string::npos);
  EXPECT_EQ(day.find("while full"), std::string::npos);
  EXPECT_EQ(day.find("Unknown severity"), std::string::npos);
  const std::string csv = test_support::ReadFile(dir_ / "urls.csv");
  EXPECT_NE(csv.find("http://example.com/before,"), std::string::npos);
  EXPECT_NE(csv.find("http://example.com/after,"), std::string::npos);
  EXPECT_EQ(csv.find("while-full"), std::string::npos);
  EXPECT_EQ(said_, (std::vector<std::string>{BelowFloor(kMiB), FloorCleared(20 * kMiB)}));
}

TEST_F(LogFloorTest, NothingIsCreatedWhileBelowTheFloor) {
  free_ = 0;
  Info("x");
  Parse("http://example.com/");
  EXPECT_FALSE(std::filesystem::exists(dir_.logs()));
}

}  // namespace
}  // namespace hostprobe::logging
