#include "http/multipart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::http {
namespace {

TEST(MultipartBoundary, FromContentType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b\\\"c\"", "a b\"c"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(MultipartBoundary(ct), want) << ct;
}

TEST(ValidateMultipartForm, Framing) {
  const std::string part = "Content-Disposition: form-data; name=\"f\"\r\n\r\nvalue";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one part", "--b\r\n" + part + "\r\n--b--\r\n", true},
      {"two parts, preamble, padding, epilogue",
       "preamble\r\n--b  \r\n" + part + "\r\n--b\r\n" + part + "2\r\n--b--epilogue", true},
      {"part without headers", "--b\r\n\r\ndata\r\n--b--", true},
      {"content holding a near-delimiter", "--b\r\n" + part + "\r\n--bx\r\n--b--", true},
      {"no parts", "--b--", true},
      {"not multipart at all", "{\"host\":\"x\"}", false},
      {"empty body", "", false},
      {"no close delimiter", "--b\r\n" + part + "\r\n", false},
      {"part headers not ended", "--b\r\nContent-Disposition: form-data", false},
      {"header line without colon", "--b\r\nbroken\r\n\r\nv\r\n--b--", false},
      {"delimiter only inside a line", "text --b\r\n" + part + "\r\ntext --b--", false},
      {"look-alike first delimiter, then a close: all preamble", "--bjunk\r\n" + part + "\r\n--b--", true},
  };
  for (const Case& c : cases) {
    auto failure = ValidateMultipartForm(c.body, "b");
    EXPECT_EQ(!failure.has_value(), c.ok) << c.name << ": " << failure.value_or("");
    if (failure) {
      EXPECT_EQ(failure->rfind("error when reading request body: ", 0), 0u) << *failure;
    }
  }
}

}  // namespace
}  // namespace hostprobe::http
