#include "net/hosts_file.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace hostprobe::net {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "127.0.0.1 example.test Www.Example.Test   # trailing comment\n"
    "10.0.0.5\talpha.test\r\n"
    "# 10.0.0.6 commented.test\n"
    "fe80::1%lo scoped.test\n"
    "::ffff:10.0.0.7 mapped.test\n"
    "2001:db8::5 v6.test\n"
    "notanaddress bad.test\n"
    "10.0.0.8 twice.test\n"
    "10.0.0.9 twice.test\n"
    "10.0.0.10\n"
    "010.0.0.11 octal.test\n"
    "10.0.0.12 127.1 0x7f.0.0.1 127.0.0.1. nul\0.test\n"
    "10.0.0.13 \x7f.test"sv;

// Only a name with exactly one plain entry is answered; everything else is left to the resolver,
// which merges, orders or interprets what this table cannot.
TEST(HostsFileTest, AnswersOnlyNamesTheFileSettlesAlone) {
  const struct {
    std::string_view name;
    const char* want;  // nullptr: left to the resolver
  } cases[] = {
      {"example.test", "127.0.0.1"},
      {"WWW.example.TEST", "127.0.0.1"},
      {"alpha.test", "10.0.0.5"},
      {"v6.test", "2001:db8::5"},
      {"localhost", nullptr},       // two entries, two families
      {"ip6-localhost", "::1"},
      {"twice.test", nullptr},      // two entries
      {"commented.test", nullptr},
      {"scoped.test", nullptr},     // a zone
      {"mapped.test", nullptr},     // IPv4-mapped
      {"bad.test", nullptr},        // the line has no address
      {"octal.test", nullptr},      // the resolver reads leading zeros its own way
      {"missing.test", nullptr},
      {"example.test.", nullptr},   // a trailing dot is another name to the file
      {"127.0.0.1", nullptr},       // an address is never looked up in the file
      {"127.1", nullptr},           // nor is any other form the resolver reads as an address
      {"0x7f.0.0.1", nullptr},
      {"127.0.0.1.", nullptr},
      {"nul\0.test"sv, nullptr},     // the resolver would read only "nul"
      {"\x7f.test", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = HostsFileAddressIn(kHosts, "hosts: files dns\n", c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got->to_string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->to_string(), c.want) << c.name;
    }
  }
}

TEST(HostsFileTest, ServesOnlyWhenTheFileIsTheFirstSource) {
  const struct {
    const char* nsswitch;
    bool served;
  } cases[] = {
      {"hosts: files dns\n", true},
      {"passwd: files\nhosts:files mdns4_minimal [NOTFOUND=return] dns\n", true},
      {"", true},  // no hosts line: the resolver's default starts with the file
      {"hosts: dns files\n", false},
      {"hosts:\tmdns4 files\n", false},
      {"# hosts: dns\nhosts: files\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostsFileAddressIn(kHosts, c.nsswitch, "alpha.test").has_value(), c.served) << c.nsswitch;
  }
}

}  // namespace
}  // namespace hostprobe::net
