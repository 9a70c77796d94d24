#include "base/mask.h"

#include <string>

#include <gtest/gtest.h>

namespace hostprobe::base {
namespace {

TEST(MaskPassword, EachGrammarCutsAsItsParserDoes) {
  const struct {
    const char* url;
    const UserinfoGrammar* grammar;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"http://user:secret@example.com/x", &kRfc3986Userinfo, ":***", "http://user:***@example.com/x"},
      {"user:secret@example.com:2222", &kRfc3986Userinfo, ":***", "user:***@example.com:2222"},
      {"https://u:p@ss:w@h.test/", &kRfc3986Userinfo, ":***", "https://u:***@h.test/"},
      {"//u:secret@h.test", &kRfc3986Userinfo, ":***", "//u:***@h.test"},
      {"http://example.com?u:p@x", &kRfc3986Userinfo, ":***", "http://example.com?u:p@x"},
      {"x y://u:p@h.test", &kRfc3986Userinfo, ":***", "x y://u:p@h.test"},  // no scheme: no authority
      // The address parser cuts at the first "@" and leaves out the ":" with the password.
      {"https://guest:pw@shop.example.com:8443/a?b=1", &kAddressUserinfo, "", "https://guest@shop.example.com:8443/a?b=1"},
      {"https://u:p@ss@h.test/", &kAddressUserinfo, "", "https://u@ss@h.test/"},
      {"x y://u:p@h.test", &kAddressUserinfo, "", "x y://u@h.test"},
      {"http://h.test/a:b@c", &kAddressUserinfo, "", "http://h.test/a:b@c"},
      {"redis://ops:s3cret@10.0.0.5:6379/0", &kRedisUserinfo, ":xxxxx", "redis://ops:xxxxx@10.0.0.5:6379/0"},
      {"redis://user@127.0.0.1", &kRedisUserinfo, ":xxxxx", "redis://user@127.0.0.1"},
      {"", &kRedisUserinfo, ":xxxxx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.url, *c.grammar, c.replacement), c.want) << c.url;
}

// Passwords made of the characters that end or split the other parts of a URL: each grammar must
// hide all of a password that its own parser would read, whatever those characters are.
TEST(MaskPassword, PasswordsWithDelimitersNeverShow) {
  const char* const passwords[] = {"p@ss", "p:ss", "p/ss", "@:/", "a@b:c/d@e", "::", "@@"};
  for (const char* password : passwords) {
    const std::string secret = std::string("Zq") + password + "Zq";
    const std::string redis = "redis://ops:" + secret + "@10.0.0.5:6380/2";
    const std::string masked = MaskPassword(redis, kRedisUserinfo, ":xxxxx");
    EXPECT_EQ(masked, "redis://ops:xxxxx@10.0.0.5:6380/2") << secret;
    EXPECT_EQ(masked.find("Zq"), std::string::npos) << masked;
    // Without a user name, and with a host that cannot be read: still hidden.
    const std::string bad = MaskPassword("redis://:" + secret + "@bad host/x", kRedisUserinfo, ":xxxxx");
    EXPECT_EQ(bad.find("Zq"), std::string::npos) << bad;
  }
  // The other two grammars end the authority at "/" (and "?", "#"): a password without those is
  // hidden whole, however many "@" and ":" it holds.
  for (const char* password : {"p@ss", "p:ss", "a@b:c@", "::@@"}) {
    const std::string secret = std::string("Zq") + password + "Zq";
    const std::string rfc = MaskPassword("https://u:" + secret + "@h.test/p", kRfc3986Userinfo, ":***");
    EXPECT_EQ(rfc, "https://u:***@h.test/p") << secret;
  }
  for (const char* password : {"p:ss", "a:b:c", "::"}) {
    const std::string secret = std::string("Zq") + password + "Zq";
    EXPECT_EQ(MaskPassword("https://u:" + secret + "@h.test/p", kAddressUserinfo, ""), "https://u@h.test/p") << secret;
  }
}

TEST(FindPassword, SpanRunsFromTheColonToTheAt) {
  const auto span = FindPassword("redis://a:b@c@h:1", kRedisUserinfo);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->colon, 9u);
  EXPECT_EQ(span->at, 13u);
  EXPECT_FALSE(FindPassword("redis://a@h", kRedisUserinfo).has_value());
  EXPECT_FALSE(FindPassword("redis://h:1/0", kRedisUserinfo).has_value());
}

}  // namespace
}  // namespace hostprobe::base
