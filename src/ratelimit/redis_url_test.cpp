#include "ratelimit/redis_url.h"

#include <string>

#include <gtest/gtest.h>

namespace hostprobe::ratelimit {
namespace {

TEST(ParseRedisUrl, HostPortDatabaseAndCredentials) {
  const struct {
    const char* url;
    const char* host;
    std::uint16_t port;
    std::uint32_t db;
    const char* user;
    const char* password;
    const char* display;
  } cases[] = {
      {"redis://127.0.0.1:6390", "127.0.0.1", 6390, 0, "", "", "127.0.0.1:6390/0"},
      {"redis://127.0.0.1:6390/3", "127.0.0.1", 6390, 3, "", "", "127.0.0.1:6390/3"},
      {"redis://redis.internal", "redis.internal", 6379, 0, "", "", "redis.internal:6379/0"},
      {"redis://redis/", "redis", 6379, 0, "", "", "redis:6379/0"},
      {"redis://:p@ss:w0rd@10.0.0.5:7000/1", "10.0.0.5", 7000, 1, "", "p@ss:w0rd", "10.0.0.5:7000/1"},
      {"redis://fleet:s3cret@10.0.0.5:7000", "10.0.0.5", 7000, 0, "fleet", "s3cret", "10.0.0.5:7000/0"},
  };
  for (const auto& c : cases) {
    const auto e = ParseRedisUrl(c.url);
    ASSERT_TRUE(e.ok()) << c.url;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->db, c.db);
    EXPECT_EQ(e->user, c.user);
    EXPECT_EQ(e->password, c.password);
    EXPECT_EQ(e->Display(), c.display);
  }
}

TEST(ParseRedisUrl, RefusalNeverShowsThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"rediss://127.0.0.1:6379", "rediss://127.0.0.1:6379"},
      {"redis://", "redis://"},
      {"redis://127.0.0.1:0", "redis://127.0.0.1:0"},
      {"redis://127.0.0.1:65536", "redis://127.0.0.1:65536"},
      {"redis://127.0.0.1:port", "redis://127.0.0.1:port"},
      {"redis://127.0.0.1:6379/x", "redis://127.0.0.1:6379/x"},
      {"redis://[::1]:6379", "redis://[::1]:6379"},
      {"redis://user@127.0.0.1", "redis://user@127.0.0.1"},
      {"redis://:topsecret@127.0.0.1:6379/db", "redis://:xxxxx@127.0.0.1:6379/db"},
      {"redis://ops:topsecret@bad host", "redis://ops:xxxxx@bad host"},
  };
  for (const auto& c : cases) {
    const auto e = ParseRedisUrl(c.url);
    ASSERT_FALSE(e.ok()) << c.url;
    EXPECT_EQ(e.error().Text(), std::string("hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as "
                                            "redis://127.0.0.1:6379/0, not \"") +
                                    c.shown + "\"");
  }
}

// The refusal is the line the service prints on standard error before it exits: whatever the
// password holds, it is read whole when the URL is good and never shown when it is not.
TEST(ParseRedisUrl, PasswordsHoldingDelimitersAreReadWholeAndNeverShown) {
  const char* const passwords[] = {"p@ss", "p:ss", "p/ss", "@:/", "a@b:c/d@e", "//@@::"};
  const char* const bad_tails[] = {"bad host", "10.0.0.5:0", "10.0.0.5:6379/x", "10.0.0.5:port", ""};
  for (const char* password : passwords) {
    const std::string secret = std::string("Zq") + password + "Zq";
    const auto good = ParseRedisUrl("redis://ops:" + secret + "@10.0.0.5:6380/2");
    ASSERT_TRUE(good.ok()) << secret;
    EXPECT_EQ(good->user, "ops");
    EXPECT_EQ(good->password, secret);
    EXPECT_EQ(good->host, "10.0.0.5");
    EXPECT_EQ(good->port, 6380);
    EXPECT_EQ(good->db, 2u);
    for (const char* tail : bad_tails) {
      const std::string url = "redis://ops:" + secret + "@" + tail;
      const auto bad = ParseRedisUrl(url);
      ASSERT_FALSE(bad.ok()) << url;
      EXPECT_EQ(bad.error().Text(), std::string("hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as "
                                                "redis://127.0.0.1:6379/0, not \"redis://ops:xxxxx@") +
                                        tail + "\"");
      EXPECT_EQ(bad.error().Text().find("Zq"), std::string::npos) << bad.error().Text();
    }
  }
}

}  // namespace
}  // namespace hostprobe::ratelimit
