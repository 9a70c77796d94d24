#include "handler/response_time.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "exec/batch_threads.h"
#include "handler/request_body.h"
#include "handler/serve_probe.h"
#include "probe/response_time.h"
#include "wire/json.h"
#include "wire/records.h"

namespace hostprobe::handler {
namespace {

boost::asio::awaitable<base::Result<std::string>> FetchOne(wire::HTTPFetchRequest request, bool detail) {
  std::string original_host = request.Host;
  auto result = co_await probe::FetchHTTPResponseFromSingleRequest(std::move(request), 0, {}, detail);
  // The probe has logged a failure with its code already.
  if (!result.ok()) co_return std::move(result).error();
  result->OriginalHost = std::move(original_host);
  co_return wire::WriteJson(*result);
}

// The batch itself, on the batch threads: the JSON answer.
boost::asio::awaitable<std::string> ResponseTimeBatch(std::vector<wire::HTTPFetchRequest> requests, bool detail) {
  const std::size_t items = requests.size();
  const auto results = co_await probe::FetchHTTPResponseFromManyRequests(std::move(requests), detail);
  std::string answer = co_await WriteAnswer(results);
  ReleaseMemoryAfterBatch(items);
  co_return answer;
}

// A batch never fails as a whole: a failed item only adds nothing to the answer.
boost::asio::awaitable<base::Result<std::string>> FetchList(std::vector<wire::HTTPFetchRequest> requests, bool detail) {
  co_return co_await exec::OnBatchThreads(ResponseTimeBatch(std::move(requests), detail));
}

}  // namespace

boost::asio::awaitable<base::Status> ResponseTimeSingle(server::Context& c) {
  return ServeProbe<wire::HTTPFetchRequest>(c, &FetchOne);
}

boost::asio::awaitable<base::Status> ResponseTimeMulti(server::Context& c) {
  return ServeProbe<std::vector<wire::HTTPFetchRequest>>(c, &FetchList);
}

}  // namespace hostprobe::handler
