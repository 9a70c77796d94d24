#include "handler/ping.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "address/parser.h"
#include "probe/ping.h"
#include "probe/target.h"
#include "handler/answer.h"
#include "handler/request_body.h"
#include "exec/batch_threads.h"
#include "wire/json.h"
#include "wire/records.h"

namespace hostprobe::handler {

// Every failure is answered here with its own status and text, so the handler reports success to
// the chain in all cases.
boost::asio::awaitable<base::Status> PingSingle(server::Context& c) {
  wire::PingRequest request;
  if (!co_await ReadRequestBody(c, request)) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  // Only an absent or zero-length host is missing; blanks are the parser's to reject.
  if (request.Host.empty()) {
    Answer(c, 400, "Host is required");
    co_return base::Status::Ok();
  }

  auto url = co_await address::FromStringAsync(request.Host);
  if (!url.ok()) {
    Answer(c, 500, url.error().Text());
    co_return base::Status::Ok();
  }
  auto response = co_await probe::PingSingle(url.value());
  if (!response.ok()) {
    Answer(c, 500, response.error().Text());
    co_return base::Status::Ok();
  }
  AnswerJson(c, wire::WriteJson(response.value()));
  co_return base::Status::Ok();
}

namespace {

// The batch itself, on the batch threads: the JSON answer, or the first parse failure.
boost::asio::awaitable<base::Result<std::string>> PingBatch(std::vector<std::string> hosts) {
  // In list order, so that the resolved-address log holds rows exactly for the items before the
  // first failure, and nothing is probed unless every item parsed. Of each record only what the
  // probe dials is kept.
  const std::size_t items = hosts.size();
  std::vector<probe::DialTarget> targets;
  targets.reserve(items);
  auto parsed = co_await address::ForEachFromStringAsync(
      std::move(hosts), [&targets](address::URL&& url) { targets.push_back(probe::ToDialTarget(url)); });
  if (!parsed.ok()) co_return std::move(parsed).error();
  const std::vector<wire::PingResponse> responses = co_await probe::PingMany(std::move(targets));
  std::string answer = co_await WriteAnswer(responses);
  ReleaseMemoryAfterBatch(items);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<base::Status> PingMulti(server::Context& c) {
  std::vector<wire::PingRequest> requests;
  if (!co_await ReadRequestBody(c, requests)) {
    Answer(c, 500, "Error parsing request");
    co_return base::Status::Ok();
  }
  if (requests.empty()) {
    Answer(c, 400, "At least one host is required");
    co_return base::Status::Ok();
  }
  // The request's own list goes as soon as its texts are taken.
  std::vector<std::string> hosts;
  hosts.reserve(requests.size());
  for (wire::PingRequest& request : requests) hosts.push_back(std::move(request.Host));
  std::vector<wire::PingRequest>().swap(requests);
  auto answer = co_await exec::OnBatchThreads(PingBatch(std::move(hosts)));
  if (!answer.ok()) {
    Answer(c, 500, answer.error().Text());
    co_return base::Status::Ok();
  }
  AnswerJson(c, std::move(answer).value());
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler
