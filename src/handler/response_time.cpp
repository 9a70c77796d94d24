#include "handler/response_time.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "probe/response_time.h"
#include "handler/answer.h"
#include "handler/request_body.h"
#include "exec/batch_threads.h"
#include "wire/json.h"
#include "wire/records.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> ResponseTimeSingle(server::Context& c) {
  wire::HTTPFetchRequest request;
  if (!co_await ReadRequestBody(c, request)) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  if (request.Host.empty()) {
    Answer(c, 400, "Host is required");
    co_return base::Status::Ok();
  }
  std::string original_host = request.Host;
  auto result = co_await probe::FetchHTTPResponseFromSingleRequest(std::move(request), 0, {});
  if (!result.ok()) {
    // The probe has logged the failure with its code already.
    Answer(c, 500, result.error().Text());
    co_return base::Status::Ok();
  }
  result->OriginalHost = std::move(original_host);
  AnswerJson(c, wire::WriteJson(*result));
  co_return base::Status::Ok();
}

namespace {

// The batch itself, on the batch threads: the JSON answer.
boost::asio::awaitable<std::string> ResponseTimeBatch(std::vector<wire::HTTPFetchRequest> requests) {
  const std::size_t items = requests.size();
  const auto results = co_await probe::FetchHTTPResponseFromManyRequests(std::move(requests));
  std::string answer = co_await WriteAnswer(results);
  ReleaseMemoryAfterBatch(items);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<base::Status> ResponseTimeMulti(server::Context& c) {
  std::vector<wire::HTTPFetchRequest> requests;
  if (!co_await ReadRequestBody(c, requests)) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  if (requests.empty()) {
    Answer(c, 400, "At least one host is required");
    co_return base::Status::Ok();
  }
  AnswerJson(c, co_await exec::OnBatchThreads(ResponseTimeBatch(std::move(requests))));
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler
