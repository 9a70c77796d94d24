#include "server/tls.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hostprobe::server {
namespace {

// Pairs made with the openssl command, as an operator makes them.
class TlsCredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("hostprobe-tls");
    MakePair("a", 90);
    MakePair("b", 5);
    std::ofstream(Path("garbage.pem")) << "not a certificate\n";
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  static void MakePair(const std::string& name, int days) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                Path(name + ".key") + " -out " + Path(name + ".pem") + " -days " +
                                std::to_string(days) + " -subj /CN=" + name + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static std::chrono::hours DaysLeft(const TlsCredentials& tls) {
    return std::chrono::duration_cast<std::chrono::hours>(tls.NotAfter() - std::chrono::system_clock::now());
  }

  static support::TempDir* dir_;
};

support::TempDir* TlsCredentialsTest::dir_ = nullptr;

TEST_F(TlsCredentialsTest, LoadRefusesWhatCannotServe) {
  const std::string missing = Path("missing.pem");
  const struct {
    TlsFiles files;
    std::string error;
  } cases[] = {
      {{missing, Path("a.key"), ""}, "tls: certificate file " + missing + ": No such file or directory"},
      {{Path("garbage.pem"), Path("a.key"), ""}, "tls: certificate file " + Path("garbage.pem") + ": no PEM certificate in it"},
      {{Path("a.pem"), missing, ""}, "tls: key file " + missing + ": No such file or directory"},
      {{Path("a.pem"), Path("a.pem"), ""}, "tls: key file " + Path("a.pem") + ": no unencrypted PEM private key in it"},
      {{Path("a.pem"), Path("b.key"), ""},
       "tls: key file " + Path("b.key") + " does not match certificate file " + Path("a.pem")},
      {{Path("a.pem"), Path("a.key"), Path("garbage.pem")},
       "tls: client CA file " + Path("garbage.pem") + ": no PEM certificate in it"},
      {{Path("a.pem"), Path("a.key"), missing}, "tls: client CA file " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto loaded = TlsCredentials::Load(c.files);
    ASSERT_FALSE(loaded.ok()) << c.error;
    EXPECT_EQ(loaded.error().Text(), c.error);
  }
  const auto loaded = TlsCredentials::Load({Path("a.pem"), Path("a.key"), Path("b.pem")});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_GT(DaysLeft(**loaded), std::chrono::hours(89 * 24));
}

TEST_F(TlsCredentialsTest, ReloadKeepsThePairInUseWhenTheNewOneFails) {
  support::TempDir live("hostprobe-tls-live");
  const std::string cert = (live / "cert.pem").string();
  const std::string key = (live / "key.pem").string();
  const auto copy = [](const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::trunc) << std::ifstream(from).rdbuf();
  };
  copy(Path("a.pem"), cert);
  copy(Path("a.key"), key);
  auto loaded = TlsCredentials::Load({cert, key, ""});
  ASSERT_TRUE(loaded.ok());
  TlsCredentials& tls = **loaded;
  const auto first = tls.Current();

  copy(Path("b.pem"), cert);  // the key does not follow yet
  const base::Status mismatched = tls.Reload();
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().Text(), "tls: key file " + key + " does not match certificate file " + cert);
  EXPECT_EQ(tls.Current(), first);

  copy(Path("b.key"), key);
  ASSERT_TRUE(tls.Reload().ok());
  EXPECT_NE(tls.Current(), first);
  EXPECT_LT(DaysLeft(tls), std::chrono::hours(5 * 24));
}

}  // namespace
}  // namespace hostprobe::server
