#include "middleware/basic_auth.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "middleware/chain_testutil.h"

namespace hostprobe::middleware {
namespace {

using testing::MakeRequest;
using testing::RecordingNext;
using testing::RunChain;

struct AuthCase {
  const char* name;
  std::optional<std::string> authorization;  // nullopt: no header at all
  std::string password = "secret1";           // configured; the user is always "admin"
  bool admitted = false;
};

class BasicAuthHeaders : public ::testing::TestWithParam<AuthCase> {};

TEST_P(BasicAuthHeaders, AdmitsOnlyTheConfiguredUser) {
  const AuthCase& ac = GetParam();
  std::vector<http::Field> headers = {{"Host", "127.0.0.1:8080"}};
  if (ac.authorization) headers.push_back({"Authorization", *ac.authorization});
  RecordingNext next;
  const std::vector<server::Handler> chain = {BasicAuthMiddleware("admin", ac.password), next.Handler()};
  auto out = RunChain(MakeRequest("GET", "/robots.txt", headers), chain);

  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->ok()) << "a refusal is an answer, not an error";
  if (ac.admitted) {
    EXPECT_EQ(next.calls(), 1);
    EXPECT_EQ(out.context->Status(), 200);
    EXPECT_EQ(out.context->Local("username"), "admin");
    EXPECT_EQ(out.context->ResponseHeader("WWW-Authenticate"), "");
  } else {
    EXPECT_EQ(next.calls(), 0);
    EXPECT_EQ(out.context->Status(), 401);
    EXPECT_EQ(out.context->ResponseBody(), "Unauthorized");
    EXPECT_EQ(out.context->ResponseHeader("WWW-Authenticate"), "basic realm=Restricted");
    EXPECT_EQ(out.context->Local("username"), "");
  }
}

// "YWRtaW46c2VjcmV0MQ==" is admin:secret1.
INSTANTIATE_TEST_SUITE_P(
    Table, BasicAuthHeaders,
    ::testing::Values(
        AuthCase{"Correct", "Basic YWRtaW46c2VjcmV0MQ==", "secret1", true},
        AuthCase{"SchemeInCapitals", "BASIC YWRtaW46c2VjcmV0MQ==", "secret1", true},
        AuthCase{"SchemeInMixedCase", "bAsIc YWRtaW46c2VjcmV0MQ==", "secret1", true},
        AuthCase{"Missing", std::nullopt},
        AuthCase{"Empty", ""},
        AuthCase{"SchemeAlone", "Basic "},
        AuthCase{"SchemeWithoutBlank", "BasicYWRtaW46c2VjcmV0MQ=="},
        AuthCase{"TwoBlanks", "Basic  YWRtaW46c2VjcmV0MQ=="},
        AuthCase{"TrailingBlank", "Basic YWRtaW46c2VjcmV0MQ== "},
        AuthCase{"OtherScheme", "Bearer YWRtaW46c2VjcmV0MQ=="},
        AuthCase{"BadBase64", "Basic !!!!"},
        AuthCase{"MissingPadding", "Basic YWRtaW46c2VjcmV0MQ"},
        AuthCase{"UnusedTrailingBitsSet", "Basic YWRtaW46c2VjcmV0MR==", "secret1", true},
        AuthCase{"NoColon", "Basic YWRtaW5zZWNyZXQx"},                         // adminsecret1
        AuthCase{"EmptyPassword", "Basic YWRtaW46"},                           // admin:
        AuthCase{"UserInOtherCase", "Basic QWRtaW46c2VjcmV0MQ=="},             // Admin:secret1
        AuthCase{"WrongPasswordSameLength", "Basic YWRtaW46c2VjcmV0Mg=="},     // admin:secret2
        AuthCase{"PasswordWithExtraByte", "Basic YWRtaW46c2VjcmV0MTI="},       // admin:secret12
        AuthCase{"PasswordWithColon", "Basic YWRtaW46cGE6c3M=", "pa:ss", true},  // admin:pa:ss
        AuthCase{"PasswordCutAtColon", "Basic YWRtaW46cGE=", "pa:ss"}),          // admin:pa
    [](const auto& info) { return std::string(info.param.name); });

TEST(BasicAuth, AdmittedRequestReturnsWhatTheRestReturned) {
  RecordingNext next([](server::Context&) -> base::Status { return base::Error("Method Not Allowed", 405); });
  const std::vector<server::Handler> chain = {BasicAuthMiddleware("admin", "secret1"), next.Handler()};
  auto out = RunChain(MakeRequest("POST", "/robots.txt", {{"Authorization", "Basic YWRtaW46c2VjcmV0MQ=="}}), chain);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), "Method Not Allowed");
  EXPECT_EQ(out.result->error().HttpStatus(), 405);
}

struct DecodeCase {
  std::string_view input;
  std::optional<std::string> output;
};

TEST(DecodeStrictBase64, OnlyPaddedStandardAlphabet) {
  const DecodeCase cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff")},
      {"AAA=", std::string(2, '\0')},
      {"YQ", std::nullopt},        // padding left out
      {"YQ=", std::nullopt},       // padding cut short
      {"YR==", std::string("a")},   // unused bits set are dropped
      {"YWJ=", std::string("ab")},  // unused bits set are dropped
      {"Y===", std::nullopt},      // too much padding
      {"=YQ=", std::nullopt},      // padding in front
      {"YQ==YQ==", std::nullopt},  // padding in the middle
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {" YQ=", std::nullopt},      // blank
      {"YQ\n=", std::nullopt},     // line feed
      {std::string_view("YW\0j", 4), std::nullopt},
  };
  for (const auto& dc : cases) {
    EXPECT_EQ(DecodeStrictBase64(dc.input), dc.output) << '"' << dc.input << '"';
  }
}

}  // namespace
}  // namespace hostprobe::middleware
