// Redirects are followed in a loop rather than by recursion so that a caller's limit of any size
// cannot exhaust the stack; the loop keeps the recursive form's results, log entries, order of
// requests and pool clean-up.
#include "probe/response_time.h"
#include "probe/target.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "address/texts.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/str_cat.h"
#include "exec/budget.h"
#include "exec/task_group.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "probe/internal.h"
#include "probe/texts.h"

namespace hostprobe::probe {
namespace {

namespace asio = boost::asio;

// What the address parser never lets through: an address literal, or a name of one label.
bool IsAddressOrSingleLabel(const std::string& host) {
  boost::system::error_code ec;
  [[maybe_unused]] const auto address = asio::ip::make_address(host, ec);
  return !ec || host.find('.') == std::string::npos;
}

// Standard error is shared by every batch of the process: one lock keeps lines whole.
std::mutex& StderrMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteStderrLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = internal::StderrLine(local, text);
  std::lock_guard lock(StderrMutex());
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A failed write to standard error has nowhere to be reported; the line is dropped.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The responses of one batch's successful items, in finishing order. `mutex` guards `responses`
// while tasks run; it is never held across a suspension.
struct Collected {
  explicit Collected(std::size_t location_bytes) : locations(location_bytes) {}
  std::mutex mutex;
  std::vector<wire::HTTPFetchResponse> responses;
  // The bytes of redirect locations that the items hold or have collected.
  exec::Budget locations;
};

// FetchWith, counted by outcome; an answered probe's measured time goes to its histogram.
asio::awaitable<base::Result<wire::HTTPFetchResponse>> CountedFetch(const internal::ProbeEnv& env,
                                                                    wire::HTTPFetchRequest r, std::int64_t depth,
                                                                    std::vector<std::string> redirects,
                                                                    exec::Budget* batch_locations = nullptr) {
  auto result = co_await internal::FetchWith(env, std::move(r), depth, std::move(redirects), batch_locations);
  if (result.ok()) {
    metrics::RecordProbe(metrics::ProbeKind::kResponseTime, metrics::ProbeOutcome::kAnswered);
    metrics::ObserveProbeTime(metrics::ProbeKind::kResponseTime, static_cast<std::uint64_t>(result->ResponseTime) * 1000);
  } else {
    metrics::RecordProbe(metrics::ProbeKind::kResponseTime, metrics::ProbeOutcome::kFailed);
  }
  co_return result;
}

asio::awaitable<void> RunItem(const internal::ProbeEnv& env, wire::HTTPFetchRequest request,
                              std::shared_ptr<Collected> batch) {
  std::string original_host = request.Host;
  auto result = co_await CountedFetch(env, std::move(request), 0, {}, &batch->locations);
  if (!result.ok()) {
    WriteStderrLine(result.error().Text());
    co_return;
  }
  result->OriginalHost = std::move(original_host);
  std::lock_guard lock(batch->mutex);
  batch->responses.push_back(std::move(*result));
}

}  // namespace

namespace internal {

const ProbeEnv& DefaultEnv() {
  static const ProbeEnv env{
      [](std::string url) { return address::FromStringAsync(std::move(url)); },
      []() -> http_client::Client& { return http_client::SharedClient(); },
  };
  return env;
}

std::string StderrLine(const std::tm& local, std::string_view text) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(text);
  line.push_back('\n');
  return line;
}

namespace {

// The request of one hop to `target`, or the error already logged with its code.
base::Result<http_client::Request> HopRequest(const std::string& target, const address::URL& parsed) {
  auto request = http_client::NewRequest(target);
  if (!request.ok()) {
    logging::Error(request.error(), texts::kCodeBuildRequest);
    return request;
  }
  // The address parser and the URL reader may disagree on where the host is ("http://10.0.0.1#@a.example/"
  // is a.example to the one, 10.0.0.1 to the other); what is dialled must pass the same guard.
  // Only a URL the client would dial is held to it; others fail in the client with its own text.
  const std::string dialled = request->url.Hostname();
  const bool dials = (request->url.scheme == "http" || request->url.scheme == "https") && !dialled.empty();
  if (dials && IsAddressOrSingleLabel(dialled)) {
    base::Error err(base::StrCat({address::texts::kNoRegistrableDomainPrefix, base::Quote(dialled)}));
    logging::Error(err, texts::kCodeTargetOrRedirectUnparsable);
    return err;
  }
  request->SetHeader("User-Agent", std::string(texts::kUserAgent));
  if (!parsed.Username.empty() && !parsed.Password.empty()) {
    request->SetHeader("Authorization", http_client::BasicAuth(parsed.Username, parsed.Password));
  }
  return request;
}

// A hop not followed for its size: a sending failure of the request that was answered, logged so.
base::Error RefusedHop(const http_client::Response& response, std::string_view cause) {
  base::Error err = http_client::SendFailure(response.request_url, cause);
  logging::Error(err, texts::kCodeSend);
  return err;
}

// Where the redirect in `response` leads, or the error already logged with its code.
base::Result<std::string> RedirectTarget(const http_client::Response& response) {
  const std::string_view location = response.Header("Location");
  if (location.empty()) {
    base::Error err{std::string(texts::kNoLocation)};
    logging::Error(err, texts::kCodeRedirectLocation);
    return err;
  }
  if (location.size() > kMaxLocationBytes) {
    return RefusedHop(response,
                      base::StrCat({texts::kLocationTooLongPrefix, std::to_string(kMaxLocationBytes), texts::kBytes}));
  }
  // RFC 3986 section 5.2: relative to the URL just requested.
  auto target = response.request_url.ParseRef(location);
  if (!target.ok()) {
    logging::Error(target.error(), texts::kCodeRedirectLocation);
    return std::move(target).error();
  }
  return target->String();
}

}  // namespace

asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchWith(const ProbeEnv& env, wire::HTTPFetchRequest r,
                                                                 std::int64_t depth, std::vector<std::string> redirects,
                                                                 exec::Budget* batch_locations) {
  // The bytes of the locations this call followed, and what of them the batch's budget holds
  // until the call ends: kept on success, given back on failure.
  std::size_t followed_bytes = 0;
  exec::BudgetShare taken = batch_locations != nullptr ? exec::BudgetShare(*batch_locations, 0) : exec::BudgetShare();
  // Every hop that received a response owes the client's idle pool an emptying once any deeper
  // hop has returned, so all of them fall due together when the chain ends; emptying a pool twice
  // in a row gains nothing, so each client used is emptied once. Until then a bodiless answer's
  // connection stays pooled for the next hop to the same destination.
  std::vector<http_client::Client*> owed_cleanups;
  const base::ScopeExit settle([&owed_cleanups] {
    for (http_client::Client* client : owed_cleanups) client->CloseIdleConnections();
  });

  for (;;) {
    auto parsed = co_await env.parse(r.Host);
    if (!parsed.ok()) {
      logging::Error(parsed.error(), texts::kCodeTargetOrRedirectUnparsable);
      co_return std::move(parsed).error();
    }
    http_client::Client& client = env.client();
    auto request = HopRequest(r.Host, *parsed);
    if (!request.ok()) co_return std::move(request).error();

    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client.Do(std::move(*request));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!response.ok()) {
      logging::Error(response.error(), texts::kCodeSend);
      co_return std::move(response).error();
    }
    // The client never reads a body, so there is nothing left to close here but the pool.
    if (std::find(owed_cleanups.begin(), owed_cleanups.end(), &client) == owed_cleanups.end()) {
      owed_cleanups.push_back(&client);
    }

    const std::int64_t code = response->StatusCode;
    if (r.Config.FollowRedirects && depth < std::min(r.Config.FollowRedirectsLimit, kMaxRedirects) && code >= 300 &&
        code <= 399) {
      auto next = RedirectTarget(*response);
      if (!next.ok()) co_return std::move(next).error();
      followed_bytes += next->size();
      if (followed_bytes > kMaxRedirectBytes) {
        co_return RefusedHop(
            *response, base::StrCat({texts::kChainTooLongPrefix, std::to_string(kMaxRedirectBytes),
                                     texts::kChainTooLongMiddle, std::to_string(depth), texts::kChainTooLongSuffix}));
      }
      if (batch_locations != nullptr) {
        if (!batch_locations->TryTake(next->size())) {
          co_return RefusedHop(*response, base::StrCat({texts::kBatchChainsTooLongPrefix,
                                                        std::to_string(batch_locations->Capacity()), texts::kBytes}));
        }
        taken.Add(next->size());
      }
      redirects.push_back(*next);
      r.Host = std::move(next).value();
      ++depth;
      continue;
    }

    wire::HTTPFetchResponse out;
    out.ID = r.ID;
    out.Host = r.Host;
    out.StatusCode = code;
    out.StatusText = response->Status;
    out.ResponseTime = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    out.Redirects = std::move(redirects);
    taken.Keep();
    co_return out;
  }
}

// Items handed to a batch thread together: each slice goes to the next batch thread in turn and
// starts its items there, where they run start to finish. Dealt one by one, every other item cost
// a hand-over to the other thread (its scheduler's lock, often a wake-up).
constexpr std::size_t kSlice = 64;

asio::awaitable<void> RunSlice(const ProbeEnv& env, std::shared_ptr<Collected> batch, exec::TaskGroup& group,
                               std::vector<wire::HTTPFetchRequest> slice) {
  for (auto& request : slice) group.Spawn(RunItem(env, std::move(request), batch));
  co_return;
}

asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchManyWith(const ProbeEnv& env,
                                                                    std::vector<wire::HTTPFetchRequest> requests,
                                                                    std::size_t batch_location_bytes) {
  metrics::ObserveBatch(metrics::ProbeKind::kResponseTime, requests.size());
  if (requests.empty()) co_return std::vector<wire::HTTPFetchResponse>{};
  // Shared with the tasks: should this frame end by a fault before Wait(), they still run on.
  auto batch = std::make_shared<Collected>(batch_location_bytes);
  const auto ex = co_await asio::this_coro::executor;
  // A faulted item is a failed item: its ERROR entry and its line on standard error.
  exec::TaskGroup group(ex, [](std::exception_ptr fault) { WriteStderrLine(LogItemFault(fault).Text()); });
  // An item waiting for the window is only its request, not a running probe with its buffers.
  co_await exec::DealInSlices(group, requests, kSlice, kBatchWindow, [&](std::vector<wire::HTTPFetchRequest> slice) {
    return RunSlice(env, batch, group, std::move(slice));
  });
  co_await group.Wait();
  // Every task has finished: the responses are this frame's alone.
  co_return std::move(batch->responses);
}

base::Error LogItemFault(const std::exception_ptr& fault) {
  base::Error err(exec::TaskGroup::FaultText(fault));
  logging::Error(err, texts::kCodeItemFault);
  return err;
}

}  // namespace internal

asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchHTTPResponseFromSingleRequest(
    wire::HTTPFetchRequest r, std::int64_t depth, std::vector<std::string> redirects) {
  return CountedFetch(internal::DefaultEnv(), std::move(r), depth, std::move(redirects));
}

asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchHTTPResponseFromManyRequests(
    std::vector<wire::HTTPFetchRequest> requests) {
  return internal::FetchManyWith(internal::DefaultEnv(), std::move(requests));
}

}  // namespace hostprobe::probe
