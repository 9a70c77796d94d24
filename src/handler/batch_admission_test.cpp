#include "handler/batch_admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handler/ping.h"
#include "handler/response_time.h"
#include "logging/logging_testutil.h"
#include "support/run_to_end.h"
#include "wire/body.h"

namespace hostprobe::handler {
namespace {

TEST(BatchAdmission, ItemsAreAdmittedWithinTheBudgetAndGivenBackWithTheShare) {
  BatchAdmission admission(1000, kBatchBodyBytesInFlight);
  auto first = admission.AdmitItems(600);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(admission.AdmitItems(401).has_value()) << "past the budget while 600 run";
  auto second = admission.AdmitItems(400);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(admission.ItemsInFlight(), 1000u);
  first.reset();
  EXPECT_EQ(admission.ItemsInFlight(), 400u);
  EXPECT_FALSE(admission.AdmitItems(5000).has_value()) << "an oversize batch waits for a quiet moment";
  second.reset();
  auto oversize = admission.AdmitItems(5000);
  ASSERT_TRUE(oversize.has_value()) << "an oversize batch runs alone";
  EXPECT_FALSE(admission.AdmitItems(1).has_value()) << "nothing beside an oversize batch";
  oversize.reset();
  EXPECT_EQ(admission.ItemsInFlight(), 0u);
}

TEST(BatchAdmission, CompressedBodiesCountAsTheLargestDecodeIdentityOnesAsThemselves) {
  BatchAdmission admission(1000, 4 * wire::kMaxDecodedBodyBytes);
  std::vector<exec::BudgetShare> decoding;
  for (int i = 0; i < 4; ++i) {
    auto share = admission.StartDecoding("gzip", 1000);
    ASSERT_TRUE(share.has_value()) << i;
    EXPECT_EQ(share->size(), wire::kMaxDecodedBodyBytes);
    decoding.push_back(std::move(*share));
  }
  EXPECT_FALSE(admission.StartDecoding("br", 10).has_value());
  EXPECT_FALSE(admission.StartDecoding("", 10).has_value());
  decoding.pop_back();
  auto identity = admission.StartDecoding("", 1024 * 1024);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->size(), 1024u * 1024u);
  EXPECT_FALSE(admission.StartDecoding("gzip", 10).has_value()) << "no room for a full decode beside it";
}

struct Answered {
  int status;
  std::string retry_after;
  std::string body;
};

Answered Call(boost::asio::awaitable<base::Status> (*handler)(server::Context&), std::string body) {
  server::Request request;
  request.method = "POST";
  request.body = std::move(body);
  server::Context c(std::move(request), {});
  EXPECT_TRUE(support::RunToEnd(handler(c)).ok());
  return {c.Status(), std::string(c.ResponseHeader("Retry-After")), c.ResponseBody()};
}

// The shared admission as the endpoints see it: batches past it are refused before any item
// starts, single targets never are, and an answered batch gives its room back.
TEST(BatchAdmission, EndpointsRefuseBatchesOnlyWhileTheSharedBudgetIsFull) {
  logging::test_support::TempLogDir logs;
  BatchAdmission& shared = BatchAdmission::Shared();
  shared.SetItemsInFlight(kLeastBatchItemsInFlight);
  auto holder = shared.AdmitItems(kLeastBatchItemsInFlight);
  ASSERT_TRUE(holder.has_value());
  // Addresses the parser refuses: nothing is looked up or dialled when an item does start.
  const std::string batch = R"([{"host":"http://127.0.0.1/","id":"a"}])";
  for (auto* handler : {&PingMulti, &ResponseTimeMulti}) {
    const Answered refused = Call(handler, batch);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.retry_after, "1");
    EXPECT_EQ(refused.body, "Too many batches in progress, retry later");
  }
  const Answered single = Call(&ResponseTimeSingle, R"({"host":"http://127.0.0.1/"})");
  EXPECT_EQ(single.status, 500) << "a single target is not held to the batch budget";
  EXPECT_EQ(single.retry_after, "");

  holder.reset();
  const Answered admitted = Call(&ResponseTimeMulti, batch);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.body, "[]");
  EXPECT_EQ(shared.ItemsInFlight(), 0u) << "the answered batch gave its items back";
  shared.SetItemsInFlight(kDefaultBatchItemsInFlight);
}

}  // namespace
}  // namespace hostprobe::handler
