#include "middleware/logging_middleware.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/chain_testutil.h"
#include "middleware/fault_guard.h"

namespace hostprobe::middleware {
namespace {

using testing::MakeRequest;
using testing::RecordingNext;
using testing::RunChain;

// Each test has a log directory of its own, which the severity log writes into.
class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  std::vector<std::string> LogLines() const { return logs_.LogLines(); }

  testing::LogCapture logs_;
};

const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\] )";
// A duration as the log writes it: 850ns, 12.5µs, 2.345678ms, 1.5s.
const std::string kDuration = R"((0s|\d+ns|\d+(\.\d+)?(µs|ms|s)))";

// Checks the two entries of one request and returns the identifier they share.
std::string ExpectPair(const std::vector<std::string>& lines, const std::string& method, const std::string& path,
                       int status) {
  EXPECT_EQ(lines.size(), 2u);
  if (lines.size() != 2) return "";
  const std::regex open("^" + kStamp + R"(-> \((\d{19})\) \[)" + method + R"(\] )" + path + "$");
  const std::regex close("^" + kStamp + R"(<- \((\d{19})\) \[)" + method + R"(\] )" + path + " :: " +
                         std::to_string(status) + " / " + kDuration + "$");
  std::smatch m1, m2;
  EXPECT_TRUE(std::regex_match(lines[0], m1, open)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], m2, close)) << lines[1];
  if (m1.empty() || m2.empty()) return "";
  EXPECT_EQ(m1[1].str(), m2[1].str()) << "both entries carry the same identifier";
  return m1[1].str();
}

TEST_F(LoggingMiddlewareTest, TwoEntriesWithDefaultStatus) {
  RecordingNext next;
  const std::vector<server::Handler> chain = {LoggingMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("POST", "/ping/single"), chain);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->ok());
  EXPECT_EQ(next.calls(), 1);
  EXPECT_FALSE(ExpectPair(LogLines(), "POST", "/ping/single", 200).empty());
}

TEST_F(LoggingMiddlewareTest, ClosingEntryShowsStatusSetByHandler) {
  RecordingNext next([](server::Context& c) -> base::Status {
    c.SetStatus(400);
    c.SetBody("Host is required");
    return base::Status::Ok();
  });
  const std::vector<server::Handler> chain = {LoggingMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("POST", "/ping/single"), chain);
  ASSERT_TRUE(out.result.has_value());
  ExpectPair(LogLines(), "POST", "/ping/single", 400);
}

// The error answer is made only after the chain returns, so the entry shows the status standing
// before it, and the error goes out unchanged.
TEST_F(LoggingMiddlewareTest, ReturnedErrorPassesThroughAndLogsStandingStatus) {
  RecordingNext next([](server::Context&) -> base::Status { return base::Error("Cannot GET /a%20b&<", 404); });
  const std::vector<server::Handler> chain = {LoggingMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("GET", "/a%20b&<"), chain);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), "Cannot GET /a%20b&<");
  EXPECT_EQ(out.result->error().HttpStatus(), 404);
  ExpectPair(LogLines(), "GET", "/a%20b&<", 200);
}

TEST_F(LoggingMiddlewareTest, FaultIsLoggedWithStatusAtThatMomentAndRethrown) {
  RecordingNext next([](server::Context& c) -> base::Status {
    c.SetStatus(503);
    throw std::runtime_error("handler fault");
  });
  const std::vector<server::Handler> chain = {LoggingMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("POST", "/ping/multi"), chain);
  ASSERT_TRUE(out.fault) << "the logging stage must not swallow a fault";
  EXPECT_THROW(std::rethrow_exception(out.fault), std::runtime_error);
  ExpectPair(LogLines(), "POST", "/ping/multi", 503);
}

TEST_F(LoggingMiddlewareTest, BehindFaultGuardTheFaultBecomesAnErrorAfterBothEntries) {
  RecordingNext next([](server::Context&) -> base::Status { throw std::string("T"); });
  const std::vector<server::Handler> chain = {FaultGuardMiddleware(), LoggingMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest("GET", "/llms.txt"), chain);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), "T");
  EXPECT_EQ(out.result->error().HttpStatus(), 0);
  ExpectPair(LogLines(), "GET", "/llms.txt", 200);
}

TEST(GenerateRandomID, IsWallClockNanosecondsInDecimal) {
  using namespace std::chrono;
  const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::string id = NewRequestId();
  const auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(std::regex_match(id, std::regex(R"([1-9]\d{18})"))) << id;
  const long long value = std::stoll(id);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
}  // namespace hostprobe::middleware
