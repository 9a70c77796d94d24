#include "fetcher/ping.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fd_gate.h"
#include "fetcher/dial.h"

namespace hostprobe::fetcher {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kDialLimit = std::chrono::seconds(30);

// What the tasks of one PingMany share. Held by shared_ptr: the last task may still be inside
// Finish() when the waiting coroutine resumes on another thread and returns.
struct Batch {
  explicit Batch(const asio::any_io_executor& executor, std::size_t items)
      : remaining(items), done(executor, 1) {}

  void Finish() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done.try_send(boost::system::error_code{});
    }
  }

  std::mutex mutex;                             // guards responses and fault; never held across co_await
  std::vector<types::PingResponse> responses;   // in finishing order
  std::exception_ptr fault;                     // the first exception a task raised
  std::atomic<std::size_t> remaining;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

asio::awaitable<void> PingInto(std::shared_ptr<Batch> batch, const domainer::URL& url) {
  auto response = co_await PingSingle(url);
  // A failed item leaves no trace: the batch answers only the verdicts it has.
  if (response.ok()) {
    std::lock_guard lock(batch->mutex);
    batch->responses.push_back(std::move(response).value());
  }
}

}  // namespace

asio::awaitable<base::Result<types::PingResponse>> PingSingle(const domainer::URL& url) {
  const std::int64_t port = DialPort(url);
  const std::string host = DialHost(url);
  const std::string address = host + ":" + std::to_string(port);

  // Taken before the clock starts: waiting for a free descriptor is not the target's latency.
  base::DescriptorGate::Permit permit = co_await base::DescriptorGate::Shared().Acquire();
  const Clock::time_point start = Clock::now();
  DialResult dialled = co_await DialTcp(host, port, kDialLimit);
  const Clock::duration elapsed = Clock::now() - start;

  if (dialled.error) {
    if (dialled.refused) {
      co_return types::PingResponse{address, port, false, -1};
    }
    co_return std::move(*dialled.error);
  }

  boost::asio::ip::tcp::socket& socket = *dialled.socket;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = socket.remote_endpoint(ec);
  socket.close(ec);
  if (ec) {
    co_return base::Error("close tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + "->" +
                          remote.address().to_string() + ":" + std::to_string(remote.port()) + ": " + ec.message());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return types::PingResponse{address, port, true, static_cast<std::int64_t>(ms)};
}

asio::awaitable<std::vector<types::PingResponse>> PingMany(const std::vector<domainer::URL>& urls) {
  if (urls.empty()) {
    co_return std::vector<types::PingResponse>{};
  }
  const auto executor = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(executor, urls.size());
  {
    std::lock_guard lock(batch->mutex);
    batch->responses.reserve(urls.size());
  }
  for (const domainer::URL& url : urls) {
    // The completion handler runs on every way out of the task, a thrown fault included, so the
    // count always reaches zero and the caller is never left waiting.
    asio::co_spawn(executor, PingInto(batch, url), [batch](std::exception_ptr fault) {
      if (fault) {
        std::lock_guard lock(batch->mutex);
        if (!batch->fault) {
          batch->fault = fault;
        }
      }
      batch->Finish();
    });
  }
  co_await batch->done.async_receive(asio::use_awaitable);

  std::vector<types::PingResponse> responses;
  std::exception_ptr fault;
  {
    std::lock_guard lock(batch->mutex);
    responses = std::move(batch->responses);
    fault = batch->fault;
  }
  // A fault is not a failed probe: it goes on to the request's fault guard once every task is done.
  if (fault) {
    std::rethrow_exception(fault);
  }
  co_return responses;
}

}  // namespace hostprobe::fetcher
