#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/status.h"

namespace hostprobe::http {
namespace {

TEST(StatusText, StandardPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {599, "Unknown Status Code"},
      {0, "Unknown Status Code"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

TEST(HttpDate, ImfFixdate) {
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // the example of RFC 9110 section 5.6.7
      {1797309805, "Tue, 15 Dec 2026 04:43:25 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(FormatHttpDate(t), text) << t;
}

TEST(HttpDate, CachedHasTheSameForm) {
  std::string d(CachedHttpDate());
  ASSERT_EQ(d.size(), 29u);
  EXPECT_EQ(d.substr(3, 2), ", ");
  EXPECT_EQ(d.substr(25), " GMT");
}

}  // namespace
}  // namespace hostprobe::http
