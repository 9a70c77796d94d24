#include "handler/serve_probe.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hostprobe::handler {
namespace {

TEST(DetailAsked, ReadsTheDetailParameter) {
  const struct {
    std::string query;
    std::optional<bool> asked;
  } cases[] = {
      {"", false},
      {"x=1", false},
      {"detail=0", false},
      {"detail=false", false},
      {"detail", true},
      {"detail=", true},
      {"detail=1", true},
      {"detail=true", true},
      {"a=b&detail=1", true},
      {"detail=1&detail=0", true},
      {"%64etail=1", true},
      {"details=1", false},
      {"detail=yes", std::nullopt},
      {"detail=TRUE", std::nullopt},
      {"detail=01", std::nullopt},
      {"detail=+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetailAsked(c.query), c.asked) << c.query;
}

}  // namespace
}  // namespace hostprobe::handler
