#include "net/dns_lookup.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace hostprobe::net {
namespace {

constexpr std::string_view kFilesDns = "hosts: files dns\n";
constexpr std::string_view kPlain = "nameserver 127.0.0.1\n";

// The configurations the in-process resolver mirrors, and those it must leave to getaddrinfo
// because one of the two resolvers would read them differently.
TEST(DnsConfigFits, TakesOnlyWhatBothResolversReadAlike) {
  struct Case {
    std::string_view nsswitch;
    std::string_view resolv_conf;
    bool fits;
  };
  const Case cases[] = {
      {kFilesDns, kPlain, true},
      {"# comment\nhosts:\tfiles   dns # trailing\n", kPlain, true},
      {"hosts:files dns\n", kPlain, true},
      {kFilesDns,
       "; comment\nnameserver 127.0.0.1\nnameserver ::1\nsearch a.test b.test\n"
       "options ndots:2 timeout:1 attempts:3 rotate\n",
       true},
      {kFilesDns, "domain corp.test\nnameserver 10.0.0.1\n", true},
      {kFilesDns, "nameserver 127.0.0.11\nsearch x.test\noptions edns0 trust-ad ndots:0\n", true},
      // nsswitch: another order, another source, an action item, a later line that changes it
      {"hosts: dns files\n", kPlain, false},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", kPlain, false},
      {"hosts: files dns myhostname\n", kPlain, false},
      {"hosts: files dns\nhosts: files\n", kPlain, false},
      {"passwd: files\n", kPlain, false},
      // resolv.conf: no server, four servers, a scoped server, two search lines, other options
      {kFilesDns, "search a.test\n", false},
      {kFilesDns, "nameserver 1.1.1.1\nnameserver 1.0.0.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n", false},
      {kFilesDns, "nameserver fe80::1%eth0\n", false},
      {kFilesDns, "nameserver 127.0.0.1\nsearch a.test\ndomain b.test\n", false},
      {kFilesDns, "nameserver 127.0.0.1\noptions inet6\n", false},
      {kFilesDns, "nameserver 127.0.0.1\noptions single-request\n", false},
      {kFilesDns, "nameserver 127.0.0.1\noptions ndots:16\n", false},
      {kFilesDns, "nameserver 127.0.0.1\noptions timeout:0\n", false},
      {kFilesDns, "nameserver 127.0.0.1\noptions attempts:9\n", false},
      {kFilesDns, "nameserver 127.0.0.1\nsortlist 10.0.0.0/255.0.0.0\n", false},
      {kFilesDns, "nameserver not-an-address\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DnsConfigFits(c.nsswitch, c.resolv_conf), c.fits) << c.nsswitch << "---\n" << c.resolv_conf;
  }
}

TEST(IsPlainHostName, LetterDigitHyphenLabelsOnly) {
  const std::string long_label(64, 'a');
  const std::string label60(60, 'b');
  const std::string long_name = label60 + "." + label60 + "." + label60 + "." + label60 + "." + label60;  // 304 bytes
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"example.test", true},  {"Shop.Example.CO.UK", true}, {"x-1.y2.test.", true},
      {"intranet", true},      {"a.b-c.d", true},            {"", false},
      {".", false},            {"a..b", false},              {".a.b", false},
      {"-a.test", false},      {"a-.test", false},           {"under_score.test", false},
      {"sp ace.test", false},  {"caf\xc3\xa9.test", false},  {long_label + ".test", false},
      {long_name, false},      {"a.test..", false},          {"q?x.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainHostName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace hostprobe::net
