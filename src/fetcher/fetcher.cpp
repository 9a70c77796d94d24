// Redirects are followed in a loop rather than by recursion so that a caller's limit of any size
// cannot exhaust the stack; the loop keeps the recursive form's results, log entries, order of
// requests and pool clean-up.
#include "fetcher/fetcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fetcher/fetcher_internal.h"
#include "logging/logging.h"

namespace hostprobe::fetcher {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUserAgent = "pelora fetcher/v1.0";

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

// What the tasks of one batch share. `mutex` guards all of it; it is never held across a suspension.
struct Batch {
  std::mutex mutex;
  std::vector<types::HTTPFetchResponse> results;
  std::size_t running = 0;
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::any_io_executor waiter_executor;  // where the awaiting coroutine resumes

  void Finished() {
    std::unique_lock lock(mutex);
    if (--running != 0 || !waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    lock.unlock();
    asio::post(waiter_executor, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};

// Resumes the awaiting coroutine once every task of the batch has finished.
template <typename Token>
auto AwaitAll(std::shared_ptr<Batch> batch, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [batch](auto handler) {
        std::unique_lock lock(batch->mutex);
        if (batch->running == 0) {
          lock.unlock();
          asio::post(batch->waiter_executor, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        batch->waiter.emplace(std::move(handler));
      },
      token);
}

asio::awaitable<void> RunItem(const internal::ProbeEnv& env, types::HTTPFetchRequest request,
                              std::shared_ptr<Batch> batch) {
  std::string original_host = request.Host;
  auto result = co_await internal::FetchWith(env, std::move(request), 0, {});
  if (!result.ok()) {
    WriteStderrLine(result.error().Text());
    co_return;
  }
  result->OriginalHost = std::move(original_host);
  std::lock_guard lock(batch->mutex);
  batch->results.push_back(std::move(*result));
}

}  // namespace

namespace internal {

const ProbeEnv& DefaultEnv() {
  static const ProbeEnv env{
      [](std::string url) { return domainer::FromStringAsync(std::move(url)); },
      []() -> helper::Client& { return helper::CreateHttpClient(); },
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

asio::awaitable<base::Result<types::HTTPFetchResponse>> FetchWith(const ProbeEnv& env, types::HTTPFetchRequest r,
                                                                   std::int64_t depth,
                                                                   std::vector<std::string> redirects) {
  // Every hop that received a response owes the client's idle pool an emptying once any deeper
  // hop has returned, so all of them fall due together when the chain ends; emptying a pool twice
  // in a row gains nothing, so each client used is emptied once. Until then a bodiless answer's
  // connection stays pooled for the next hop to the same destination.
  std::vector<helper::Client*> owed_cleanups;
  auto settle = [&owed_cleanups]() {
    for (helper::Client* client : owed_cleanups) client->CloseIdleConnections();
  };

  for (;;) {
    auto parsed = co_await env.parse(r.Host);
    if (!parsed.ok()) {
      logging::Error(parsed.error(), "5NPU80BT");
      settle();
      co_return std::move(parsed).error();
    }
    helper::Client& client = env.client();
    auto request = helper::NewRequest(r.Host);
    if (!request.ok()) {
      logging::Error(request.error(), "RXIIYPEE");
      settle();
      co_return std::move(request).error();
    }
    request->SetHeader("User-Agent", std::string(kUserAgent));
    if (!parsed->Username.empty() && !parsed->Password.empty()) {
      request->SetHeader("Authorization", helper::BasicAuth(parsed->Username, parsed->Password));
    }

    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client.Do(std::move(*request));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!response.ok()) {
      logging::Error(response.error(), "9XKJ3D4C");
      settle();
      co_return std::move(response).error();
    }
    // The client never reads a body, so there is nothing left to close here but the pool.
    if (std::find(owed_cleanups.begin(), owed_cleanups.end(), &client) == owed_cleanups.end()) {
      owed_cleanups.push_back(&client);
    }

    const std::int64_t code = response->StatusCode;
    if (r.Config.FollowRedirects && depth < std::min(r.Config.FollowRedirectsLimit, kMaxRedirects) && code >= 300 &&
        code <= 399) {
      const std::string_view location = response->Header("Location");
      if (location.empty()) {
        const base::Error err("http: no Location header in response");
        logging::Error(err, "D3MWOQ8F");
        settle();
        co_return err;
      }
      // RFC 3986 section 5.2: relative to the URL just requested.
      auto target = response->request_url.ParseRef(location);
      if (!target.ok()) {
        logging::Error(target.error(), "D3MWOQ8F");
        settle();
        co_return std::move(target).error();
      }
      std::string next = target->String();
      redirects.push_back(next);
      r.Host = std::move(next);
      ++depth;
      continue;
    }

    types::HTTPFetchResponse out;
    out.ID = r.ID;
    out.Host = r.Host;
    out.StatusCode = code;
    out.StatusText = response->Status;
    out.ResponseTime = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    out.Redirects = std::move(redirects);
    settle();
    co_return out;
  }
}

asio::awaitable<std::vector<types::HTTPFetchResponse>> FetchManyWith(const ProbeEnv& env,
                                                                     std::vector<types::HTTPFetchRequest> requests) {
  if (requests.empty()) co_return std::vector<types::HTTPFetchResponse>{};
  auto batch = std::make_shared<Batch>();
  batch->running = requests.size();
  const auto ex = co_await asio::this_coro::executor;
  batch->waiter_executor = ex;
  for (auto& request : requests) {
    // A task that faults still counts as finished; the batch answers what the others found.
    asio::co_spawn(ex, RunItem(env, std::move(request), batch), [batch](std::exception_ptr) { batch->Finished(); });
  }
  co_await AwaitAll(batch, asio::use_awaitable);
  std::lock_guard lock(batch->mutex);
  co_return std::move(batch->results);
}

}  // namespace internal

asio::awaitable<base::Result<types::HTTPFetchResponse>> FetchHTTPResponseFromSingleRequest(
    types::HTTPFetchRequest r, std::int64_t depth, std::vector<std::string> redirects) {
  return internal::FetchWith(internal::DefaultEnv(), std::move(r), depth, std::move(redirects));
}

asio::awaitable<std::vector<types::HTTPFetchResponse>> FetchHTTPResponseFromManyRequests(
    std::vector<types::HTTPFetchRequest> requests) {
  return internal::FetchManyWith(internal::DefaultEnv(), std::move(requests));
}

}  // namespace hostprobe::fetcher
