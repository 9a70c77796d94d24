// The one shape of every probe endpoint: read the body as the endpoint's request, refuse one that
// names no target, run the probe, answer its JSON or its error's text. Every failure is answered
// here with its own status and text, so the handler reports success to the chain in all cases.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "exec/budget.h"
#include "handler/answer.h"
#include "handler/batch_admission.h"
#include "handler/request_body.h"
#include "handler/texts.h"
#include "http/query.h"
#include "server/context.h"
#include "wire/records.h"

namespace hostprobe::handler {

// Runs the probe on a request that names a target, with or without per-probe detail: the JSON
// answer, or the error whose text is answered with 500.
template <typename Request>
using ProbeRun = boost::asio::awaitable<base::Result<std::string>> (*)(Request, bool detail);

// The query's "detail" parameter: absent, "0" or "false" is off; present empty, "1" or "true" is
// on; any other value is no answer (nullopt).
inline std::optional<bool> DetailAsked(std::string_view query) {
  if (query.empty()) return false;
  const std::optional<std::string> value = http::QueryValue(query, texts::kDetailParameter);
  if (!value || *value == "0" || *value == "false") return false;
  if (value->empty() || *value == "1" || *value == "true") return true;
  return std::nullopt;
}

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

template <typename T>
inline constexpr bool kIsBatch = false;
template <typename T>
inline constexpr bool kIsBatch<std::vector<T>> = true;

// 503 with Retry-After: the process holds all the batch work it admits; the client may come back.
inline void AnswerBusy(server::Context& c) {
  c.SetHeader("Retry-After", std::string(kBatchRetryAfter));
  Answer(c, 503, std::string(texts::kBatchBusy));
}

// c must outlive the call (it does: the connection awaits its handler). A batch takes its room in
// the process's BatchAdmission before its body is decoded and before its items start, and gives
// it back once its answer is set; without room it is answered 503 at once.
template <typename Request>
boost::asio::awaitable<base::Status> ServeProbe(server::Context& c, ProbeRun<Request> run) {
  const std::optional<bool> detail = DetailAsked(c.request().query);
  if (!detail) {
    Answer(c, 400, std::string(texts::kBadDetail));
    co_return base::Status::Ok();
  }
  Request request;
  std::optional<exec::BudgetShare> decoding;
  if constexpr (kIsBatch<Request>) {
    decoding = BatchAdmission::Shared().StartDecoding(c.Header("Content-Encoding"), c.Body().size());
    if (!decoding) {
      AnswerBusy(c);
      co_return base::Status::Ok();
    }
  }
  if (!co_await ReadRequestBody(c, request)) {
    Answer(c, 500, std::string(texts::kUnreadableBody));
    co_return base::Status::Ok();
  }
  // The decoded text is gone once read; the items are what the batch holds from here on.
  decoding.reset();
  if (NamesNoTarget(request)) {
    Answer(c, 400, std::string(NoTargetText(request)));
    co_return base::Status::Ok();
  }
  std::optional<exec::BudgetShare> items;
  if constexpr (kIsBatch<Request>) {
    items = BatchAdmission::Shared().AdmitItems(request.size());
    if (!items) {
      AnswerBusy(c);
      co_return base::Status::Ok();
    }
  }
  base::Result<std::string> answer = co_await run(std::move(request), *detail);
  if (!answer.ok()) {
    Answer(c, 500, answer.error().Text());
    co_return base::Status::Ok();
  }
  AnswerJson(c, std::move(answer).value());
  co_return base::Status::Ok();
}

}  // namespace hostprobe::handler
