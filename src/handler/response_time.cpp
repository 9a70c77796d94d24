#include "handler/response_time.h"

#include <string>
#include <utility>
#include <vector>

#include "fetcher/fetcher.h"
#include "handler/answer.h"
#include "types/body.h"
#include "types/json.h"
#include "types/records.h"

namespace hostprobe::handler {

boost::asio::awaitable<base::Status> fetchHTTPHostResponseTime(server::Context& c) {
  types::HTTPFetchRequest request;
  const std::string body = types::DecodeBody(c.Header("Content-Encoding"), c.Body());
  if (!types::ReadJson(body, request).ok()) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  if (request.Host.empty()) {
    Answer(c, 400, "Host is required");
    co_return base::Status::Ok();
  }
  std::string original_host = request.Host;
  auto result = co_await fetcher::FetchHTTPResponseFromSingleRequest(std::move(request), 0, {});
  if (!result.ok()) {
    // The probe has logged the failure with its code already.
    Answer(c, 500, result.error().Text());
    co_return base::Status::Ok();
  }
  result->OriginalHost = std::move(original_host);
  AnswerJson(c, types::WriteJson(*result));
  co_return base::Status::Ok();
}

boost::asio::awaitable<base::Status> fetchManyHTTPHostResponseTime(server::Context& c) {
  std::vector<types::HTTPFetchRequest> requests;
  const std::string body = types::DecodeBody(c.Header("Content-Encoding"), c.Body());
  if (!types::ReadJson(body, requests).ok()) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  if (requests.empty()) {
    Answer(c, 400, "At least one host is required");
    co_return base::Status::Ok();
  }
  const auto results = co_await fetcher::FetchHTTPResponseFromManyRequests(std::move(requests));
  AnswerJson(c, types::WriteJson(results));
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler
