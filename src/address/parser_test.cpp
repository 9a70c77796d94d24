#include "address/parser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "address/cut.h"
#include "logging/logging_testutil.h"
#include "support/run_to_end.h"

namespace hostprobe::address {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct CutCase {
  std::string input;
  std::string protocol;
  std::string username;
  std::string password;
  std::string subdomain;
  std::string hostname;
  std::string domain;
  std::string tld;
  std::int64_t port;
  std::string path;
  Pairs query;
  std::string fragment;
};

Pairs PairsOf(const URL& url) {
  Pairs pairs;
  for (const Query& q : url.Query) pairs.emplace_back(q.Key, q.Value);
  return pairs;
}

// The host as typed: the host section less user information and port.
std::string HostOf(const CutCase& c) {
  std::string rest = c.input;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

void ExpectRecordInvariants(const URL& url, std::string_view host) {
  EXPECT_FALSE(url.Domain.empty());
  EXPECT_FALSE(url.TLD.empty());
  EXPECT_EQ(url.Hostname, url.Domain + "." + url.TLD);
  EXPECT_EQ(url.Subdomain.empty() ? url.Hostname : url.Subdomain + "." + url.Hostname, host);
  EXPECT_TRUE(url.Path.empty() || url.Path.front() == '/');
}

const std::vector<CutCase>& CutCases() {
  static const std::vector<CutCase> cases = {
      // The worked examples.
      {"https://shop.example.com:8443/cart/view?item=42&qty=2#summary", "https", "", "", "shop", "example.com",
       "example", "com", 8443, "/cart/view", {{"item", "42"}, {"qty", "2"}}, "summary"},
      {"example.co.uk", "http", "", "", "", "example.co.uk", "example", "co.uk", 80, "", {}, ""},
      {"ftp://guest@files.eu.example.org/pub/", "ftp", "guest", "", "files.eu", "example.org", "example", "org", 21,
       "/pub/", {}, ""},
      {"HTTPS://Shop.Example.com/a#top", "https", "", "", "Shop", "Example.com", "Example", "com", 443, "/a#top", {},
       ""},
      {"ws://example.net/feed?x=1&flag&y=a=b&=v&z=", "ws", "", "", "", "example.net", "example", "net", 0, "/feed",
       {{"x", "1"}, {"", "v"}, {"z", ""}}, ""},
      {"jane.doe:s3cr3t:pw@example.com:2222", "http", "jane.doe", "s3cr3t:pw", "", "example.com", "example", "com",
       2222, "", {}, ""},
      // Scheme: only it is lower-cased (Unicode too); "://" at the start; a later "://" stays.
      {"HtTp://example.com", "http", "", "", "", "example.com", "example", "com", 80, "", {}, ""},
      {"MySQL://db.example.com", "mysql", "", "", "db", "example.com", "example", "com", 3306, "", {}, ""},
      {"POSTGRESQL://db.example.com", "postgresql", "", "", "db", "example.com", "example", "com", 5432, "", {}, ""},
      {"postgres://db.example.com", "postgres", "", "", "db", "example.com", "example", "com", 0, "", {}, ""},
      {"ÜBER://example.com", "über", "", "", "", "example.com", "example", "com", 0, "", {}, ""},
      {"://example.com", "", "", "", "", "example.com", "example", "com", 0, "", {}, ""},
      {"://example.com:7", "", "", "", "", "example.com", "example", "com", 7, "", {}, ""},
      {"https://example.com/r?u=http://x.y/z", "https", "", "", "", "example.com", "example", "com", 443, "/r",
       {{"u", "http://x.y/z"}}, ""},
      // Ports: explicit replaces well-known whatever the value.
      {"example.com:8080", "http", "", "", "", "example.com", "example", "com", 8080, "", {}, ""},
      {"https://example.com:+80", "https", "", "", "", "example.com", "example", "com", 80, "", {}, ""},
      {"https://example.com:-1", "https", "", "", "", "example.com", "example", "com", -1, "", {}, ""},
      {"https://example.com:0", "https", "", "", "", "example.com", "example", "com", 0, "", {}, ""},
      {"example.com:99999", "http", "", "", "", "example.com", "example", "com", 99999, "", {}, ""},
      {"example.com:-9223372036854775808", "http", "", "", "", "example.com", "example", "com",
       std::numeric_limits<std::int64_t>::min(), "", {}, ""},
      // "#" before "?" stays in the path; "@" and ":" behind the first "/" are path.
      {"example.com/page#top", "http", "", "", "", "example.com", "example", "com", 80, "/page#top", {}, ""},
      {"example.com/a#b?c=d", "http", "", "", "", "example.com", "example", "com", 80, "/a#b", {{"c", "d"}}, ""},
      {"example.com/a@b:c", "http", "", "", "", "example.com", "example", "com", 80, "/a@b:c", {}, ""},
      {"example.com/p?q=1#f#g?h=2", "http", "", "", "", "example.com", "example", "com", 80, "/p", {{"q", "1"}},
       "f#g?h=2"},
      {"example.com/p?#frag", "http", "", "", "", "example.com", "example", "com", 80, "/p", {}, "frag"},
      {"example.com/?", "http", "", "", "", "example.com", "example", "com", 80, "/", {}, ""},
      {"example.com/?a=1&a=2&&b&c==", "http", "", "", "", "example.com", "example", "com", 80, "/",
       {{"a", "1"}, {"a", "2"}}, ""},
      {"example.com/?k=%20+x", "http", "", "", "", "example.com", "example", "com", 80, "/", {{"k", "%20+x"}}, ""},
      // User information: two "@", ":" in the password, no ":" at all, empty parts.
      {"a@b@example.com", "http", "a", "", "", "b@example.com", "b@example", "com", 80, "", {}, ""},
      {"https://u:p:q@example.com", "https", "u", "p:q", "", "example.com", "example", "com", 443, "", {}, ""},
      {"https://:@example.com", "https", "", "", "", "example.com", "example", "com", 443, "", {}, ""},
      {"https://u%40x:p%3A@example.com/", "https", "u%40x", "p%3A", "", "example.com", "example", "com", 443, "/",
       {}, ""},
      // Suffix matching is byte for byte.
      {"Shop.Example.CO.UK", "http", "", "", "Shop.Example", "CO.UK", "CO", "UK", 80, "", {}, ""},
      {"a.b.shop.example.co.uk", "http", "", "", "a.b.shop", "example.co.uk", "example", "co.uk", 80, "", {}, ""},
      {"me.blogspot.com", "http", "", "", "", "me.blogspot.com", "me", "blogspot.com", 80, "", {}, ""},
      {"x.y.b.ck", "http", "", "", "x", "y.b.ck", "y", "b.ck", 80, "", {}, ""},
      {"a.www.ck", "http", "", "", "a", "www.ck", "www", "ck", 80, "", {}, ""},
      {"shop.example.xn--55qx5d.cn", "http", "", "", "shop", "example.xn--55qx5d.cn", "example", "xn--55qx5d.cn", 80,
       "", {}, ""},
      // "?" or "#" in front of the first "/" stays in the host.
      {"example.com?q=1", "http", "", "", "", "example.com?q=1", "example", "com?q=1", 80, "", {}, ""},
      {"example.com#x/p", "http", "", "", "", "example.com#x", "example", "com#x", 80, "/p", {}, ""},
  };
  return cases;
}

TEST(Cut, TakesTheAddressApart) {
  for (const CutCase& c : CutCases()) {
    SCOPED_TRACE(c.input);
    base::Result<URL> url = Cut(c.input);
    ASSERT_TRUE(url.ok()) << url.error().Text();
    EXPECT_EQ(url->FullURL, c.input);
    EXPECT_EQ(url->Protocol, c.protocol);
    EXPECT_EQ(url->Username, c.username);
    EXPECT_EQ(url->Password, c.password);
    EXPECT_EQ(url->Subdomain, c.subdomain);
    EXPECT_EQ(url->Hostname, c.hostname);
    EXPECT_EQ(url->Domain, c.domain);
    EXPECT_EQ(url->TLD, c.tld);
    EXPECT_EQ(url->Port, c.port);
    EXPECT_EQ(url->Path, c.path);
    EXPECT_EQ(PairsOf(*url), c.query);
    EXPECT_EQ(url->Fragment, c.fragment);
    EXPECT_EQ(url->IPAddress, "");
    ExpectRecordInvariants(*url, HostOf(c));
  }
}

TEST(Cut, FailsAtTheFirstFailingStep) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"192.0.2.10", "publicsuffix: cannot derive eTLD+1 for domain \"192.0.2.10\""},
      {"localhost:3000", "publicsuffix: cannot derive eTLD+1 for domain \"localhost\""},
      {"com", "publicsuffix: cannot derive eTLD+1 for domain \"com\""},
      {"https://co.uk/", "publicsuffix: cannot derive eTLD+1 for domain \"co.uk\""},
      {"https://user:pw@/x", "publicsuffix: cannot derive eTLD+1 for domain \"\""},
      {"", "publicsuffix: cannot derive eTLD+1 for domain \"\""},
      {"shop.example.com./x", "publicsuffix: empty label in domain \"shop.example.com.\""},
      {".example.com", "publicsuffix: empty label in domain \".example.com\""},
      {"example..com", "publicsuffix: empty label in domain \"example..com\""},
      {"example.com:http", "strconv.ParseInt: parsing \"http\": invalid syntax"},
      {"http://[2001:db8::1]:8080/", "strconv.ParseInt: parsing \"db8::1]:8080\": invalid syntax"},
      {"example.com:", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"example.com:99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      // The port is converted before the lookup, so its error wins over a bad host.
      {"localhost:x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"a@b:c@example.com", "strconv.ParseInt: parsing \"c@example.com\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const base::Result<URL> url = Cut(c.input);
    ASSERT_FALSE(url.ok()) << c.input;
    EXPECT_EQ(url.error().Text(), c.error) << c.input;
  }
}

TEST(Cut, RefusesAnAddressLongerThanTheLimit) {
  const std::string longest = "http://" + std::string(kMaxAddressBytes - 20, 'a') + ".example.com/";
  ASSERT_EQ(longest.size(), kMaxAddressBytes);
  EXPECT_TRUE(Cut(longest).ok());
  const base::Result<URL> url = Cut(longest + "x");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Text(), "address longer than 65536 bytes");
}

TEST(ParsePort, ConvertsLikeStrconv) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::int64_t value;
  } good[] = {{"0", 0},     {"80", 80},   {"+80", 80},     {"-1", -1},   {"0080", 80},
              {"-0", 0},    {"65536", 65536}, {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
              {"+000000000000000000000000000001", 1}};
  for (const auto& c : good) {
    const base::Result<std::int64_t> port = ParsePort(c.text);
    ASSERT_TRUE(port.ok()) << c.text << ": " << port.error().Text();
    EXPECT_EQ(*port, c.value) << c.text;
  }

  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {" 80", "invalid syntax"},
      {"80 ", "invalid syntax"},
      {"8_0", "invalid syntax"},
      {"0x50", "invalid syntax"},
      {"++1", "invalid syntax"},
      {"1:2", "invalid syntax"},
      {"٣", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"18446744073709551616", "value out of range"},
      // The digits overflow before the bad character is reached.
      {"99999999999999999999x", "value out of range"},
      // The bad character comes first.
      {"9999999999999999999x", "invalid syntax"},
  };
  for (const auto& c : bad) {
    const base::Result<std::int64_t> port = ParsePort(c.text);
    ASSERT_FALSE(port.ok()) << c.text;
    EXPECT_EQ(port.error().Text(), std::string("strconv.ParseInt: parsing \"") + c.text + "\": " + c.reason);
  }
  EXPECT_EQ(ParsePort("8x").error().Dump(),
            "*strconv.NumError{Func:\"ParseInt\", Num:\"8x\", Err:*errors.errorString{s:\"invalid syntax\"}}");
}

TEST(GetProtocol, SplitsAtTheFirstSchemeSeparator) {
  const struct {
    const char* input;
    const char* protocol;
    std::int64_t port;
    const char* rest;
  } cases[] = {
      {"example.com", "http", 80, "example.com"},
      {"https://a://b", "https", 443, "a://b"},
      {"://x", "", -1, "x"},
      {"Mongodb://x", "mongodb", 27017, "x"},
      {"mongodb+srv://x", "mongodb+srv", -1, "x"},
      {"wss://x", "wss", -1, "x"},
      {"http:/x", "http", 80, "http:/x"},
  };
  for (const auto& c : cases) {
    const auto [protocol, port, rest] = SplitScheme(c.input);
    EXPECT_EQ(protocol, c.protocol) << c.input;
    EXPECT_EQ(port, c.port) << c.input;
    EXPECT_EQ(rest, c.rest) << c.input;
  }
  const std::pair<const char*, std::int64_t> table[] = {
      {"ftp", 21},    {"ssh", 22},     {"smtp", 25},   {"dns", 53},     {"dhcp", 67},      {"tftp", 69},
      {"http", 80},   {"pop3", 110},   {"imap", 143},  {"ldap", 389},   {"https", 443},    {"mysql", 3306},
      {"rdp", 3389},  {"sip", 5060},   {"sips", 5061}, {"postgresql", 5432}, {"mongodb", 27017}};
  for (const auto& [scheme, port] : table) {
    EXPECT_EQ(std::get<1>(SplitScheme(std::string(scheme) + "://h")), port) << scheme;
  }
}

// Resolves every name to the given addresses and records the names asked for.
struct FakeResolver {
  std::vector<std::string> addresses;
  std::vector<std::string> asked;

  Resolver Get() {
    return [this](const std::string& name) -> base::Result<std::vector<boost::asio::ip::address>> {
      asked.push_back(name);
      std::vector<boost::asio::ip::address> out;
      for (const std::string& a : addresses) out.push_back(boost::asio::ip::make_address(a));
      return out;
    };
  }
};

// Runs each test with a fresh log directory, so that urls.csv is the test's own.
class FromStringTest : public ::testing::Test {
 protected:
  std::vector<std::string> CsvLines() const {
    std::ifstream in(logs_ / "urls.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  logging::test_support::TempLogDir logs_;
};

TEST_F(FromStringTest, ResolvesTheRegistrableDomainAndLogsOneRow) {
  FakeResolver resolver{{"2001:db8:0:0:1:0:0:1", "203.0.113.5"}, {}};
  const base::Result<URL> url =
      FromString("https://guest:hunter2@shop.example.com:8443/cart/view?item=42&qty=2#summary", resolver.Get());
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"example.com"});
  // The first address in resolver order, in RFC 5952 form.
  EXPECT_EQ(url->IPAddress, "2001:db8::1:0:0:1");
  EXPECT_EQ(url->Password, "hunter2");

  const std::vector<std::string> lines = CsvLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& row = lines[0];
  EXPECT_NE(row.find(",https://guest@shop.example.com:8443/cart/view?item=42&qty=2#summary,https,shop,example.com,"
                     "example,com,8443,/cart/view,summary,guest,,2001:db8::1:0:0:1"),
            std::string::npos)
      << row;
  EXPECT_EQ(row.find("hunter2"), std::string::npos);
}

TEST_F(FromStringTest, UpperCaseSuffixResolvesItsOwnHostname) {
  FakeResolver resolver{{"::ffff:192.0.2.7"}, {}};
  const base::Result<URL> url = FromString("Shop.Example.CO.UK", resolver.Get());
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"CO.UK"});
  EXPECT_EQ(url->IPAddress, "192.0.2.7");
}

TEST_F(FromStringTest, FailuresReturnTheErrorAndLogNothing) {
  FakeResolver resolver{{"192.0.2.1"}, {}};
  const base::Result<URL> bad_port = FromString("example.com:http", resolver.Get());
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().Text(), "strconv.ParseInt: parsing \"http\": invalid syntax");
  const base::Result<URL> bad_host = FromString("localhost", resolver.Get());
  ASSERT_FALSE(bad_host.ok());
  EXPECT_TRUE(resolver.asked.empty());

  const Resolver missing = [](const std::string& name) -> base::Result<std::vector<boost::asio::ip::address>> {
    return base::Error("lookup " + name + ": no such host");
  };
  const base::Result<URL> unresolved = FromString("www.nosuchname.invalid/x", missing);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().Text(), "lookup nosuchname.invalid: no such host");

  FakeResolver empty{{}, {}};
  const base::Result<URL> no_address = FromString("example.com?q=1", empty.Get());
  ASSERT_FALSE(no_address.ok());
  EXPECT_EQ(no_address.error().Text(), "lookup example.com?q=1: no such host");

  EXPECT_FALSE(std::filesystem::exists(logs_ / "urls.csv"));
}

TEST_F(FromStringTest, EverySuccessAddsExactlyOneRow) {
  FakeResolver resolver{{"192.0.2.1"}, {}};
  for (const CutCase& c : CutCases()) {
    const base::Result<URL> url = FromString(c.input, resolver.Get());
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->IPAddress, "192.0.2.1");
  }
  EXPECT_EQ(resolver.asked.size(), CutCases().size());
  EXPECT_EQ(CsvLines().size(), CutCases().size());
}

// FromStringAsync and FromStringEachAsync of one address, each run to its end.
void RunCoroutineForms(std::string url, std::optional<base::Result<URL>>& one,
                       std::optional<base::Result<std::vector<URL>>>& list) {
  one.emplace(support::RunToEnd(FromStringAsync(url)));
  list.emplace(support::RunToEnd(FromStringEachAsync(std::vector<std::string>(1, url))));
}

// A registrable domain made of numbers ("2.3" for 1.2.3, where the default rule makes 3 the
// suffix) is an IPv4 address to the system resolver (inet_aton's shorthand for 2.0.0.3); the
// public entry points, blocking, coroutine and list alike, answer it as a name that does not exist
// and log nothing. Answered without any server, so this runs here without a network.
TEST_F(FromStringTest, PublicFormsNeverResolveANumericName) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"1.2.3", "lookup 2.3: no such host"},
      {"https://x.127.1/p", "lookup 127.1: no such host"},
      {"0x7f.0.0.1:22", "lookup 0.1: no such host"},
      {"http://0177.0.0.1/", "lookup 0.1: no such host"},
      {"192.168.1", "lookup 168.1: no such host"},
      {"localhost:3000", "publicsuffix: cannot derive eTLD+1 for domain \"localhost\""},
      {"127.0.0.1", "publicsuffix: cannot derive eTLD+1 for domain \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    const base::Result<URL> blocking = FromString(c.url);
    ASSERT_FALSE(blocking.ok()) << c.url;
    EXPECT_EQ(blocking.error().Text(), c.error);

    std::optional<base::Result<URL>> one;
    std::optional<base::Result<std::vector<URL>>> list;
    RunCoroutineForms(c.url, one, list);
    ASSERT_FALSE(one->ok()) << c.url;
    EXPECT_EQ(one->error().Text(), c.error);
    ASSERT_FALSE(list->ok()) << c.url;
    EXPECT_EQ(list->error().Text(), c.error);
  }
  EXPECT_TRUE(CsvLines().empty());
}

// A list parses as if item by item: the records in list order, or the first failure in list order
// (a cut failure or a lookup failure, whichever item comes first), with rows exactly for the items
// in front of it, in list order, however the lookups ahead of the parse finish.
TEST_F(FromStringTest, ListsParseInOrderAndStopAtTheFirstFailure) {
  // Thread-safe: the lookups of a list run on several pool threads. "missing.com" does not exist.
  const Resolver resolve = [](const std::string& name) -> base::Result<std::vector<boost::asio::ip::address>> {
    if (name == "missing.com") return base::Error("lookup missing.com: no such host");
    return std::vector{boost::asio::ip::make_address("192.0.2.1")};
  };
  const auto numbered = [](std::size_t count, std::size_t failing_at, const std::string& failing) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < count; ++i) {
      urls.push_back(i == failing_at ? failing : "http://n" + std::to_string(i) + ".example.com/");
    }
    return urls;
  };
  const std::string no_such_host = "lookup missing.com: no such host";
  const std::string bad_port = "strconv.ParseInt: parsing \"http\": invalid syntax";
  const struct {
    const char* name;
    std::vector<std::string> urls;
    std::string error;  // empty: every item parses
    std::size_t rows;
  } cases[] = {
      {"all parse", numbered(3, 3, ""), "", 3},
      {"a long list", numbered(700, 700, ""), "", 700},
      {"lookup failure deep in a long list", numbered(600, 546, "missing.com"), no_such_host, 546},
      {"cut failure before a lookup failure", {"a.example.com", "example.com:http", "missing.com"}, bad_port, 1},
      {"lookup failure before a cut failure", {"a.example.com", "missing.com", "example.com:http"}, no_such_host, 1},
      {"first item fails", {"missing.com", "a.example.com"}, no_such_host, 0},
      // Names under invalid. are answered without a lookup thread, in their turn among the others.
      {"failure answered without a thread, behind lookups",
       {"a.example.com", "b.example.com", "x.y.invalid", "c.example.com"}, "lookup y.invalid: no such host", 2},
      {"lookup failure in front of one answered without a thread",
       {"a.example.com", "missing.com", "x.y.invalid"}, no_such_host, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs_.logs());
    const std::optional<base::Result<std::vector<URL>>> got = support::RunToEnd(FromStringEachAsync(c.urls, resolve));
    const std::vector<std::string> lines = CsvLines();
    ASSERT_EQ(lines.size(), c.rows) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_NE(lines[i].find("," + c.urls[i] + ","), std::string::npos) << c.name << " row " << i << ": " << lines[i];
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got->ok()) << c.name << ": " << got->error().Text();
      ASSERT_EQ((*got)->size(), c.urls.size()) << c.name;
      for (std::size_t i = 0; i < c.urls.size(); ++i) {
        EXPECT_EQ((**got)[i].FullURL, c.urls[i]) << c.name;
        EXPECT_EQ((**got)[i].IPAddress, "192.0.2.1") << c.name;
      }
    } else {
      ASSERT_FALSE(got->ok()) << c.name;
      EXPECT_EQ(got->error().Text(), c.error) << c.name;
    }
  }
}

// Told to keep going, a list parses every item: each failure reaches the failure sink in its turn,
// with its place and its text, and the items behind it still parse and log their rows, in order.
TEST_F(FromStringTest, ListsKeepGoingPastFailuresWhenAsked) {
  const Resolver resolve = [](const std::string& name) -> base::Result<std::vector<boost::asio::ip::address>> {
    if (name == "missing.com") return base::Error("lookup missing.com: no such host");
    return std::vector{boost::asio::ip::make_address("192.0.2.1")};
  };
  std::vector<std::string> long_list;
  for (int i = 0; i < 600; ++i) {
    long_list.push_back(i % 7 == 3 ? "missing.com" : i % 11 == 5 ? "x:y" : "http://n" + std::to_string(i) + ".example.com/");
  }
  const struct {
    const char* name;
    std::vector<std::string> urls;
  } cases[] = {
      {"cut and lookup failures among parses", {"a.example.com", "example.com:http", "missing.com", "b.example.com"}},
      {"every item fails", {"missing.com", "example.com:http", ""}},
      {"a long list with failures throughout", long_list},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs_.logs());
    // What each item gives when parsed alone: the expected outcome, in list order.
    std::vector<std::string> expected;
    for (const std::string& url : c.urls) {
      base::Result<URL> alone = FromString(url, resolve);
      expected.push_back(alone.ok() ? "ok " + url : "failed " + url + ": " + alone.error().Text());
    }
    std::filesystem::remove_all(logs_.logs());
    std::vector<std::string> got;
    std::vector<std::size_t> failed_at;
    const auto status = support::RunToEnd(ForEachFromStringAsync(
        c.urls, [&got](URL&& url) { got.push_back("ok " + url.FullURL); }, resolve,
        [&](std::size_t index, std::string&& text, base::Error&& failure) {
          failed_at.push_back(index);
          got.push_back("failed " + text + ": " + failure.Text());
        }));
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(got, expected) << c.name;
    std::vector<std::string> parsed;
    for (std::size_t i = 0; i < c.urls.size(); ++i) {
      if (expected[i].rfind("ok ", 0) == 0) parsed.push_back(c.urls[i]);
      if (expected[i].rfind("failed ", 0) == 0) {
        EXPECT_NE(std::find(failed_at.begin(), failed_at.end(), i), failed_at.end()) << c.name << " item " << i;
      }
    }
    const std::vector<std::string> lines = CsvLines();
    ASSERT_EQ(lines.size(), parsed.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("," + parsed[i] + ","), std::string::npos) << c.name << " row " << i;
    }
  }
}

}  // namespace
}  // namespace hostprobe::address
