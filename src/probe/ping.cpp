#include "probe/ping.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/str_cat.h"
#include "exec/task_group.h"
#include "metrics/metrics.h"
#include "net/dial.h"
#include "net/fd_gate.h"
#include "net/resolve.h"
#include "probe/internal.h"
#include "probe/target.h"
#include "probe/texts.h"

namespace hostprobe::probe {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration kDialLimit = std::chrono::seconds(30);

// The verdicts of one PingMany, in finishing order. `mutex` guards `responses` while tasks run; it
// is never held across a suspension.
struct Collected {
  std::mutex mutex;
  std::vector<wire::PingResponse> responses;
};

// The verdict on one connection attempt to host:port that took `elapsed`; a connected socket is
// closed at once, nothing sent.
base::Result<wire::PingResponse> Verdict(const std::string& host, std::int64_t port, net::DialResult dialled,
                                          Clock::duration elapsed) {
  const std::string address = host + ":" + std::to_string(port);
  if (dialled.error) {
    if (dialled.refused) {
      metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kRefused);
      return wire::PingResponse{address, port, false, -1};
    }
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    return std::move(*dialled.error);
  }

  // A connection TouchAny opened is closed already.
  boost::system::error_code ec = dialled.close_error;
  if (dialled.socket) dialled.socket->close(ec);
  const auto& remote = dialled.remote;
  // Names the far end only: asking the socket for its own address before every close would cost
  // each probe a system call for a failure a TCP socket without linger does not have.
  if (ec) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    return base::Error(base::StrCat(
        {texts::kClosePrefix, remote.address().to_string(), ":", std::to_string(remote.port()), ": ", ec.message()}));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kAlive);
  metrics::ObserveProbeTime(metrics::ProbeKind::kPing,
                            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return wire::PingResponse{address, port, true, static_cast<std::int64_t>(ms)};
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

asio::awaitable<base::Result<wire::PingResponse>> PingSingle(const address::URL& url) {
  const std::int64_t port = DialPort(url);
  const std::string host = DialHost(url);

  // Taken before the clock starts: waiting for a free descriptor is not the target's latency.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  const Clock::time_point start = Clock::now();
  net::DialResult dialled = co_await net::DialTcp(host, port, kDialLimit);
  const Clock::duration elapsed = Clock::now() - start;
  co_return Verdict(host, port, std::move(dialled), elapsed);
}

asio::awaitable<std::vector<wire::PingResponse>> PingMany(std::vector<DialTarget> targets) {
  static const internal::PingSetup setup{net::TouchAny, {}, kDialLimit, net::kLookupLanes};
  return internal::PingManyWith(std::move(targets), setup);
}

namespace internal {
namespace {

// Items looked up together by one ResolveEach: small enough that a batch's window holds several
// (so one slow name holds back only its own slice's lookups), large enough that a slice costs a
// handful of thread hand-overs.
constexpr std::size_t kSlice = 1024;

// One slice of a batch: its names looked up side by side, each item's connection attempt started
// in the group as soon as its own lookup is back. Items that dial the same name start together, so
// their lookups are one, as a resolver merges concurrent lookups of one name.
asio::awaitable<void> PingSlice(std::shared_ptr<Collected> batch, const PingSetup& setup, exec::TaskGroup& group,
                                std::vector<DialTarget> slice) {
  std::vector<std::string> names;
  std::vector<std::size_t> asking;  // for each name handed to the lookup threads, its item
  for (std::size_t i = 0; i < slice.size(); ++i) {
    DialTarget& target = slice[i];
    // An address, or a name the hosts file settles, is answered here: a hand-over to a lookup
    // thread and back would cost more than the answer.
    if (!setup.resolve) {
      if (auto answer = net::ResolveHostAtOnce(target.host)) {
        group.Spawn(PingLookedUp(batch, setup, std::move(target.host), target.port,
                                 net::Lookup{i, std::move(*answer), Clock::duration::zero()}));
        continue;
      }
    }
    names.push_back(target.host);
    asking.push_back(i);
  }
  if (names.empty()) co_return;
  net::LookupSink start = [&](net::Lookup&& lookup) {
    DialTarget& target = slice[asking[lookup.index]];
    group.Spawn(PingLookedUp(batch, setup, std::move(target.host), target.port, std::move(lookup)));
    return true;
  };
  net::EachOptions options;
  options.limit = setup.limit;
  options.same = net::SameName::kLookUpOnce;
  options.lanes = std::min(setup.lanes, slice.size());
  options.resolve = setup.resolve;
  co_await net::ResolveEach(std::move(names), std::move(options), std::move(start));
}

}  // namespace

asio::awaitable<std::vector<wire::PingResponse>> PingManyWith(std::vector<DialTarget> targets,
                                                              const PingSetup& setup) {
  metrics::ObserveBatch(metrics::ProbeKind::kPing, targets.size());
  // No TCP port: the attempt fails before any lookup, and the item is dropped.
  const auto no_port = [](const DialTarget& t) { return t.port < 0 || t.port > 65535; };
  const auto dropped = std::remove_if(targets.begin(), targets.end(), no_port);
  for (auto it = dropped; it != targets.end(); ++it) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
  }
  targets.erase(dropped, targets.end());
  if (targets.empty()) co_return std::vector<wire::PingResponse>{};

  // Shared with the tasks: should this frame end by a fault before Wait(), they still run on.
  auto batch = std::make_shared<Collected>();
  batch->responses.reserve(targets.size());
  const auto executor = co_await asio::this_coro::executor;
  // A faulted item is a failed item, left out of the answer; unlike a failed probe it is not
  // silent, since it is a defect of ours rather than a verdict on the target.
  exec::TaskGroup group(executor, [](std::exception_ptr fault) { (void)LogItemFault(fault); });
  // Every name is looked up again for its probe (the record's own address is not used), and each
  // item's limit starts with its own lookup, so waiting for the window is never held against it.
  co_await exec::DealInSlices(group, targets, kSlice, setup.window, [&](std::vector<DialTarget> slice) {
    return PingSlice(batch, setup, group, std::move(slice));
  });
  co_await group.Wait();
  // Every task has finished: the responses are this frame's alone.
  co_return std::move(batch->responses);
}

}  // namespace internal

}  // namespace hostprobe::probe
