// Test support: a fresh directory of the test's own, removed with everything in it on every way out.
#pragma once

#include <filesystem>
#include <string_view>

namespace hostprobe::support {

class TempDir {
 public:
  // Creates "<system temp dir>/<prefix>-XXXXXX" (mode 0700); throws std::runtime_error if it cannot.
  explicit TempDir(std::string_view prefix = "hostprobe-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace hostprobe::support
