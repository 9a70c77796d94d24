// The four stages chained in their serving order, with a handler that faults.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/basic_auth.h"
#include "middleware/chain_testutil.h"
#include "middleware/fault_guard.h"
#include "middleware/logging_middleware.h"
#include "middleware/rate_limit.h"
#include "ratelimit/memory_store.h"
#include "server/answer.h"

namespace hostprobe::middleware {
namespace {

using testing::MakeRequest;
using testing::RecordingNext;
using testing::RunChain;

TEST(Pipeline, HandlerFaultIsAnswered500WithItsTextAfterBothEntriesAndWithoutRateHeaders) {
  testing::LogCapture logs;
  std::atomic<std::uint32_t> clock{1'765'550'000};
  auto limiter = std::make_shared<ratelimit::MemoryStore>(clock);
  RecordingNext handler([](server::Context&) -> base::Status { throw std::runtime_error("T"); });
  const std::vector<server::Handler> chain = {FaultGuardMiddleware(), BasicAuthMiddleware("admin", "pw"),
                                              LoggingMiddleware(), RateLimitStage(limiter), handler.Handler()};
  auto out = RunChain(MakeRequest("GET", "/boom", {{"Authorization", "Basic YWRtaW46cHc="}}), chain);

  ASSERT_FALSE(out.fault);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  std::string wire;
  server::AppendAnswer(wire, server::ErrorAnswer(out.result->error(), out.context->ResponseHeaders()));
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "T");
  EXPECT_EQ(wire.find("X-RateLimit"), std::string::npos) << wire;
  EXPECT_EQ(handler.calls(), 1);

  const std::vector<std::string> lines = logs.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] -> ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(") [GET] /boom :: 200 / "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace hostprobe::middleware
