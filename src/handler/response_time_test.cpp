#include "handler/response_time.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "address/parser.h"
#include "logging/logging_testutil.h"
#include "support/run_to_end.h"

namespace hostprobe::handler {
namespace {

namespace asio = boost::asio;

struct Answered {
  int status;
  std::string content_type;
  std::string body;
};

// Only targets that fail before any name resolution or connection are used here; answers from live
// targets are covered end to end. The log directory is the test's own.
class ResponseTimeHandler : public ::testing::Test {
 protected:
  Answered Call(asio::awaitable<base::Status> (*handler)(server::Context&), std::string body) {
    server::Request request;
    request.method = "POST";
    request.body = std::move(body);
    server::Context c(std::move(request), {});
    const base::Status status = support::RunToEnd(handler(c));
    EXPECT_TRUE(status.ok());
    return {c.Status(), c.ContentType(), c.ResponseBody()};
  }

  logging::test_support::TempLogDir logs_;
};

TEST_F(ResponseTimeHandler, SingleAnswersItsOwnFailures) {
  const std::string parser_error = address::FromString("http://127.0.0.1:9/").error().Text();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"", 500, "Error parsing request"},
      {"{", 500, "Error parsing request"},
      {R"({"host":5})", 500, "Error parsing request"},
      {R"({"id":"x","config":{"follow_redirects":true}})", 400, "Host is required"},
      {"null", 400, "Host is required"},
      {R"({"host":"http://127.0.0.1:9/","id":"x"})", 500, parser_error},
  };
  for (const auto& c : cases) {
    const auto answered = Call(&ResponseTimeSingle, c.body);
    EXPECT_EQ(answered.status, c.status) << c.body;
    EXPECT_EQ(answered.body, c.text) << c.body;
    EXPECT_EQ(answered.content_type, "") << c.body;
  }
}

TEST_F(ResponseTimeHandler, BatchLeavesFailedItemsOut) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"[]", 400, "At least one host is required"},
      {"null", 400, "At least one host is required"},
      {R"({"host":"http://a.test/"})", 500, "Error parsing request"},
      {R"([{"host":""},{"host":"http://127.0.0.1/","id":"ip"}])", 200, "[]"},
  };
  for (const auto& c : cases) {
    const auto answered = Call(&ResponseTimeMulti, c.body);
    EXPECT_EQ(answered.status, c.status) << c.body;
    EXPECT_EQ(answered.body, c.text) << c.body;
    EXPECT_EQ(answered.content_type, c.status == 200 ? "application/json" : "") << c.body;
  }
}

}  // namespace
}  // namespace hostprobe::handler
