#include "app/tls_upkeep.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/logging_testutil.h"

namespace hostprobe::app {
namespace {

using logging::test_support::ReadFile;
using logging::test_support::TempLogDir;

class TlsUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                Key() + " -out " + Cert() + " -days 5 -subj /CN=soon 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto loaded = server::TlsCredentials::Load({Cert(), Key(), ""});
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    tls_ = std::move(loaded).value();
  }
  std::string Cert() const { return (logs_.root() / "cert.pem").string(); }
  std::string Key() const { return (logs_.root() / "key.pem").string(); }
  std::string Log() const { return ReadFile(logs_ / logging::DayLogFileName()); }

  TempLogDir logs_;
  std::shared_ptr<server::TlsCredentials> tls_;
};

TEST_F(TlsUpkeepTest, WarnsOnlyWithinFourteenDaysOfTheEnd) {
  const auto end = tls_->NotAfter();
  // The daily check, on days far from the end, then close to it, then past it.
  const struct {
    std::chrono::hours before_end;
    const char* days;  // nullptr: no warning
  } cases[] = {
      {std::chrono::hours(20 * 24), nullptr},
      {std::chrono::hours(14 * 24 + 1), nullptr},
      {std::chrono::hours(14 * 24), "14"},
      {std::chrono::hours(3 * 24 + 5), "3"},
      {std::chrono::hours(-2), "0"},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(WarnIfExpiring(*tls_, Cert(), end - c.before_end), c.days != nullptr);
    if (c.days == nullptr) continue;
    ++warnings;
    EXPECT_NE(Log().find("][WARNING] TLS certificate " + Cert() + " expires in " + c.days + " days, at "),
              std::string::npos)
        << Log();
  }
  // One entry per warning, and nothing else.
  std::size_t lines = 0;
  for (const char ch : Log()) lines += ch == '\n';
  EXPECT_EQ(lines, warnings);
}

TEST_F(TlsUpkeepTest, AFailedReloadKeepsThePairAndLogsOneError) {
  const auto in_use = tls_->Current();
  std::ofstream(Key(), std::ios::trunc) << "garbage\n";
  EXPECT_FALSE(ReloadTls(*tls_, Cert()));
  EXPECT_EQ(tls_->Current(), in_use);
  const std::string log = Log();
  EXPECT_NE(log.find("][ERROR] Error occurred (code: TLSRLD01): tls: key file " + Key() +
                     ": no unencrypted PEM private key in it\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("garbage"), std::string::npos);
  EXPECT_EQ(log.find("[INFO]"), std::string::npos);
}

}  // namespace
}  // namespace hostprobe::app
