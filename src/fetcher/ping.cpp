#include "fetcher/ping.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "fetcher/fetcher_internal.h"
#include "fetcher/target.h"
#include "metrics/metrics.h"
#include "net/dial.h"
#include "net/fd_gate.h"
#include "net/resolve.h"
#include "net/task_group.h"

namespace hostprobe::fetcher {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kDialLimit = std::chrono::seconds(30);

// The verdicts of one PingMany, in finishing order. `mutex` guards `responses` while tasks run; it
// is never held across a suspension.
struct Collected {
  std::mutex mutex;
  std::vector<types::PingResponse> responses;
};

// The verdict on one connection attempt to host:port that took `elapsed`; a connected socket is
// closed at once, nothing sent.
base::Result<types::PingResponse> Verdict(const std::string& host, std::int64_t port, net::DialResult dialled,
                                          Clock::duration elapsed) {
  const std::string address = host + ":" + std::to_string(port);
  if (dialled.error) {
    if (dialled.refused) {
      metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kRefused);
      return types::PingResponse{address, port, false, -1};
    }
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    return std::move(*dialled.error);
  }

  boost::asio::ip::tcp::socket& socket = *dialled.socket;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto& remote = dialled.remote;
  socket.close(ec);
  if (ec) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    return base::Error("close tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + "->" +
                       remote.address().to_string() + ":" + std::to_string(remote.port()) + ": " + ec.message());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kAlive);
  metrics::ObserveProbeTime(metrics::ProbeKind::kPing,
                            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return types::PingResponse{address, port, true, static_cast<std::int64_t>(ms)};
}

// One item of a batch once its name has been looked up: the connection attempt gets what the
// lookup left of the item's limit, and its time counts the lookup's own time plus the connection's.
asio::awaitable<void> PingLookedUp(std::shared_ptr<Collected> batch, const internal::PingSetup& setup,
                                   std::string host, std::int64_t port, net::Lookup lookup) {
  // A failed item leaves no trace: the batch answers only the verdicts it has.
  if (!lookup.result.ok() || lookup.took >= setup.limit) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    co_return;
  }
  // Taken before the clock starts again: waiting for a free descriptor is not the target's latency.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  const Clock::time_point start = Clock::now();
  net::DialResult dialled = co_await setup.connect(lookup.result.value(), static_cast<std::uint16_t>(port),
                                                   start + (setup.limit - lookup.took));
  const Clock::duration elapsed = lookup.took + (Clock::now() - start);
  auto response = Verdict(host, port, std::move(dialled), elapsed);
  if (response.ok()) {
    std::lock_guard lock(batch->mutex);
    batch->responses.push_back(std::move(response).value());
  }
}

}  // namespace

asio::awaitable<base::Result<types::PingResponse>> PingSingle(const domainer::URL& url) {
  const std::int64_t port = DialPort(url);
  const std::string host = DialHost(url);

  // Taken before the clock starts: waiting for a free descriptor is not the target's latency.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  const Clock::time_point start = Clock::now();
  net::DialResult dialled = co_await net::DialTcp(host, port, kDialLimit);
  const Clock::duration elapsed = Clock::now() - start;
  co_return Verdict(host, port, std::move(dialled), elapsed);
}

asio::awaitable<std::vector<types::PingResponse>> PingMany(const std::vector<domainer::URL>& urls) {
  static const internal::PingSetup setup{net::ConnectAny, {}, kDialLimit, net::kLookupLanes};
  return internal::PingManyWith(urls, setup);
}

namespace internal {

asio::awaitable<std::vector<types::PingResponse>> PingManyWith(const std::vector<domainer::URL>& urls,
                                                              const PingSetup& setup) {
  metrics::ObserveBatch(metrics::ProbeKind::kPing, urls.size());
  if (urls.empty()) {
    co_return std::vector<types::PingResponse>{};
  }
  // Shared with the tasks: should this frame end by a fault before Wait(), they still run on.
  auto batch = std::make_shared<Collected>();
  batch->responses.reserve(urls.size());
  const auto executor = co_await asio::this_coro::executor;
  // A faulted item is a failed item, left out of the answer; unlike a failed probe it is not
  // silent, since it is a defect of ours rather than a verdict on the target.
  net::TaskGroup group(executor, [](std::exception_ptr fault) { (void)LogItemFault(fault); });
  // Every name is looked up again for its probes (the record's own address is not used). The lookups
  // run side by side ahead of the connection attempts, and each item's attempt starts as soon as its
  // own lookup is back, so the batch still finishes in the order of the whole attempts. Each item's
  // limit starts with its own lookup, so no item runs out of time while others are looked up. Items
  // that dial the same name start together, so their lookups are one, as a resolver merges
  // concurrent lookups of one name.
  std::vector<std::string> names;
  std::vector<std::int64_t> ports;
  names.reserve(urls.size());
  ports.reserve(urls.size());
  for (const domainer::URL& url : urls) {
    const std::int64_t port = DialPort(url);
    // No TCP port: the attempt fails before any lookup, and the item is dropped.
    if (port < 0 || port > 65535) {
      metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
      continue;
    }
    names.push_back(DialHost(url));
    ports.push_back(port);
  }
  net::LookupSink start = [batch, &setup, &group, &names, &ports](net::Lookup&& lookup) {
    std::string host = names[lookup.index];
    const std::int64_t port = ports[lookup.index];
    group.Spawn(PingLookedUp(batch, setup, std::move(host), port, std::move(lookup)));
    return true;
  };
  net::EachOptions options;
  options.limit = setup.limit;
  options.same = net::SameName::kLookUpOnce;
  options.lanes = setup.lanes;
  options.resolve = setup.resolve;
  std::vector<std::string> lookups = names;
  co_await net::ResolveEach(std::move(lookups), std::move(options), std::move(start));
  co_await group.Wait();
  // Every task has finished: the responses are this frame's alone.
  co_return std::move(batch->responses);
}

}  // namespace internal

}  // namespace hostprobe::fetcher
