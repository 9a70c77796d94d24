#include "logging/append.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging_testutil.h"
#include "support/temp_dir.h"

namespace hostprobe::logging::detail {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

// A file-size limit makes the kernel take only part of a write, as a full disk does, without a
// file system of our own. The limit is the process's, so it is lifted again before any assertion.
class TornAppendTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_xfsz_);
  }

  // Appends entry through a fresh O_APPEND handle with the file limited to `limit` bytes.
  void Append(std::string_view entry, rlim_t limit) {
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    rlimit capped = saved_;
    capped.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    AppendWhole(fd, entry);
    setrlimit(RLIMIT_FSIZE, &saved_);
    close(fd);
  }

  support::TempDir dir_{"append"};
  const fs::path path_ = dir_ / "entries";
  rlimit saved_{};
  void (*old_xfsz_)(int) = SIG_DFL;
};

TEST_F(TornAppendTest, EntryThatFitsOnlyInPartIsCutAndTheNextStartsOnItsOwnLine) {
  const rlim_t unlimited = RLIM_INFINITY;
  Append("first entry\n", unlimited);
  // Room for 5 more bytes: the kernel writes "secon" and refuses the rest.
  Append("second entry\n", 12 + 5);
  EXPECT_EQ(ReadFile(path_), "first entry\n");
  // No room at all: nothing is written, nothing is cut.
  Append("third entry\n", 12);
  EXPECT_EQ(ReadFile(path_), "first entry\n");
  Append("fourth entry\n", unlimited);
  EXPECT_EQ(ReadFile(path_), "first entry\nfourth entry\n");
}

}  // namespace
}  // namespace hostprobe::logging::detail
