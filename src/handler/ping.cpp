#include "handler/ping.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "address/parser.h"
#include "exec/batch_threads.h"
#include "handler/request_body.h"
#include "handler/serve_probe.h"
#include "probe/ping.h"
#include "probe/target.h"
#include "wire/json.h"
#include "wire/records.h"

namespace hostprobe::handler {
namespace {

boost::asio::awaitable<base::Result<std::string>> PingOne(wire::PingRequest request, bool detail) {
  auto url = co_await address::FromStringAsync(request.Host);
  if (!url.ok()) co_return std::move(url).error();
  auto response = co_await probe::PingSingle(url.value(), detail);
  if (!response.ok()) co_return std::move(response).error();
  co_return wire::WriteJson(response.value());
}

// The batch itself, on the batch threads: the JSON answer, or the first parse failure.
boost::asio::awaitable<base::Result<std::string>> PingBatch(std::vector<std::string> hosts, bool detail) {
  // In list order, so that the resolved-address log holds rows exactly for the items before the
  // first failure, and nothing is probed unless every item parsed. Of each record only what the
  // probe dials is kept.
  // A caller that asked for detail hears of every item: a target the parser rejects is answered,
  // ahead of the probes' verdicts, and the list goes on.
  const std::size_t items = hosts.size();
  std::vector<probe::DialTarget> targets;
  targets.reserve(items);
  std::vector<wire::PingResponse> unparsed;
  address::FailureSink keep_going;
  if (detail) {
    keep_going = [&unparsed](std::size_t, std::string&& host, base::Error&& failure) {
      unparsed.push_back(probe::UnparsedItem(std::move(host), failure));
    };
  }
  auto parsed = co_await address::ForEachFromStringAsync(
      std::move(hosts), [&targets](address::URL&& url) { targets.push_back(probe::ToDialTarget(url)); },
      std::move(keep_going));
  if (!parsed.ok()) co_return std::move(parsed).error();
  std::vector<wire::PingResponse> responses = std::move(unparsed);
  std::vector<wire::PingResponse> probed = co_await probe::PingMany(std::move(targets), detail);
  if (responses.empty()) {
    responses = std::move(probed);
  } else {
    responses.insert(responses.end(), std::make_move_iterator(probed.begin()), std::make_move_iterator(probed.end()));
  }
  std::string answer = co_await WriteAnswer(responses);
  ReleaseMemoryAfterBatch(items);
  co_return answer;
}

boost::asio::awaitable<base::Result<std::string>> PingList(std::vector<wire::PingRequest> requests, bool detail) {
  // The request's own list goes as soon as its texts are taken.
  std::vector<std::string> hosts;
  hosts.reserve(requests.size());
  for (wire::PingRequest& request : requests) hosts.push_back(std::move(request.Host));
  std::vector<wire::PingRequest>().swap(requests);
  co_return co_await exec::OnBatchThreads(PingBatch(std::move(hosts), detail));
}

}  // namespace

boost::asio::awaitable<base::Status> PingSingle(server::Context& c) {
  return ServeProbe<wire::PingRequest>(c, &PingOne);
}

boost::asio::awaitable<base::Status> PingMulti(server::Context& c) {
  return ServeProbe<std::vector<wire::PingRequest>>(c, &PingList);
}

}  // namespace hostprobe::handler
