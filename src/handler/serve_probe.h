// The one shape of every probe endpoint: read the body as the endpoint's request, refuse one that
// names no target, run the probe, answer its JSON or its error's text. Every failure is answered
// here with its own status and text, so the handler reports success to the chain in all cases.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "handler/answer.h"
#include "handler/request_body.h"
#include "handler/texts.h"
#include "server/context.h"
#include "wire/records.h"

namespace hostprobe::handler {

// Runs the probe on a request that names a target: the JSON answer, or the error whose text is
// answered with 500.
template <typename Request>
using ProbeRun = boost::asio::awaitable<base::Result<std::string>> (*)(Request);

// Only an absent or zero-length host is missing; blanks are the parser's to reject.
inline bool NamesNoTarget(const wire::PingRequest& r) { return r.Host.empty(); }
inline bool NamesNoTarget(const wire::HTTPFetchRequest& r) { return r.Host.empty(); }
template <typename T>
bool NamesNoTarget(const std::vector<T>& list) {
  return list.empty();
}

template <typename T>
std::string_view NoTargetText(const T&) {
  return texts::kHostRequired;
}
template <typename T>
std::string_view NoTargetText(const std::vector<T>&) {
  return texts::kAtLeastOneHost;
}

// c must outlive the call (it does: the connection awaits its handler).
template <typename Request>
boost::asio::awaitable<base::Status> ServeProbe(server::Context& c, ProbeRun<Request> run) {
  Request request;
  if (!co_await ReadRequestBody(c, request)) {
    Answer(c, 500, std::string(texts::kUnreadableBody));
    co_return base::Status::Ok();
  }
  if (NamesNoTarget(request)) {
    Answer(c, 400, std::string(NoTargetText(request)));
    co_return base::Status::Ok();
  }
  base::Result<std::string> answer = co_await run(std::move(request));
  if (!answer.ok()) {
    Answer(c, 500, answer.error().Text());
    co_return base::Status::Ok();
  }
  AnswerJson(c, std::move(answer).value());
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler
