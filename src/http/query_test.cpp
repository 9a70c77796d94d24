#include "http/query.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hostprobe::http {
namespace {

TEST(QueryValue, FindsTheFirstPairByItsDecodedName) {
  const struct {
    std::string query;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"", "detail", std::nullopt},
      {"detail=1", "detail", "1"},
      {"a=2&detail=true&b=3", "detail", "true"},
      {"detail", "detail", ""},
      {"detail=", "detail", ""},
      {"detail=1&detail=0", "detail", "1"},  // the first wins
      {"details=1&xdetail=1", "detail", std::nullopt},
      {"Detail=1", "detail", std::nullopt},  // names are case-sensitive
      {"&&detail=1&", "detail", "1"},
      {"de%74ail=%31", "detail", "1"},
      {"a+b=c+d", "a b", "c d"},
      {"k=%zz%4", "k", "%zz%4"},  // broken escapes stand for themselves
      {"k=%2B%26%3d", "k", "+&="},
      {"k=a=b", "k", "a=b"},  // only the first '=' splits
      {"k=%00", "k", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.name), c.value) << c.query;
}

TEST(QueryValue, DecodeComponent) {
  EXPECT_EQ(DecodeQueryComponent("%41%62+c%"), "Ab c%");
  EXPECT_EQ(DecodeQueryComponent("%e2%82%ac"), "\xE2\x82\xAC");
  EXPECT_EQ(DecodeQueryComponent("%g1"), "%g1");
}

}  // namespace
}  // namespace hostprobe::http
