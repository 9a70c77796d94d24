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
#include "net/resolve.h"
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
  Collected(std::size_t location_bytes, bool d) : locations(location_bytes), detail(d) {}
  std::mutex mutex;
  std::vector<wire::HTTPFetchResponse> responses;
  // The bytes of redirect locations that the items hold or have collected.
  exec::Budget locations;
  const bool detail;  // failed items are answered too, and every item carries its detail
};

// The record of a failed item, for a batch that asked for detail: where the chain stopped (the
// URL and the locations followed so far) with the phase and the error.
wire::HTTPFetchResponse FailedItem(std::shared_ptr<wire::FetchDetail> detail, base::Error error) {
  wire::HTTPFetchResponse out;
  out.Host = std::move(detail->last_host);
  out.Redirects = std::move(detail->followed);
  detail->failure.error = error.Text();
  out.detail = std::move(detail);
  return out;
}

// FetchWith, counted by outcome; an answered probe's measured time goes to its histogram.
asio::awaitable<base::Result<wire::HTTPFetchResponse>> CountedFetch(const internal::ProbeEnv& env,
                                                                    wire::HTTPFetchRequest r, std::int64_t depth,
                                                                    std::vector<std::string> redirects,
                                                                    exec::Budget* batch_locations = nullptr,
                                                                    std::shared_ptr<wire::FetchDetail> detail = {}) {
  auto result =
      co_await internal::FetchWith(env, std::move(r), depth, std::move(redirects), batch_locations, detail.get());
  if (result.ok()) {
    result->detail = std::move(detail);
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
  std::string id = batch->detail ? request.ID : std::string();
  auto noted = batch->detail ? std::make_shared<wire::FetchDetail>() : nullptr;
  auto result = co_await CountedFetch(env, std::move(request), 0, {}, &batch->locations, noted);
  if (!result.ok()) {
    WriteStderrLine(result.error().Text());
    // Without detail a failed item leaves only its stderr line and log entry; with it, it is
    // answered too.
    if (!noted) co_return;
    result = FailedItem(std::move(noted), std::move(result).error());
    result->ID = std::move(id);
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

// The port a request's URL dials: its own, or the scheme's.
std::int64_t DefaultPort(const http::Url& url) {
  const std::string port = url.Port();
  if (port.empty()) return url.scheme == "https" ? 443 : 80;
  std::int64_t value = 0;
  for (const char c : port) value = value < 100000 ? value * 10 + (c - '0') : value;
  return value;
}

wire::TlsDetail TlsOf(const http_client::TlsFacts& facts) {
  wire::TlsDetail tls;
  tls.version = facts.version;
  tls.cipher = facts.cipher;
  tls.verified = facts.verified;
  tls.verify_error = facts.verify_error;
  tls.has_leaf = facts.has_leaf;
  tls.subject = facts.subject;
  tls.issuer = facts.issuer;
  tls.dns_names = facts.dns_names;
  tls.not_before = facts.not_before;
  tls.not_after = facts.not_after;
  tls.chain_not_after = facts.chain_not_after;
  // Whole days, truncated toward zero: negative once a whole day has passed since expiry.
  tls.days_left = (facts.not_after - static_cast<std::int64_t>(std::time(nullptr))) / 86400;
  return tls;
}

// What one request of the chain went through, for the caller's detail.
wire::RequestDetail HopDetail(const http_client::ExchangeTrace& trace, std::int64_t port,
                              const base::Result<http_client::Response>& response) {
  wire::RequestDetail hop;
  hop.reused = trace.reused;
  wire::ConnectDetail& c = hop.connection;
  c.port = port;
  c.times = trace.times;
  if (trace.remote) {
    const auto address = trace.remote->address();
    c.address = net::AddressText(address);
    c.ipv6 = address.is_v6() && !address.to_v6().is_v4_mapped();
    c.port = trace.remote->port();
  }
  if (!trace.failed.empty()) {
    for (const auto& a : trace.failed) c.attempts.push_back({net::AddressText(a.address), a.error});
    if (response.ok() || trace.phase > base::ProbePhase::kConnect) c.attempts.push_back({c.address, {}});
  }
  if (response.ok()) {
    hop.status_code = response->StatusCode;
    hop.http_version = trace.http_version;
    hop.head_bytes = static_cast<std::int64_t>(trace.head_bytes);
  }
  if (trace.tls) hop.tls = std::make_shared<wire::TlsDetail>(TlsOf(*trace.tls));
  return hop;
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

// Where a redirect to follow leads, its bytes counted against the chain's and the batch's bounds
// (`followed_bytes` and `taken` grow by them), or the error already logged with its code.
base::Result<std::string> NextHop(const http_client::Response& response, std::int64_t depth,
                                  std::size_t& followed_bytes, exec::Budget* batch_locations,
                                  exec::BudgetShare& taken) {
  auto next = RedirectTarget(response);
  if (!next.ok()) return next;
  followed_bytes += next->size();
  if (followed_bytes > kMaxRedirectBytes) {
    return RefusedHop(response,
                      base::StrCat({texts::kChainTooLongPrefix, std::to_string(kMaxRedirectBytes),
                                    texts::kChainTooLongMiddle, std::to_string(depth), texts::kChainTooLongSuffix}));
  }
  if (batch_locations != nullptr) {
    if (!batch_locations->TryTake(next->size())) {
      return RefusedHop(response, base::StrCat({texts::kBatchChainsTooLongPrefix,
                                                std::to_string(batch_locations->Capacity()), texts::kBytes}));
    }
    taken.Add(next->size());
  }
  return next;
}

// One request of a chain, sent and timed.
struct Sent {
  base::Result<http_client::Response> response;
  std::chrono::steady_clock::duration elapsed;  // from just before the client took it to its return
  base::ProbePhase phase;                       // on a failure, where it failed
};

// Sends the request through client, timing its phases on the same clock readings as `elapsed`:
// they go to the phase metrics, and to `detail` (when not null) with the request's facts.
asio::awaitable<Sent> SendTimed(http_client::Client& client, http_client::Request request, wire::FetchDetail* detail) {
  http_client::ExchangeTrace trace;
  trace.want_facts = detail != nullptr;
  request.trace = &trace;
  const std::int64_t port = DefaultPort(request.url);
  const auto start = std::chrono::steady_clock::now();
  trace.times.start = start;
  auto response = co_await client.Do(std::move(request));
  const auto end = std::chrono::steady_clock::now();
  // A request the client refused before any phase (its scheme, its host) was never sent.
  if (trace.phase != base::ProbePhase::kParse) {
    trace.times.Mark(trace.phase, end);
    metrics::ObservePhases(metrics::ProbeKind::kResponseTime, trace.times);
    if (detail != nullptr) detail->requests.push_back(HopDetail(trace, port, response));
  }
  // A wait for the first byte that fails is a failure to read the head.
  const base::ProbePhase phase = trace.phase == base::ProbePhase::kFirstByte ? base::ProbePhase::kHead : trace.phase;
  co_return Sent{std::move(response), end - start, phase};
}

}  // namespace

asio::awaitable<base::Result<wire::HTTPFetchResponse>> FetchWith(const ProbeEnv& env, wire::HTTPFetchRequest r,
                                                                 std::int64_t depth, std::vector<std::string> redirects,
                                                                 exec::Budget* batch_locations,
                                                                 wire::FetchDetail* detail) {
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
    // Every failure below is also where the chain stopped: noted for detail, counted by phase.
    const auto failed = [&](base::ProbePhase phase, base::Error error) {
      metrics::RecordFailure(metrics::ProbeKind::kResponseTime, phase);
      if (detail != nullptr) {
        detail->failure = {true, phase, error.Text()};
        detail->last_host = r.Host;
        detail->followed = redirects;
      }
      return error;
    };
    auto parsed = co_await env.parse(r.Host);
    if (!parsed.ok()) {
      logging::Error(parsed.error(), texts::kCodeTargetOrRedirectUnparsable);
      co_return failed(base::ProbePhase::kParse, std::move(parsed).error());
    }
    http_client::Client& client = env.client();
    auto request = HopRequest(r.Host, *parsed);
    if (!request.ok()) co_return failed(base::ProbePhase::kParse, std::move(request).error());

    Sent sent = co_await SendTimed(client, std::move(*request), detail);
    auto& response = sent.response;
    if (!response.ok()) {
      logging::Error(response.error(), texts::kCodeSend);
      co_return failed(sent.phase, std::move(response).error());
    }
    // The client never reads a body, so there is nothing left to close here but the pool.
    if (std::find(owed_cleanups.begin(), owed_cleanups.end(), &client) == owed_cleanups.end()) {
      owed_cleanups.push_back(&client);
    }

    const std::int64_t code = response->StatusCode;
    if (r.Config.FollowRedirects && depth < std::min(r.Config.FollowRedirectsLimit, kMaxRedirects) && code >= 300 &&
        code <= 399) {
      auto next = NextHop(*response, depth, followed_bytes, batch_locations, taken);
      if (!next.ok()) co_return failed(base::ProbePhase::kRedirect, std::move(next).error());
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
    out.ResponseTime = std::chrono::duration_cast<std::chrono::milliseconds>(sent.elapsed).count();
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
                                                                    std::size_t batch_location_bytes, bool detail) {
  metrics::ObserveBatch(metrics::ProbeKind::kResponseTime, requests.size());
  if (requests.empty()) co_return std::vector<wire::HTTPFetchResponse>{};
  // Shared with the tasks: should this frame end by a fault before Wait(), they still run on.
  auto batch = std::make_shared<Collected>(batch_location_bytes, detail);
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
    wire::HTTPFetchRequest r, std::int64_t depth, std::vector<std::string> redirects, bool detail) {
  return CountedFetch(internal::DefaultEnv(), std::move(r), depth, std::move(redirects), nullptr,
                      detail ? std::make_shared<wire::FetchDetail>() : nullptr);
}

asio::awaitable<std::vector<wire::HTTPFetchResponse>> FetchHTTPResponseFromManyRequests(
    std::vector<wire::HTTPFetchRequest> requests, bool detail) {
  return internal::FetchManyWith(internal::DefaultEnv(), std::move(requests), kMaxBatchRedirectBytes, detail);
}

}  // namespace hostprobe::probe
