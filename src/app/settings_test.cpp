#include "app/settings.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hostprobe::app {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::Test {
 protected:

  std::string WriteFile(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static base::Result<Settings> Load(const std::map<std::string, std::string>& env) {
    return LoadSettings([&env](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }

  support::TempDir dir_{"settings"};
};

TEST_F(SettingsTest, PasswordFromTheEnvironmentOrTheFile) {
  const std::string with_lf = WriteFile("lf", "from-file\n");
  const std::string with_crlf = WriteFile("crlf", "from:file\r\n");
  const std::string two_lf = WriteFile("two", "pw\n\n");
  const std::string bare = WriteFile("bare", " spaced pw ");
  const struct {
    std::map<std::string, std::string> env;
    const char* user;
    std::string password;
  } cases[] = {
      {{{"BASIC_AUTH_PASSWORD", "s3cret"}}, "admin", "s3cret"},
      {{{"BASIC_AUTH_PASSWORD", "s3cret"}, {"BASIC_AUTH_USER", "ops"}}, "ops", "s3cret"},
      {{{"BASIC_AUTH_PASSWORD", "s3cret"}, {"BASIC_AUTH_USER", ""}}, "admin", "s3cret"},
      {{{"BASIC_AUTH_PASSWORD", "env-wins"}, {"BASIC_AUTH_PASSWORD_FILE", with_lf}}, "admin", "env-wins"},
      {{{"BASIC_AUTH_PASSWORD", "a\nb"}}, "admin", "a\nb"},
      {{{"BASIC_AUTH_PASSWORD_FILE", with_lf}}, "admin", "from-file"},
      {{{"BASIC_AUTH_PASSWORD", ""}, {"BASIC_AUTH_PASSWORD_FILE", with_lf}}, "admin", "from-file"},
      {{{"BASIC_AUTH_PASSWORD_FILE", with_crlf}}, "admin", "from:file"},
      {{{"BASIC_AUTH_PASSWORD_FILE", two_lf}}, "admin", "pw\n"},
      {{{"BASIC_AUTH_PASSWORD_FILE", bare}}, "admin", " spaced pw "},
  };
  for (const auto& c : cases) {
    const auto s = Load(c.env);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->BasicAuthUser, c.user);
    EXPECT_EQ(s->BasicAuthPassword, c.password);
  }
}

TEST_F(SettingsTest, ConnectionCapPerClient) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::size_t> cap;  // nothing: refused
  } cases[] = {
      {std::nullopt, 1024}, {"", 1024}, {"1", 1}, {"20000", 20000}, {"1000000", 1000000}, {"0", std::nullopt},
      {"1000001", std::nullopt}, {"-5", std::nullopt}, {"12x", std::nullopt}, {" 8", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_MAX_CONNS_PER_CLIENT"] = *c.value;
    const auto settings = Load(env);
    if (c.cap) {
      ASSERT_TRUE(settings.ok()) << c.value.value_or("(unset)");
      EXPECT_EQ(settings->MaxConnsPerClient, *c.cap);
    } else {
      ASSERT_FALSE(settings.ok()) << *c.value;
      EXPECT_EQ(settings.error().Text(),
                "hostprobe: HOSTPROBE_MAX_CONNS_PER_CLIENT must be a whole number from 1 to 1000000, not \"" +
                    *c.value + "\"");
    }
  }
}

TEST_F(SettingsTest, BatchItemsInFlight) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::size_t> items;  // nothing: refused
    bool set;                          // false: left to the default
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"1000", 1000, true},
      {"200000", 200000, true},
      {"100000000", 100000000, true},
      {"999", std::nullopt, true},
      {"0", std::nullopt, true},
      {"100000001", std::nullopt, true},
      {"5e5", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_BATCH_ITEMS_IN_FLIGHT"] = *c.value;
    const auto settings = Load(env);
    if (!c.set) {
      ASSERT_TRUE(settings.ok());
      EXPECT_FALSE(settings->BatchItemsInFlight.has_value());
    } else if (c.items) {
      ASSERT_TRUE(settings.ok()) << *c.value;
      EXPECT_EQ(settings->BatchItemsInFlight, c.items);
    } else {
      ASSERT_FALSE(settings.ok()) << *c.value;
      EXPECT_EQ(settings.error().Text(),
                "hostprobe: HOSTPROBE_BATCH_ITEMS_IN_FLIGHT must be a whole number from 1000 to 100000000, not \"" +
                    *c.value + "\"");
    }
  }
}

TEST_F(SettingsTest, BodyBudgetInMebibytes) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::size_t> bytes;  // nothing: refused
  } cases[] = {
      {std::nullopt, 256u << 20}, {"", 256u << 20},        {"8", 8u << 20},      {"65536", std::size_t{65536} << 20},
      {"7", std::nullopt},        {"65537", std::nullopt}, {"1g", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_BODY_MIB_IN_FLIGHT"] = *c.value;
    const auto settings = Load(env);
    if (c.bytes) {
      ASSERT_TRUE(settings.ok()) << c.value.value_or("(unset)");
      EXPECT_EQ(settings->BodyBytesInFlight, *c.bytes);
    } else {
      ASSERT_FALSE(settings.ok()) << *c.value;
      EXPECT_EQ(
          settings.error().Text(),
          "hostprobe: HOSTPROBE_BODY_MIB_IN_FLIGHT must be a whole number from 8 to 65536, not \"" + *c.value + "\"");
    }
  }
}

TEST_F(SettingsTest, ListenAddress) {
  const struct {
    std::optional<std::string> value;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, "0.0.0.0", 8080}, {"", "0.0.0.0", 8080}, {"127.0.0.1:9001", "127.0.0.1", 9001},
      {"10.1.2.3:1", "10.1.2.3", 1}, {"0.0.0.0:65535", "0.0.0.0", 65535}, {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0}, {"127.0.0.1", nullptr, 0}, {":8080", nullptr, 0},
      {"localhost:8080", nullptr, 0}, {"127.1:8080", nullptr, 0}, {"::1:8080", nullptr, 0},
      {"127.0.0.1:08080", nullptr, 0}, {"127.0.0.1:80x", nullptr, 0}, {"127.0.0.1:", nullptr, 0},
      {" 127.0.0.1:80", nullptr, 0},
      // IPv6 in brackets: the any address (dual-stack), loopback, any other without a zone.
      {"[::1]:8080", "::1", 8080}, {"[::]:443", "::", 443}, {"[2001:db8::7]:9000", "2001:db8::7", 9000},
      {"[::1]", nullptr, 0}, {"[::1]:0", nullptr, 0}, {"[::1]:", nullptr, 0}, {"[]:8080", nullptr, 0},
      {"[fe80::1%lo]:8080", nullptr, 0}, {"[::ffff:127.0.0.1]:8080", nullptr, 0}, {"[0::1]:8080", nullptr, 0},
      {"[::1:8080", nullptr, 0}, {"[127.0.0.1]:8080", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_LISTEN"] = *c.value;
    const auto settings = Load(env);
    if (c.address != nullptr) {
      ASSERT_TRUE(settings.ok()) << c.value.value_or("(unset)");
      EXPECT_EQ(settings->Listen.address.to_string(), c.address);
      EXPECT_EQ(settings->Listen.port, c.port);
    } else {
      ASSERT_FALSE(settings.ok()) << *c.value;
      const std::string form = c.value->starts_with('[')
                                   ? "an IPv6 address in brackets and a port such as [::]:8080"
                                   : "an IPv4 address and port such as 0.0.0.0:8080";
      EXPECT_EQ(settings.error().Text(), "hostprobe: HOSTPROBE_LISTEN must be " + form + ", not \"" + *c.value + "\"");
    }
  }
}

TEST_F(SettingsTest, TlsFilesAreNamedNotRead) {
  const std::string none;
  const struct {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, none},
      {{{"HOSTPROBE_TLS_CERT_FILE", "/no/cert.pem"}, {"HOSTPROBE_TLS_KEY_FILE", "/no/key.pem"}}, none},
      {{{"HOSTPROBE_TLS_CERT_FILE", "c"}, {"HOSTPROBE_TLS_KEY_FILE", "k"}, {"HOSTPROBE_TLS_CLIENT_CA_FILE", "ca"},
        {"HOSTPROBE_METRICS_TLS", "1"}, {"HOSTPROBE_METRICS_LISTEN", "127.0.0.1:9100"}},
       none},
      {{{"HOSTPROBE_TLS_KEY_FILE", "k"}},
       "hostprobe: HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE go together: set both or neither"},
      {{{"HOSTPROBE_TLS_CLIENT_CA_FILE", "ca"}},
       "hostprobe: HOSTPROBE_TLS_CLIENT_CA_FILE needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE"},
      {{{"HOSTPROBE_METRICS_TLS", "1"}, {"HOSTPROBE_METRICS_LISTEN", "127.0.0.1:9100"}},
       "hostprobe: HOSTPROBE_METRICS_TLS=1 needs HOSTPROBE_TLS_CERT_FILE and HOSTPROBE_TLS_KEY_FILE"},
      {{{"HOSTPROBE_TLS_CERT_FILE", "c"}, {"HOSTPROBE_TLS_KEY_FILE", "k"}, {"HOSTPROBE_METRICS_TLS", "1"}},
       "hostprobe: HOSTPROBE_METRICS_TLS=1 needs HOSTPROBE_METRICS_LISTEN"},
      {{{"HOSTPROBE_METRICS_TLS", "on"}}, "hostprobe: HOSTPROBE_METRICS_TLS must be 1 or 0, not \"on\""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["BASIC_AUTH_PASSWORD"] = "pw";
    const auto settings = Load(env);
    if (c.error.empty()) {
      ASSERT_TRUE(settings.ok()) << settings.error().Text();
      const bool tls = env.contains("HOSTPROBE_TLS_CERT_FILE");
      ASSERT_EQ(settings->Tls.has_value(), tls);
      EXPECT_EQ(settings->MetricsTls, env.contains("HOSTPROBE_METRICS_TLS"));
      if (tls) {
        EXPECT_EQ(settings->Tls->cert_file, env["HOSTPROBE_TLS_CERT_FILE"]);
        EXPECT_EQ(settings->Tls->key_file, env["HOSTPROBE_TLS_KEY_FILE"]);
        EXPECT_EQ(settings->Tls->client_ca_file, env["HOSTPROBE_TLS_CLIENT_CA_FILE"]);
      }
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_EQ(settings.error().Text(), c.error);
    }
  }
}

TEST_F(SettingsTest, LogDirectory) {
  // Taken as given: the directory is made or found by the first entry, not at start.
  const struct {
    std::optional<std::string> value;
    const char* directory;
  } cases[] = {
      {std::nullopt, "logs"},
      {"", "logs"},
      {"/var/log/hostprobe", "/var/log/hostprobe"},
      {"state/logs", "state/logs"},
      {"/nonexistent/logs", "/nonexistent/logs"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_LOG_DIR"] = *c.value;
    const auto settings = Load(env);
    ASSERT_TRUE(settings.ok()) << c.value.value_or("(unset)");
    EXPECT_EQ(settings->LogDirectory, c.directory);
  }
}

TEST_F(SettingsTest, LogFreeSpaceFloor) {
  constexpr std::uint64_t kKiB = 1024;
  const struct {
    std::optional<std::string> value;
    std::uint64_t bytes;
    double percent;
  } cases[] = {
      {std::nullopt, kKiB * kKiB * kKiB, 5},
      {"", kKiB * kKiB * kKiB, 5},
      {"0", 0, 0},
      {"0%", 0, 0},
      {"0G", 0, 0},
      {"1G", kKiB * kKiB * kKiB, 0},
      {"500M", 500 * kKiB * kKiB, 0},
      {"64k", 64 * kKiB, 0},
      {"2T", 2 * kKiB * kKiB * kKiB * kKiB, 0},
      {"123456", 123456, 0},
      {"5%", 0, 5},
      {"0.5%", 0, 0.5},
      {"99.99%", 0, 99.99},
      {"12.3%", 0, 12.3},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"BASIC_AUTH_PASSWORD", "pw"}};
    if (c.value) env["HOSTPROBE_LOG_MIN_FREE"] = *c.value;
    const auto s = Load(env);
    ASSERT_TRUE(s.ok()) << c.value.value_or("(unset)") << ": " << s.error().Text();
    EXPECT_EQ(s->LogMinFreeBytes, c.bytes) << c.value.value_or("(unset)");
    EXPECT_DOUBLE_EQ(s->LogMinFreePercent, c.percent) << c.value.value_or("(unset)");
  }
  for (const std::string value : {"100%", "5.%", ".5%", "5.123%", "-1%", "5 %", "%", "1.5G", "1GB", "1P", "-1", " 1G",
                                  "G", "1125899906842625K", "2000000T", "ten"}) {
    const auto s = Load({{"BASIC_AUTH_PASSWORD", "pw"}, {"HOSTPROBE_LOG_MIN_FREE", value}});
    ASSERT_FALSE(s.ok()) << value;
    EXPECT_EQ(s.error().Text(),
              "hostprobe: HOSTPROBE_LOG_MIN_FREE must be a byte count such as 500M or 1G, a percentage such as 5%, "
              "or 0, not \"" +
                  value + "\"");
  }
}

TEST_F(SettingsTest, FleetSettingsDefaultToOneProcess) {
  const auto s = Load({{"BASIC_AUTH_PASSWORD", "pw"}});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->RateLimitRedis.has_value());
  EXPECT_FALSE(s->MetricsListen.has_value());
  EXPECT_EQ(s->DrainSeconds, 0u);
  EXPECT_TRUE(s->ClientAddresses.trusted.empty());
  EXPECT_FALSE(s->ClientAddresses.proxy_protocol);
}

TEST_F(SettingsTest, FleetSettings) {
  const auto s = Load({{"BASIC_AUTH_PASSWORD", "pw"},
                       {"HOSTPROBE_RATE_LIMIT_REDIS", "redis://10.0.0.9:6380/2"},
                       {"HOSTPROBE_METRICS_LISTEN", "127.0.0.1:9100"},
                       {"HOSTPROBE_DRAIN_SECONDS", "30"},
                       {"HOSTPROBE_TRUSTED_PROXIES", "10.0.0.0/8"},
                       {"HOSTPROBE_PROXY_PROTOCOL", "1"}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_TRUE(s->RateLimitRedis.has_value());
  EXPECT_EQ(s->RateLimitRedis->Display(), "10.0.0.9:6380/2");
  ASSERT_TRUE(s->MetricsListen.has_value());
  EXPECT_EQ(s->MetricsListen->address.to_string(), "127.0.0.1");
  EXPECT_EQ(s->MetricsListen->port, 9100);
  EXPECT_EQ(s->DrainSeconds, 30u);
  EXPECT_TRUE(s->ClientAddresses.trusted.Contains(boost::asio::ip::make_address("10.1.2.3")));
  EXPECT_TRUE(s->ClientAddresses.proxy_protocol);
}

TEST_F(SettingsTest, InvalidFleetSettingsGiveOneLine) {
  const struct {
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {{{"HOSTPROBE_METRICS_LISTEN", "9100"}},
       "hostprobe: HOSTPROBE_METRICS_LISTEN must be an IPv4 address and port such as 0.0.0.0:8080, not \"9100\""},
      {{{"HOSTPROBE_DRAIN_SECONDS", "3601"}},
       "hostprobe: HOSTPROBE_DRAIN_SECONDS must be a whole number from 0 to 3600, not \"3601\""},
      {{{"HOSTPROBE_DRAIN_SECONDS", "5s"}},
       "hostprobe: HOSTPROBE_DRAIN_SECONDS must be a whole number from 0 to 3600, not \"5s\""},
      {{{"HOSTPROBE_TRUSTED_PROXIES", "10.0.0.0/8,lb"}},
       "hostprobe: HOSTPROBE_TRUSTED_PROXIES: lb is not an IPv4 or IPv6 network"},
      {{{"HOSTPROBE_PROXY_PROTOCOL", "yes"}, {"HOSTPROBE_TRUSTED_PROXIES", "10.0.0.1"}},
       "hostprobe: HOSTPROBE_PROXY_PROTOCOL must be 1 or 0, not \"yes\""},
      {{{"HOSTPROBE_PROXY_PROTOCOL", "1"}}, "hostprobe: HOSTPROBE_PROXY_PROTOCOL=1 needs HOSTPROBE_TRUSTED_PROXIES"},
      {{{"HOSTPROBE_RATE_LIMIT_REDIS", "redis://:pw@host:1:2"}},
       "hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not "
       "\"redis://:xxxxx@host:1:2\""},
      // A password holding "@" is hidden whole, not up to its own "@".
      {{{"HOSTPROBE_RATE_LIMIT_REDIS", "redis://ops:p@ss:w/rd@host:1:2"}},
       "hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not "
       "\"redis://ops:xxxxx@host:1:2\""},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["BASIC_AUTH_PASSWORD"] = "pw";
    const auto s = Load(env);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

TEST_F(SettingsTest, MissingPasswordGivesOneLineNamingTheSetting) {
  const std::string empty = WriteFile("empty", "");
  const std::string only_lf = WriteFile("only-lf", "\n");
  const std::string only_crlf = WriteFile("only-crlf", "\r\n");
  const std::string missing = (dir_ / "missing").string();
  const std::string not_set =
      "hostprobe: BASIC_AUTH_PASSWORD is not set (set it, or BASIC_AUTH_PASSWORD_FILE to a file holding the "
      "password)";
  const struct {
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {{}, not_set},
      {{{"BASIC_AUTH_PASSWORD", ""}}, not_set},
      {{{"BASIC_AUTH_PASSWORD", ""}, {"BASIC_AUTH_PASSWORD_FILE", ""}}, not_set},
      {{{"BASIC_AUTH_USER", "ops"}}, not_set},
      {{{"BASIC_AUTH_PASSWORD_FILE", empty}}, "hostprobe: BASIC_AUTH_PASSWORD_FILE " + empty + " holds no password"},
      {{{"BASIC_AUTH_PASSWORD_FILE", only_lf}},
       "hostprobe: BASIC_AUTH_PASSWORD_FILE " + only_lf + " holds no password"},
      {{{"BASIC_AUTH_PASSWORD_FILE", only_crlf}},
       "hostprobe: BASIC_AUTH_PASSWORD_FILE " + only_crlf + " holds no password"},
      {{{"BASIC_AUTH_PASSWORD_FILE", missing}},
       "hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE " + missing + ": No such file or directory"},
      {{{"BASIC_AUTH_PASSWORD_FILE", dir_.path().string()}},
       "hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE " + dir_.path().string() + ": Is a directory"},
      {{{"BASIC_AUTH_PASSWORD_FILE", empty + "/x"}},
       "hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE " + empty + "/x: Not a directory"},
  };
  for (const auto& c : cases) {
    const auto s = Load(c.env);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace hostprobe::app
