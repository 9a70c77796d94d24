#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/str_cat.h"
#include "exec/blocking_pool.h"
#include "exec/lookup_threads.h"
#include "exec/parked_handler.h"
#include "metrics/metrics.h"
#include "net/dns_lookup.h"
#include "net/host_name.h"
#include "net/hosts_file.h"
#include "net/socket_address.h"
#include "net/texts.h"

namespace hostprobe::net {

using base::Error;
using base::Result;

namespace {

using boost::asio::ip::address;

Error LookupError(const std::string& name, std::string_view reason) {
  return Error(base::StrCat({texts::kLookupPrefix, name, ": ", reason}));
}

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// RFC 6761 section 6.4: names under "invalid." never exist, and resolver libraries should answer
// so at once instead of asking a name server (which, where none is reachable, turns a certain
// "no such host" into a temporary failure).
bool IsInvalidName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kInvalid = "invalid";
  if (name.size() < kInvalid.size()) return false;
  const std::string_view tail = name.substr(name.size() - kInvalid.size());
  if (!std::equal(tail.begin(), tail.end(), kInvalid.begin(),
                  [](char a, char b) { return (a | 0x20) == b; })) {
    return false;
  }
  return name.size() == kInvalid.size() || name[name.size() - kInvalid.size() - 1] == '.';
}

}  // namespace

namespace {

// The dotted-decimal form exactly as written: it prints back unchanged, which no other form of an
// address (and no text with bytes behind a NUL) does.
std::optional<address> PlainIPv4(const std::string& name) {
  boost::system::error_code ec;
  const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(name, ec);
  if (ec || v4.to_string() != name) return std::nullopt;
  return address(v4);
}

// The answers that need no resolver: names that never exist, names the resolver would misread,
// and what the hosts file settles alone.
std::optional<Result<std::vector<address>>> AnswerWithoutResolver(const std::string& name) {
  if (IsInvalidName(name)) return LookupError(name, texts::kNoSuchHost);
  if (KeptFromResolver(name)) {
    // The plain form is an address in plain sight, answered as the resolver would; any other form
    // (or a name a NUL cuts short) is an address in disguise, and names nothing that exists.
    if (auto plain = PlainIPv4(name)) return std::vector<address>{*plain};
    return LookupError(name, texts::kNoSuchHost);
  }
  if (auto from_file = HostsFileAddress(name)) return std::vector<address>{*from_file};
  return std::nullopt;
}

Result<std::vector<address>> SystemLookup(const std::string& name) {
  addrinfo hints{};
  // Both families, preferring neither; AI_ADDRCONFIG would hide every address on a host whose only
  // interface is loopback.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, FreeAddrInfo> list(raw);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return LookupError(name, texts::kNoSuchHost);
  if (rc == EAI_SYSTEM) {
    const int err = errno;
    return LookupError(name, err != 0 ? std::strerror(err) : gai_strerror(rc));
  }
  if (rc != 0) return LookupError(name, gai_strerror(rc));

  std::vector<address> addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const std::optional<address> a = AddressOf(ai->ai_addr, ai->ai_addrlen);
    // One entry per address even if the resolver lists one twice (once per protocol, say).
    if (a && std::find(addresses.begin(), addresses.end(), *a) == addresses.end()) addresses.push_back(*a);
  }
  if (addresses.empty()) return LookupError(name, texts::kNoSuchHost);
  return addresses;
}

}  // namespace

Result<std::vector<address>> ResolveHostWith(const std::string& name, const Resolver& system) {
  if (auto answer = AnswerWithoutResolver(name)) return std::move(*answer);
  return system(name);
}

Result<std::vector<address>> ResolveHost(const std::string& name) { return ResolveHostWith(name, SystemLookup); }

std::optional<Result<std::vector<address>>> ResolveHostAtOnce(const std::string& name) {
  return AnswerWithoutResolver(name);
}

namespace {

using Addresses = Result<std::vector<address>>;

// Lookups of one name that overlap in time share one resolver call, as Go's resolver merges them:
// a batch whose items all name one host costs one lookup, not one per item and pool hand-over.
struct InFlight {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<exec::ParkedHandler<Addresses>>>> waiting;  // by name
};

InFlight& Flights() {
  static auto* flights = new InFlight;  // never destroyed: a pool thread may finish a lookup at exit
  return *flights;
}

}  // namespace

namespace {

// A fault inside a lookup (bad_alloc, say) is that lookup's failure: thrown on a pool thread it
// would end the process, and its waiters would never hear back.
template <typename Resolve>
Result<std::vector<address>> ResolveGuarded(const std::string& name, const Resolve& resolve) {
  const metrics::GaugeHold in_flight(metrics::Global().lookups_in_flight);
  try {
    return resolve(name);
  } catch (const std::exception& e) {
    return LookupError(name, e.what());
  } catch (...) {
    return LookupError(name, texts::kUnknownFault);
  }
}

// Looks up a name that AnswerWithoutResolver left to the resolvers and calls done once with the
// answer, from whichever thread has it: in the process (one socket, no thread) where DnsLookupTakes
// the name and the answer is the system resolver's, otherwise with getaddrinfo on a lookup thread.
// done must not block; it may move from its captures, since it is called once.
void LookUp(std::string name, std::function<void(Addresses)> done) {
  auto by_system = [](std::string wanted, std::function<void(Addresses)> then) {
    exec::RunOnLookupThread([wanted = std::move(wanted), then = std::move(then)]() mutable {
      then(ResolveGuarded(wanted, SystemLookup));
    });
  };
  if (!DnsLookupTakes(name)) {
    by_system(std::move(name), std::move(done));
    return;
  }
  std::string asked = name;
  LookUpInDns(std::move(asked), [name = std::move(name), done = std::move(done),
                                 by_system](std::optional<DnsAnswer> answer) mutable {
    if (answer) {
      done(std::move(*answer));
    } else {
      by_system(std::move(name), std::move(done));
    }
  });
}

}  // namespace

boost::asio::awaitable<Result<std::vector<address>>> ResolveHostAsync(std::string name) {
  // Answered here when possible, without a hand-over to a lookup thread and back.
  if (auto answer = AnswerWithoutResolver(name)) co_return std::move(*answer);
  auto initiate = [](auto handler, std::string wanted) {
    InFlight& flights = Flights();
    {
      std::lock_guard lock(flights.mutex);
      auto [at, first] = flights.waiting.try_emplace(wanted);
      at->second.push_back(exec::Park<Addresses>(std::move(handler)));
      if (!first) return;  // joins the lookup already running
    }
    std::string asked = wanted;
    // Waiters must hear back whatever happens, or their requests would hang: both ways of looking
    // the name up always answer.
    LookUp(std::move(asked), [wanted = std::move(wanted)](Addresses answer) {
      std::vector<std::unique_ptr<exec::ParkedHandler<Addresses>>> waiters;
      {
        std::lock_guard lock(Flights().mutex);
        auto at = Flights().waiting.find(wanted);
        waiters = std::move(at->second);
        Flights().waiting.erase(at);
      }
      for (auto& waiter : waiters) std::move(*waiter).Complete(answer);
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Addresses)>(
      initiate, boost::asio::use_awaitable, std::move(name));
}

namespace {

// Answers a call's lanes may have posted and not yet had delivered, for each lane: past this a
// lane waits before its next lookup. Lookups answered from memory (the hosts file) come far faster
// than a caller that writes a log row for each can take them, and a list of millions would
// otherwise queue millions of answers.
constexpr std::ptrdiff_t kQueuedPerLane = 4;

// What the lanes of one ResolveEach call share with the waiting coroutine. `mutex` guards
// `delivered`, `limits`, `left` and `closed`, and every call of on_each runs under it, so
// deliveries never overlap and none can run once the call is closed. Per name it keeps a bit and
// the name itself: a timer exists only while its lookup runs, and positions are listed only for
// names that several positions share.
struct EachCall {
  EachCall(const boost::asio::any_io_executor& executor, std::vector<std::string> list, EachOptions options,
           LookupSink sink, std::size_t lane_count)
      : on_each(std::move(sink)),
        limit(options.limit),
        ex(executor),
        lanes(lane_count),
        credits(static_cast<std::ptrdiff_t>(lane_count) * kQueuedPerLane),
        done(executor) {
    if (options.resolve) {
      resolve = std::move(options.resolve);
    } else {
      resolve = [](const std::string& name) { return ResolveHost(name); };
    }
    if (options.same == SameName::kLookUpOnce) {
      std::unordered_map<std::string_view, std::size_t> seen;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [at, fresh] = seen.try_emplace(list[i], names.size());
        if (fresh) {
          names.push_back(list[i]);
          asked.emplace_back();
        }
        asked[at->second].push_back(i);
      }
    } else {
      names = std::move(list);
    }
    delivered.assign(names.size(), false);
    left = names.size();
  }

  // Hands the answer of lookup k to every position that asked for its name, and closes the call
  // when on_each wants no more or nothing is left.
  void DeliverLocked(std::size_t k, Result<std::vector<address>> result, Clock::duration took) {
    delivered[k] = true;
    if (auto timer = limits.find(k); timer != limits.end()) {
      timer->second.cancel();
      limits.erase(timer);
    }
    // Without merging, lookup k is position k.
    const std::size_t single[] = {k};
    const std::span<const std::size_t> positions = asked.empty() ? std::span<const std::size_t>(single)
                                                                 : std::span<const std::size_t>(asked[k]);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      // The last position takes the answer itself; any before it a copy.
      Lookup lookup{positions[i],
                    i + 1 < positions.size() ? Result<std::vector<address>>(result) : std::move(result), took};
      if (!on_each(std::move(lookup))) {
        Close();
        return;
      }
    }
    // The coroutine waits on `done`; the last delivery ends the wait.
    if (--left == 0) Close();
  }

  void Deliver(std::size_t k, Result<std::vector<address>> result, Clock::duration took) {
    std::lock_guard lock(mutex);
    if (closed || delivered[k]) return;
    DeliverLocked(k, std::move(result), took);
  }

  // Lookup k started at `start`: it times out at start + limit unless delivered before.
  void Started(const std::shared_ptr<EachCall>& self, std::size_t k, Clock::time_point start) {
    std::lock_guard lock(mutex);
    if (closed || delivered[k]) return;
    auto [timer, fresh] = limits.try_emplace(k, ex, start + limit);
    timer->second.async_wait([self, k](boost::system::error_code ec) {
      if (ec) return;  // delivered in time, or the call was closed
      self->Deliver(k, LookupError(self->names[k], texts::kIoTimeout), self->limit);
    });
  }

  void Close() {
    closed = true;
    abandoned.store(true, std::memory_order_relaxed);
    // Armed limits hold the call; cancelling them lets it go.
    for (auto& [k, timer] : limits) timer.cancel();
    // Lanes waiting for room go on, see the call abandoned and stop.
    credits.release(static_cast<std::ptrdiff_t>(lanes));
    done.cancel();
  }

  std::vector<std::string> names;               // what the lanes look up
  std::vector<std::vector<std::size_t>> asked;  // merged names only: for each, the positions asking
  const LookupSink on_each;
  Resolver resolve;
  const Clock::duration limit;
  const boost::asio::any_io_executor ex;
  const std::size_t lanes;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandoned{false};
  std::counting_semaphore<> credits;  // answers the lanes may still post before one is taken
  std::mutex mutex;
  std::vector<bool> delivered;
  std::unordered_map<std::size_t, boost::asio::steady_timer> limits;  // the lookups under way
  std::size_t left = 0;
  bool closed = false;
  boost::asio::steady_timer done;
};

// One lane: takes the next name until none is left or the call is abandoned, and posts each
// answer to the caller's executor as soon as it has it, while the caller keeps up.
void RunLane(std::shared_ptr<EachCall> call, boost::asio::executor_work_guard<boost::asio::any_io_executor> work) {
  const boost::asio::any_io_executor ex = work.get_executor();
  while (!call->abandoned.load(std::memory_order_relaxed)) {
    call->credits.acquire();
    if (call->abandoned.load(std::memory_order_relaxed)) break;
    const std::size_t i = call->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= call->names.size()) break;
    const Clock::time_point start = Clock::now();
    if (call->limit != kNoLimit) {
      boost::asio::post(ex, [call, i, start] { call->Started(call, i, start); });
    }
    Result<std::vector<address>> result = ResolveGuarded(call->names[i], call->resolve);
    const Clock::duration took = Clock::now() - start;
    boost::asio::post(ex, [call, i, result = std::move(result), took]() mutable {
      call->Deliver(i, std::move(result), took);
      call->credits.release();
    });
  }
  // The call (and the timers in it) must be released on the executor's side, never on this thread
  // after the io_context may have gone.
  boost::asio::post(ex, [call = std::move(call)] {});
}

// The in-process counterpart of RunLane, on the caller's executor: takes the next name and starts
// its lookup, and the answer, delivered on the executor, takes the next one in turn. A lane holds
// no thread while its lookup is out.
void StartNextLookup(std::shared_ptr<EachCall> call) {
  while (!call->abandoned.load(std::memory_order_relaxed)) {
    const std::size_t i = call->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= call->names.size()) return;
    const Clock::time_point start = Clock::now();
    if (auto answer = AnswerWithoutResolver(call->names[i])) {
      call->Deliver(i, std::move(*answer), Clock::now() - start);
      continue;
    }
    if (call->limit != kNoLimit) call->Started(call, i, start);
    // Keeps the io_context running until the answer has been delivered on it.
    auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::any_io_executor>>(call->ex);
    LookUp(call->names[i], [call, i, start, work](Addresses result) mutable {
      const Clock::duration took = Clock::now() - start;
      const boost::asio::any_io_executor ex = work->get_executor();
      // Every reference moves into the posted job, so the call is released on the executor's side.
      boost::asio::post(ex, [call = std::move(call), i, result = std::move(result), took,
                             work = std::move(work)]() mutable {
        call->Deliver(i, std::move(result), took);
        StartNextLookup(std::move(call));
      });
    });
    return;
  }
}

}  // namespace

boost::asio::awaitable<void> ResolveEach(std::vector<std::string> names, EachOptions options, LookupSink on_each) {
  if (names.empty()) co_return;
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // With the in-process resolver on, lanes wait for answers without a thread each.
  const bool in_process = !options.resolve && DnsLookupOn();
  const std::size_t lanes = options.lanes != 0 ? options.lanes : in_process ? kInProcessLanes : kLookupLanes;
  auto call = std::make_shared<EachCall>(ex, std::move(names), std::move(options), std::move(on_each), lanes);
  call->done.expires_at(Clock::time_point::max());
  const std::size_t count = std::min(call->names.size(), lanes);
  // The wait starts before any lane does, so the last delivery never cancels a wait not yet begun.
  // Once it has started, another thread may end it and finish this coroutine, this lambda with it:
  // everything used after that point is copied onto the stack first.
  auto initiate = [call, count, ex, in_process](auto handler) {
    const std::shared_ptr<EachCall> shared = call;
    const std::size_t lanes_to_start = count;
    if (in_process) {
      shared->done.async_wait(std::move(handler));
      for (std::size_t lane = 0; lane < lanes_to_start; ++lane) {
        boost::asio::post(ex, [shared] { StartNextLookup(shared); });
      }
      return;
    }
    std::vector<boost::asio::executor_work_guard<boost::asio::any_io_executor>> works;
    works.reserve(lanes_to_start);
    for (std::size_t lane = 0; lane < lanes_to_start; ++lane) works.push_back(boost::asio::make_work_guard(ex));
    shared->done.async_wait(std::move(handler));
    for (auto& work : works) {
      // The lane takes the job's own reference, so that the job, destroyed on the lookup thread,
      // never holds the last one: the call's timers must go on the executor's side.
      exec::RunOnLookupThread(
          [lane = shared, work = std::move(work)]() mutable { RunLane(std::move(lane), std::move(work)); });
    }
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
  // Closed by now: every name was delivered, or on_each wanted no more.
}

boost::asio::awaitable<Lookup> ResolveWithin(std::string name, Clock::duration limit) {
  // Answered here when possible, without a hand-over to a lookup thread and back.
  if (auto answer = AnswerWithoutResolver(name)) co_return Lookup{0, std::move(*answer), Clock::duration::zero()};
  std::optional<Lookup> got;
  EachOptions options;
  options.limit = limit;
  LookupSink keep = [&got](Lookup&& lookup) {
    got.emplace(std::move(lookup));
    return true;
  };
  std::vector<std::string> names{std::move(name)};
  co_await ResolveEach(std::move(names), std::move(options), std::move(keep));
  co_return std::move(*got);
}

boost::asio::awaitable<Result<std::vector<address>>> ResolveHostAsync(std::string name, Clock::duration limit) {
  Lookup lookup = co_await ResolveWithin(std::move(name), limit);
  co_return std::move(lookup.result);
}

namespace {

// inet_ntop's dotted decimal, written here: every parsed address is written to the address log.
std::string DottedDecimal(const unsigned char* octets) {
  char text[16];
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text[n++] = '.';
    const unsigned v = octets[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(text, n);
}

}  // namespace

std::string AddressText(const address& a) {
  if (a.is_v4()) return DottedDecimal(a.to_v4().to_bytes().data());
  const auto bytes = a.to_v6().to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // IPv4-mapped (::ffff:a.b.c.d) is written as the IPv4 address it carries.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    return DottedDecimal(bytes.data() + 12);
  }

  // RFC 5952 section 4.2: the longest run of two or more zero groups becomes "::", the first one on a
  // tie; section 4.3: lower-case hexadecimal without leading zeros.
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace hostprobe::net
