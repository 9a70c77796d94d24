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
#include "net/texts.h"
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
  explicit Collected(bool d) : detail(d) {}
  std::mutex mutex;
  std::vector<wire::PingResponse> responses;
  const bool detail;  // failed items are answered too, and every item carries its detail
};

// One connection attempt, and where its time went.
struct Dialled {
  net::DialResult result;
  base::PhaseTimes times;
  base::ProbePhase phase = base::ProbePhase::kDns;  // under way when the attempt ended
};

// Where a probe dialled and how long its phases took, for a caller that asked.
// `reached`: the attempt connected or was refused, rather than failing on the way.
wire::ConnectDetail Connection(const net::DialResult& result, std::int64_t port, const base::PhaseTimes& times,
                               bool reached = true) {
  wire::ConnectDetail detail;
  detail.port = port;
  detail.times = times;
  const bool connected = reached && !result.error;
  if (connected) {
    detail.address = net::AddressText(result.remote.address());
  } else if (!result.failed.empty()) {
    detail.address = net::AddressText(result.failed.front().address);
  }
  if (!detail.address.empty()) {
    const auto& address = connected ? result.remote.address() : result.failed.front().address;
    detail.ipv6 = address.is_v6() && !address.to_v6().is_v4_mapped();
  }
  if (!result.failed.empty()) {
    for (const auto& attempt : result.failed)
      detail.attempts.push_back({net::AddressText(attempt.address), attempt.error});
    if (connected) detail.attempts.push_back({detail.address, {}});
  }
  return detail;
}

// The failed probe of a batch that asked for detail: the dial address and the single endpoint's text.
wire::PingResponse FailedItem(const std::string& host, std::int64_t port, const Dialled& dialled,
                              base::ProbePhase phase, std::string error) {
  wire::PingResponse response{host + ":" + std::to_string(port), port, false, 0, {}};
  response.detail = std::make_shared<wire::PingDetail>();
  response.detail->connection = Connection(dialled.result, port, dialled.times, false);
  response.detail->failure = {true, phase, std::move(error)};
  return response;
}

// The verdict on one connection attempt to host:port; a connected socket is closed at once,
// nothing sent. On a failure, `failed_phase` tells where.
base::Result<wire::PingResponse> Verdict(const std::string& host, std::int64_t port, Dialled& dialled, bool detail,
                                         base::ProbePhase* failed_phase = nullptr) {
  const std::string address = host + ":" + std::to_string(port);
  net::DialResult& result = dialled.result;
  const auto fail = [&](base::ProbePhase phase) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    metrics::RecordFailure(metrics::ProbeKind::kPing, phase);
    if (failed_phase != nullptr) *failed_phase = phase;
  };
  if (result.error) {
    if (result.refused) {
      metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kRefused);
      metrics::ObservePhases(metrics::ProbeKind::kPing, dialled.times);
      wire::PingResponse refused{address, port, false, -1, {}};
      if (detail)
        refused.detail =
            std::make_shared<wire::PingDetail>(wire::PingDetail{Connection(result, port, dialled.times), {}});
      return refused;
    }
    fail(dialled.phase);
    return std::move(*result.error);
  }

  // A connection TouchAny opened is closed already.
  boost::system::error_code ec = result.close_error;
  if (result.socket) result.socket->close(ec);
  const auto& remote = result.remote;
  // Names the far end only: asking the socket for its own address before every close would cost
  // each probe a system call for a failure a TCP socket without linger does not have.
  if (ec) {
    fail(base::ProbePhase::kConnect);
    return base::Error(base::StrCat(
        {texts::kClosePrefix, remote.address().to_string(), ":", std::to_string(remote.port()), ": ", ec.message()}));
  }
  const std::int64_t ms = dialled.times.total / 1000;
  metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kAlive);
  metrics::ObserveProbeTime(metrics::ProbeKind::kPing, static_cast<std::uint64_t>(dialled.times.total));
  metrics::ObservePhases(metrics::ProbeKind::kPing, dialled.times);
  wire::PingResponse alive{address, port, true, ms, {}};
  if (detail)
    alive.detail = std::make_shared<wire::PingDetail>(wire::PingDetail{Connection(result, port, dialled.times), {}});
  return alive;
}

// A failure before any address was tried, in the words net::DialTcp uses for it.
net::DialResult DialFailure(std::string text) {
  net::DialResult result;
  result.error.emplace(std::move(text));
  return result;
}

// The single probe's dial: the name looked up, then its addresses tried, under one limit that
// counts from the lookup's start (a wait for a lookup thread is not the target's). The lookup is
// timed here, around the call, so that its phase ends where this probe's own clock says.
asio::awaitable<void> LookUpAndConnect(const std::string& host, std::int64_t port, Dialled& dialled) {
  if (port < 0 || port > 65535) {
    dialled.phase = base::ProbePhase::kParse;
    dialled.result = DialFailure(
        base::StrCat({net::texts::kInvalidPortPrefix, std::to_string(port), net::texts::kInvalidPortSuffix}));
    co_return;
  }
  dialled.phase = base::ProbePhase::kDns;
  net::Lookup lookup = co_await net::ResolveWithin(host, kDialLimit);
  const Clock::time_point looked_up = Clock::now();
  const Clock::time_point deadline = looked_up + (kDialLimit - lookup.took);
  if (!lookup.result.ok()) {
    dialled.result = DialFailure(base::StrCat({net::texts::kDialPrefix, lookup.result.error().Text()}));
    co_return;
  }
  if (lookup.result->empty()) {
    dialled.result = DialFailure(
        base::StrCat({net::texts::kDialPrefix, net::texts::kLookupPrefix, host, ": ", net::texts::kNoSuchHost}));
    co_return;
  }
  dialled.times.Mark(base::ProbePhase::kDns, looked_up);
  dialled.phase = base::ProbePhase::kConnect;
  dialled.result = co_await net::ConnectAny(*lookup.result, static_cast<std::uint16_t>(port), deadline);
}

// One item of a batch once its name has been looked up: the connection attempt gets what the
// lookup left of the item's limit, and its time counts the lookup's own time plus the connection's.
asio::awaitable<void> PingLookedUp(std::shared_ptr<Collected> batch, const internal::PingSetup& setup,
                                   std::string host, std::int64_t port, net::Lookup lookup) {
  const bool detail = batch->detail;
  Dialled dialled;
  // The lookup's own time is the dns phase: the item's clock starts that long before the connection's.
  const auto phases_from = [&](Clock::time_point connect_start) {
    dialled.times.start = connect_start - lookup.took;
    dialled.times.Mark(base::ProbePhase::kDns, connect_start);
  };
  if (!lookup.result.ok() || lookup.result->empty() || lookup.took >= setup.limit) {
    // A lookup past the limit leaves its addresses no time: the single probe fails at the first.
    const bool late = lookup.result.ok() && !lookup.result->empty();
    const base::ProbePhase phase = late ? base::ProbePhase::kConnect : base::ProbePhase::kDns;
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    metrics::RecordFailure(metrics::ProbeKind::kPing, phase);
    // Without detail a failed item leaves no trace: the batch answers only the verdicts it has.
    if (!detail) co_return;
    phases_from(Clock::now());
    std::string error;
    if (late) {
      const auto& first = lookup.result->front();
      error = base::StrCat({net::texts::kDialAddressPrefix, net::EndpointText(first, static_cast<std::uint16_t>(port)),
                            ": ", net::texts::kIoTimeout});
      dialled.result.failed.push_back({first, error});
    } else if (!lookup.result.ok()) {
      error = base::StrCat({net::texts::kDialPrefix, lookup.result.error().Text()});
    } else {
      error = base::StrCat({net::texts::kDialPrefix, net::texts::kLookupPrefix, host, ": ", net::texts::kNoSuchHost});
    }
    auto failed = FailedItem(host, port, dialled, phase, std::move(error));
    std::lock_guard lock(batch->mutex);
    batch->responses.push_back(std::move(failed));
    co_return;
  }
  // Taken before the clock starts again: waiting for a free descriptor is not the target's latency.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  const Clock::time_point start = Clock::now();
  phases_from(start);
  dialled.phase = base::ProbePhase::kConnect;
  dialled.result = co_await setup.connect(lookup.result.value(), static_cast<std::uint16_t>(port),
                                          start + (setup.limit - lookup.took));
  dialled.times.Mark(base::ProbePhase::kConnect, Clock::now());
  base::ProbePhase failed_phase = base::ProbePhase::kConnect;
  auto response = Verdict(host, port, dialled, detail, &failed_phase);
  if (!response.ok() && !detail) co_return;
  wire::PingResponse item = response.ok() ? std::move(response).value()
                                          : FailedItem(host, port, dialled, failed_phase, response.error().Text());
  std::lock_guard lock(batch->mutex);
  batch->responses.push_back(std::move(item));
}

}  // namespace

asio::awaitable<base::Result<wire::PingResponse>> PingSingle(const address::URL& url, bool detail) {
  const std::int64_t port = DialPort(url);
  const std::string host = DialHost(url);

  // Taken before the clock starts: waiting for a free descriptor is not the target's latency.
  net::DescriptorGate::Permit permit = co_await net::DescriptorGate::Shared().Acquire();
  Dialled dialled;
  dialled.times.start = Clock::now();
  co_await LookUpAndConnect(host, port, dialled);
  dialled.times.Mark(dialled.phase, Clock::now());
  co_return Verdict(host, port, dialled, detail);
}

asio::awaitable<std::vector<wire::PingResponse>> PingMany(std::vector<DialTarget> targets, bool detail) {
  static const internal::PingSetup setup{net::TouchAny, {}, kDialLimit};
  return internal::PingManyWith(std::move(targets), setup, detail);
}

wire::PingResponse UnparsedItem(std::string host, const base::Error& failure) {
  metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
  metrics::RecordFailure(metrics::ProbeKind::kPing, base::ProbePhase::kParse);
  wire::PingResponse response{std::move(host), 0, false, 0, std::make_shared<wire::PingDetail>()};
  response.detail->connection.times.start = Clock::now();
  response.detail->failure = {true, base::ProbePhase::kParse, failure.Text()};
  return response;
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
  options.lanes = setup.lanes;
  options.resolve = setup.resolve;
  co_await net::ResolveEach(std::move(names), std::move(options), std::move(start));
}

}  // namespace

asio::awaitable<std::vector<wire::PingResponse>> PingManyWith(std::vector<DialTarget> targets, const PingSetup& setup,
                                                              bool detail) {
  metrics::ObserveBatch(metrics::ProbeKind::kPing, targets.size());
  // Shared with the tasks: should this frame end by a fault before Wait(), they still run on.
  auto batch = std::make_shared<Collected>(detail);
  // No TCP port: the attempt fails before any lookup, and the item is dropped (or, with detail,
  // answered as failed at once).
  const auto no_port = [](const DialTarget& t) { return t.port < 0 || t.port > 65535; };
  const auto dropped = std::remove_if(targets.begin(), targets.end(), no_port);
  for (auto it = dropped; it != targets.end(); ++it) {
    metrics::RecordProbe(metrics::ProbeKind::kPing, metrics::ProbeOutcome::kFailed);
    metrics::RecordFailure(metrics::ProbeKind::kPing, base::ProbePhase::kParse);
    if (!detail) continue;
    Dialled none;
    none.times.start = Clock::now();
    batch->responses.push_back(FailedItem(
        it->host, it->port, none, base::ProbePhase::kParse,
        base::StrCat({net::texts::kInvalidPortPrefix, std::to_string(it->port), net::texts::kInvalidPortSuffix})));
  }
  targets.erase(dropped, targets.end());
  if (targets.empty()) co_return std::move(batch->responses);

  batch->responses.reserve(batch->responses.size() + targets.size());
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
