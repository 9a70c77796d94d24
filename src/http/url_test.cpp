#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace hostprobe::http {
namespace {

struct ResolveCase {
  const char* ref;
  const char* want;
};

// RFC 3986 section 5.4: every normal (5.4.1) and abnormal (5.4.2) example, base "http://a/b/c/d;p?q".
constexpr ResolveCase kRfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // Abnormal examples.
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(UrlResolve, AllRfc3986Examples) {
  auto base = Url::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  for (const auto& c : kRfcExamples) {
    auto resolved = base->ParseRef(c.ref);
    ASSERT_TRUE(resolved.ok()) << c.ref;
    EXPECT_EQ(resolved->String(), c.want) << "reference " << c.ref;
  }
}

TEST(UrlResolve, KeepsUserInfoAndPortOfBaseForRelativeLocations) {
  auto base = Url::Parse("https://u:pw@shop.example.com:8443/a/b?x=1");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->ParseRef("/next")->String(), "https://u:pw@shop.example.com:8443/next");
  EXPECT_EQ(base->ParseRef("c?y=2")->String(), "https://u:pw@shop.example.com:8443/a/c?y=2");
  EXPECT_EQ(base->ParseRef("//other.test/z")->String(), "https://other.test/z");
  EXPECT_EQ(base->ParseRef("HTTP://Other.test")->String(), "http://Other.test");
}

TEST(UrlResolve, UnparsableReferenceFailsWithTheParseError) {
  auto base = Url::Parse("http://a/b");
  ASSERT_TRUE(base.ok());
  auto bad = base->ParseRef("/x%zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(parse "/x%zz": invalid URL escape "%zz")");
}

struct ParseCase {
  const char* input;
  const char* string_form;  // nullptr when the parse must fail
  const char* error;        // the whole error text when it fails
};

constexpr ParseCase kParseCases[] = {
    // Lenient where common clients are lenient: unusual path bytes are escaped on output.
    {"http://example.com/a b", "http://example.com/a%20b", nullptr},
    {"http://example.com/a|b", "http://example.com/a%7Cb", nullptr},
    {"http://example.com/%7e%2F", "http://example.com/%7e%2F", nullptr},
    {"http://example.com/p?q=a b&c=|", "http://example.com/p?q=a b&c=|", nullptr},
    {"HTTP://Example.COM/P?q=1#f", "http://Example.COM/P?q=1#f", nullptr},
    {"http://example.com", "http://example.com", nullptr},
    {"http://example.com/?", "http://example.com/?", nullptr},
    {"http://example.com:/x", "http://example.com:/x", nullptr},
    {"http://[::1]:8080/x", "http://[::1]:8080/x", nullptr},
    {"http://u:p%40ss@example.com/", "http://u:p%40ss@example.com/", nullptr},
    {"example.com", "example.com", nullptr},
    {"example.com:8080", "example.com:8080", nullptr},
    {"mailto:a@b", "mailto:a@b", nullptr},
    {"/relative/path?x", "/relative/path?x", nullptr},
    {"http://example.com/#a%20b", "http://example.com/#a%20b", nullptr},
    // Failures, worded as common clients word them.
    {"http://example.com/%zz", nullptr, R"(parse "http://example.com/%zz": invalid URL escape "%zz")"},
    {"http://example.com/%4", nullptr, R"(parse "http://example.com/%4": invalid URL escape "%4")"},
    {"http://example.com/p#%zz", nullptr, R"(parse "http://example.com/p#%zz": invalid URL escape "%zz")"},
    {"http://exa mple.com/", nullptr, R"(parse "http://exa mple.com/": invalid character " " in host name)"},
    {"http://ex%41mple.com/", nullptr, R"(parse "http://ex%41mple.com/": invalid URL escape "%41")"},
    {"http://example.com:8o/", nullptr, R"(parse "http://example.com:8o/": invalid port ":8o" after host)"},
    {"http://[::1/", nullptr, R"(parse "http://[::1/": missing ']' in host)"},
    {"http://u:p w@example.com/", nullptr, R"(parse "http://u:***@example.com/": net/url: invalid userinfo)"},
    {"http://example.com/\x01", nullptr, R"(parse "http://example.com/\x01": net/url: invalid control character in URL)"},
    {":foo", nullptr, R"(parse ":foo": missing protocol scheme)"},
    {"1example.com:80/", nullptr, R"(parse "1example.com:80/": first path segment in URL cannot contain colon)"},
};

TEST(UrlParse, LenientAndStrictWhereClientsAre) {
  for (const auto& c : kParseCases) {
    auto url = Url::Parse(c.input);
    if (c.string_form != nullptr) {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().Text();
      EXPECT_EQ(url->String(), c.string_form) << c.input;
    } else {
      ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->String();
      EXPECT_EQ(url.error().Text(), c.error) << c.input;
    }
  }
}

TEST(UrlParse, SplitsIntoParts) {
  auto url = Url::Parse("https://user:p%3Ass@[2001:db8::1]:8443/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "p:ss");
  EXPECT_TRUE(url->user->password_set);
  EXPECT_EQ(url->host, "[2001:db8::1]:8443");
  EXPECT_EQ(url->Hostname(), "2001:db8::1");
  EXPECT_EQ(url->Port(), "8443");
  EXPECT_EQ(url->path, "/a b/c");
  EXPECT_EQ(url->raw_query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->RequestURI(), "/a%20b/c?x=1&y");
}

TEST(UrlParse, SchemeLessTextHasNoHost) {
  // What a caller's "example.com" becomes: a path, so sending it fails for want of a scheme.
  auto url = Url::Parse("example.com/x");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "");
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->path, "example.com/x");
}

TEST(UrlParse, RequestUriDefaultsToSlashAndDropsFragmentAndUser) {
  EXPECT_EQ(Url::Parse("http://u:p@h.test")->RequestURI(), "/");
  EXPECT_EQ(Url::Parse("http://h.test?q")->RequestURI(), "/?q");
  EXPECT_EQ(Url::Parse("http://h.test/p#f")->RequestURI(), "/p");
}

TEST(UrlMask, RedactedShowsStarsForThePasswordOnly) {
  EXPECT_EQ(Url::Parse("http://u:secret@h.test/p?q#f")->Redacted(), "http://u:***@h.test/p?q#f");
  EXPECT_EQ(Url::Parse("http://u@h.test/")->Redacted(), "http://u@h.test/");
  EXPECT_EQ(Url::Parse("http://u:@h.test/")->Redacted(), "http://u:***@h.test/");
  EXPECT_EQ(Url::Parse("http://h.test/")->Redacted(), "http://h.test/");
}

TEST(UrlMask, MaskPasswordOnRawText) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@example.com/x", "http://user:***@example.com/x"},
      {"user:secret@example.com:2222", "user:***@example.com:2222"},
      {"https://u:p@ss:w@h.test/", "https://u:***@h.test/"},
      {"//u:secret@h.test", "//u:***@h.test"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://example.com/a:b@c", "http://example.com/a:b@c"},
      {"http://example.com?u:p@x", "http://example.com?u:p@x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPassword(in), want) << in;
}

TEST(UrlMask, ParseErrorsNeverCarryThePassword) {
  auto url = Url::Parse("http://u:secret@h.test/%zz");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Text(), R"(parse "http://u:***@h.test/%zz": invalid URL escape "%zz")");
  const std::string dump = url.error().Dump();
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("*url.Error"), std::string::npos) << dump;
  EXPECT_NE(dump.find("u:***@h.test"), std::string::npos) << dump;
}

TEST(UrlString, RoundTripsItsOwnOutput) {
  for (const char* in : {"http://example.com/a b?x#y z", "https://u:p@h.test:1/%41/./../b", "x:y:z", "//h/p",
                         "http://h/a%2Fb", "./a:b",
                         // A path whose escaped form falls back to one beginning with "//".
                         "/%2f)VrL%2f%2f@\x96\x9d-\x96\x9d-"}) {
    auto first = Url::Parse(in);
    ASSERT_TRUE(first.ok()) << in;
    const std::string text = first->String();
    auto second = Url::Parse(text);
    ASSERT_TRUE(second.ok()) << text;
    EXPECT_EQ(second->String(), text) << in;
  }
}

}  // namespace
}  // namespace hostprobe::http
