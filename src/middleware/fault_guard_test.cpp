#include "middleware/fault_guard.h"

#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/chain_testutil.h"

namespace hostprobe::middleware {
namespace {

using testing::MakeRequest;
using testing::RecordingNext;
using testing::RunChain;

struct Opaque {};

struct FaultCase {
  const char* name;
  std::function<void()> raise;
  std::string text;
  int http_status;
};

class FaultGuardFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultGuardFaults, BecomesErrorValueWithTheFaultsText) {
  const FaultCase& fc = GetParam();
  RecordingNext next([&fc](server::Context&) -> base::Status {
    fc.raise();
    return base::Status::Ok();
  });
  const std::vector<server::Handler> chain = {FaultGuardMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest(), chain);
  ASSERT_FALSE(out.fault) << "the fault escaped the guard";
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), fc.text);
  EXPECT_EQ(out.result->error().HttpStatus(), fc.http_status);
  // The guard answers nothing itself: the server makes the error answer from the returned value.
  EXPECT_EQ(out.context->Status(), 200);
  EXPECT_EQ(out.context->ResponseBody(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, FaultGuardFaults,
    ::testing::Values(
        FaultCase{"ErrorKeepsStatus", [] { throw base::Error("I'm a teapot", 418); }, "I'm a teapot", 418},
        FaultCase{"ErrorWithoutStatus", [] { throw base::Error("plain"); }, "plain", 0},
        FaultCase{"RuntimeError", [] { throw std::runtime_error("runtime error: index out of range"); },
                  "runtime error: index out of range", 0},
        FaultCase{"String", [] { throw std::string("boom"); }, "boom", 0},
        FaultCase{"CString", [] { throw "kaput"; }, "kaput", 0},
        FaultCase{"Int", [] { throw 42; }, "42", 0},
        FaultCase{"NegativeLong", [] { throw -7L; }, "-7", 0},
        FaultCase{"UnsignedLongLong", [] { throw 18446744073709551615ULL; }, "18446744073709551615", 0},
        FaultCase{"Bool", [] { throw true; }, "true", 0},
        FaultCase{"Double", [] { throw 3.5; }, "3.5", 0},
        FaultCase{"LargeDouble", [] { throw 1e6; }, "1e+06", 0},
        FaultCase{"SmallDouble", [] { throw 0.00001; }, "1e-05", 0},
        FaultCase{"Opaque", [] { throw Opaque{}; }, "unknown fault", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// std::out_of_range's text is the library's own; only require that it is passed through.
TEST(FaultGuard, StdExceptionTextIsWhat) {
  std::string expected;
  try {
    (void)std::string("ab").at(5);
  } catch (const std::exception& e) {
    expected = e.what();
  }
  RecordingNext next([](server::Context&) -> base::Status {
    (void)std::string("ab").at(5);
    return base::Status::Ok();
  });
  const std::vector<server::Handler> chain = {FaultGuardMiddleware(), next.Handler()};
  auto out = RunChain(MakeRequest(), chain);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(out.result->error().Text(), expected);
}

TEST(FaultGuard, FaultAfterSuspensionIsCaught) {
  const std::vector<server::Handler> chain = {
      FaultGuardMiddleware(), [](server::Context&) -> boost::asio::awaitable<base::Status> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        throw std::runtime_error("late");
      }};
  auto out = RunChain(MakeRequest(), chain);
  ASSERT_FALSE(out.fault);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_FALSE(out.result->ok());
  EXPECT_EQ(out.result->error().Text(), "late");
}

TEST(FaultGuard, PassesResultsThroughUnchanged) {
  RecordingNext ok_next([](server::Context& c) -> base::Status {
    c.SetStatus(201);
    c.SetBody("made");
    return base::Status::Ok();
  });
  const std::vector<server::Handler> ok_chain = {FaultGuardMiddleware(), ok_next.Handler()};
  auto ok = RunChain(MakeRequest(), ok_chain);
  ASSERT_TRUE(ok.result.has_value());
  EXPECT_TRUE(ok.result->ok());
  EXPECT_EQ(ok.context->Status(), 201);
  EXPECT_EQ(ok.context->ResponseBody(), "made");

  RecordingNext err_next([](server::Context&) -> base::Status { return base::Error("Cannot GET /nothing", 404); });
  const std::vector<server::Handler> err_chain = {FaultGuardMiddleware(), err_next.Handler()};
  auto err = RunChain(MakeRequest(), err_chain);
  ASSERT_TRUE(err.result.has_value());
  ASSERT_FALSE(err.result->ok());
  EXPECT_EQ(err.result->error().Text(), "Cannot GET /nothing");
  EXPECT_EQ(err.result->error().HttpStatus(), 404);
}

TEST(FaultGuard, SameChainServesNormallyAfterAFault) {
  bool fault = true;
  RecordingNext next([&fault](server::Context& c) -> base::Status {
    if (fault) throw std::runtime_error("first");
    c.SetBody("second");
    return base::Status::Ok();
  });
  const std::vector<server::Handler> chain = {FaultGuardMiddleware(), next.Handler()};
  auto first = RunChain(MakeRequest(), chain);
  ASSERT_TRUE(first.result.has_value());
  EXPECT_FALSE(first.result->ok());
  fault = false;
  auto second = RunChain(MakeRequest(), chain);
  ASSERT_TRUE(second.result.has_value());
  EXPECT_TRUE(second.result->ok());
  EXPECT_EQ(second.context->ResponseBody(), "second");
  EXPECT_EQ(next.calls(), 2);
}

}  // namespace
}  // namespace hostprobe::middleware
