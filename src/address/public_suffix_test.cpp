#include "address/public_suffix.h"

#include <gtest/gtest.h>

namespace hostprobe::address {
namespace {

TEST(PublicSuffix, LoadsTheWholeList) {
  // ICANN and private sections, wildcard and exception rules; not the comments.
  EXPECT_GT(PublicSuffixRuleCount(), 9000u);
}

struct SuffixCase {
  const char* host;
  const char* suffix;
  const char* registrable;  // nullptr: the suffix is the whole host
};

TEST(PublicSuffix, FindsSuffixAndRegistrableDomain) {
  const SuffixCase cases[] = {
      {"example.com", "com", "example.com"},
      {"shop.example.co.uk", "co.uk", "example.co.uk"},
      {"com", "com", nullptr},
      {"co.uk", "co.uk", nullptr},
      {"localhost", "localhost", nullptr},
      // Default rule: an unlisted last label is the suffix.
      {"a.b.unlistedtld", "unlistedtld", "b.unlistedtld"},
      {"example.com?q=1", "com?q=1", "example.com?q=1"},
      // Byte-for-byte comparison: upper case and non-ASCII labels match no rule.
      {"Shop.Example.CO.UK", "UK", "CO.UK"},
      {"shop.example.co.UK", "UK", "co.UK"},
      {"Example.com", "com", "Example.com"},
      {"example.公司.cn", "cn", "公司.cn"},
      // An internationalised rule in its "xn--" form.
      {"example.xn--55qx5d.cn", "xn--55qx5d.cn", "example.xn--55qx5d.cn"},
      {"shop.xn--aroport-bya.ci", "xn--aroport-bya.ci", "shop.xn--aroport-bya.ci"},
      // Wildcard *.ck and exception !www.ck.
      {"a.b.ck", "b.ck", "a.b.ck"},
      {"b.ck", "b.ck", nullptr},
      {"www.ck", "ck", "www.ck"},
      {"x.www.ck", "ck", "www.ck"},
      {"ck", "ck", nullptr},
      {"shop.city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
      {"a.b.kawasaki.jp", "b.kawasaki.jp", "a.b.kawasaki.jp"},
      // Private section.
      {"me.blogspot.com", "blogspot.com", "me.blogspot.com"},
      {"blogspot.com", "blogspot.com", nullptr},
      {"a.b.github.io", "github.io", "b.github.io"},
      // A longer rule whose parent is no rule: the walk goes on past non-matching tails.
      {"x.a.prod.fastly.net", "a.prod.fastly.net", "x.a.prod.fastly.net"},
      {"x.prod.fastly.net", "net", "fastly.net"},
      {"a.b.c.d.e.f.g.h.i.j.x.a.prod.fastly.net", "a.prod.fastly.net", "x.a.prod.fastly.net"},
      {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p", "p", "o.p"},
      // Dotted-decimal IPv4 is its own suffix; anything else that looks numeric is a name.
      {"192.0.2.10", "192.0.2.10", nullptr},
      {"0.0.0.0", "0.0.0.0", nullptr},
      {"192.0.2.010", "010", "2.010"},
      {"192.0.2.256", "256", "2.256"},
      {"1.2.3", "3", "2.3"},
      {"1.2.3.4.5", "5", "4.5"},
      {"255.255.255.255", "255.255.255.255", nullptr},
      {"1.2.3.4x", "4x", "3.4x"},
      {"1.2.3.+4", "+4", "3.+4"},
      {"1.2.3.1000", "1000", "3.1000"},
      {"", "", nullptr},
  };
  for (const SuffixCase& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(PublicSuffix(c.host), c.suffix);
    const base::Result<std::string_view> registrable = EffectiveTLDPlusOne(c.host);
    if (c.registrable != nullptr) {
      ASSERT_TRUE(registrable.ok()) << registrable.error().Text();
      EXPECT_EQ(*registrable, c.registrable);
    } else {
      ASSERT_FALSE(registrable.ok());
      EXPECT_EQ(registrable.error().Text(),
                std::string("publicsuffix: cannot derive eTLD+1 for domain \"") + c.host + "\"");
    }
  }
}

TEST(EffectiveTLDPlusOne, RejectsEmptyLabels) {
  for (const char* host : {"shop.example.com.", ".example.com", "example..com", ".", "..", "com."}) {
    const base::Result<std::string_view> registrable = EffectiveTLDPlusOne(host);
    ASSERT_FALSE(registrable.ok()) << host;
    EXPECT_EQ(registrable.error().Text(), std::string("publicsuffix: empty label in domain \"") + host + "\"");
  }
}

TEST(EffectiveTLDPlusOne, QuotesTheHostInErrors) {
  const base::Result<std::string_view> registrable = EffectiveTLDPlusOne("a\"b\\c\n.");
  ASSERT_FALSE(registrable.ok());
  EXPECT_EQ(registrable.error().Text(), "publicsuffix: empty label in domain \"a\\\"b\\\\c\\n.\"");
}

TEST(RegistrableDomain, RejectsSuffixThatDoesNotFollowADot) {
  const base::Result<std::string_view> bad = RegistrableDomain("example.com", "ample.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "publicsuffix: invalid public suffix \"ample.com\" for domain \"example.com\"");

  const base::Result<std::string_view> good = RegistrableDomain("a.example.com", "com");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "example.com");
}

}  // namespace
}  // namespace hostprobe::address
