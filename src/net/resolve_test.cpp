#include "net/resolve.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/host_name.h"
#include "support/run_to_end.h"

namespace hostprobe::net {
namespace {

using base::Error;
using base::Result;

namespace asio = boost::asio;
using asio::ip::make_address;
using namespace std::chrono_literals;

TEST(AddressTextTest, DottedDecimalAndRfc5952) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group is not shortened (RFC 5952 section 4.2.2).
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // Longest run wins; on a tie the first one (section 4.2.3).
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Only the mapped prefix turns into dotted decimal; an IPv4-compatible address stays hex.
      {"::102:304", "::102:304"},
      {"::fffe:102:304", "::fffe:102:304"},
      {"64:ff9b::c000:201", "64:ff9b::c000:201"},
      {"10.9.99.100", "10.9.99.100"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.99.255", "10.0.99.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressText(make_address(c.in)), c.out) << c.in;
  }
}

// Every octet value in every position reads as the system's own dotted decimal.
TEST(AddressTextTest, DottedDecimalOfEveryOctetAsTheSystemWritesIt) {
  for (unsigned v = 0; v < 256; ++v) {
    const auto o = static_cast<unsigned char>(v);
    const asio::ip::address_v4 v4(asio::ip::address_v4::bytes_type{o, static_cast<unsigned char>(255 - v),
                                                                    static_cast<unsigned char>(v / 2), 7});
    EXPECT_EQ(AddressText(v4), v4.to_string());
    EXPECT_EQ(AddressText(asio::ip::make_address_v6(asio::ip::v4_mapped, v4)), v4.to_string());
  }
}

TEST(AddressTextTest, LeavesOutTheZone) {
  auto v6 = make_address("fe80::1").to_v6();
  v6.scope_id(3);
  EXPECT_EQ(AddressText(v6), "fe80::1");
}

TEST(ResolveHostTest, LiteralsResolveToThemselves) {
  auto v4 = ResolveHost("127.0.0.1");
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_EQ(*v4, std::vector{make_address("127.0.0.1")});
  auto v6 = ResolveHost("::1");
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ(*v6, std::vector{make_address("::1")});
}

TEST(ResolveHostTest, LocalhostFromTheHostsFileWithoutDuplicates) {
  auto r = ResolveHost("localhost");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(std::find(r->begin(), r->end(), make_address("127.0.0.1")), r->end());
  std::vector<asio::ip::address> sorted = *r;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ResolveHostTest, ErrorsNameTheLookup) {
  auto empty = ResolveHost("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "lookup : no such host");

  // Names under "invalid." never exist, whether or not a name server is reachable; a name that
  // merely ends in the letters is an ordinary name.
  for (const char* name : {"nosuchname.invalid", "a.b.INVALID", "x.invalid.", "invalid"}) {
    auto missing = ResolveHost(name);
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_EQ(missing.error().Text(), std::string("lookup ") + name + ": no such host");
  }
  auto ordinary = ResolveHost("notinvalid");
  ASSERT_FALSE(ordinary.ok());
  EXPECT_EQ(ordinary.error().Text().rfind("lookup notinvalid: ", 0), 0u);
}

enum class Settled { kNoSuchHost, kItself, kAsked };

struct SettledCase {
  std::string name;
  Settled outcome;
};

// glibc's resolver reads every form inet_aton accepts as an address, and getaddrinfo reads a name
// only up to a NUL: such names are settled here, and the system resolver never sees them.
std::vector<SettledCase> MisreadNames() {
  using namespace std::string_literals;
  using enum Settled;
  return {
      {"10.0.0.1\0.example.com"s, kNoSuchHost},
      {"example.com\0"s, kNoSuchHost},
      {"127.1", kNoSuchHost},
      {"0x7f.0.0.1", kNoSuchHost},
      {"0X7F.1", kNoSuchHost},
      {"0177.0.0.1", kNoSuchHost},
      {"192.168.1", kNoSuchHost},
      {"2130706433", kNoSuchHost},
      {"127.1.", kNoSuchHost},
      {"127.1..", kNoSuchHost},
      {"127.0.0.1.", kNoSuchHost},
      {"127.0.0.1 ", kNoSuchHost},
      {"127.1\t", kNoSuchHost},
      {"a b.example.com", kNoSuchHost},
      {"a\tb.example.com", kNoSuchHost},
      {"a\nb.example.com", kNoSuchHost},
      {"\x1f.example.com", kNoSuchHost},
      {"a\x7f.example.com", kNoSuchHost},
      {"127.0.0.1", kItself},
      {"192.0.2.255", kItself},
      {"example.com", kAsked},
      {"under_score.example.com", kAsked},
      {"b\xc3\xbc"
       "cher.example",
       kAsked},
      {"nbsp\xc2\xa0.example", kAsked},
      {"1.2.3.4.5", kAsked},
      {"256.1.1.1", kAsked},
      {"4294967296", kAsked},
      {"127.0.0.1.example.com", kAsked},
      {"1e100.net", kAsked},
      {"0x7f.example", kAsked},
      {"0x", kAsked},
      {"::1", kAsked},
      {"", kAsked},
  };
}

TEST(ResolveHostTest, NamesTheResolverWouldMisreadNeverReachIt) {
  using enum Settled;
  const auto asked_address = make_address("192.0.2.99");
  for (const auto& c : MisreadNames()) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(KeptFromResolver(c.name), c.outcome != kAsked);
    std::vector<std::string> asked;
    const Resolver system = [&](const std::string& name) -> Result<std::vector<asio::ip::address>> {
      asked.push_back(name);
      return std::vector{asked_address};
    };
    const auto answer = ResolveHostWith(c.name, system);
    // What is settled without the resolver is settled at once too, with the same answer.
    const auto at_once = ResolveHostAtOnce(c.name);
    switch (c.outcome) {
      case kNoSuchHost:
        EXPECT_TRUE(asked.empty());
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().Text(), "lookup " + c.name + ": no such host");
        // The real lookup gives the same answer, whatever the machine's resolver would have made of it.
        EXPECT_EQ(ResolveHost(c.name).error().Text(), "lookup " + c.name + ": no such host");
        ASSERT_TRUE(at_once.has_value());
        ASSERT_FALSE(at_once->ok());
        EXPECT_EQ(at_once->error().Text(), "lookup " + c.name + ": no such host");
        break;
      case kItself:
        EXPECT_TRUE(asked.empty());
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, std::vector{make_address(c.name)});
        ASSERT_TRUE(at_once.has_value());
        ASSERT_TRUE(at_once->ok());
        EXPECT_EQ(**at_once, std::vector{make_address(c.name)});
        break;
      case kAsked:
        EXPECT_EQ(asked, std::vector{c.name});
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, std::vector{asked_address});
        EXPECT_FALSE(at_once.has_value());
        break;
    }
  }
}

using Answer = Result<std::vector<asio::ip::address>>;

using support::RunToEnd;

TEST(ResolveHostAsyncTest, DisguisedAddressesAreNoSuchHost) {
  using namespace std::string_literals;
  const Answer plain = RunToEnd(ResolveHostAsync("0177.0.0.1"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "lookup 0177.0.0.1: no such host");
  const Answer with_deadline = RunToEnd(ResolveHostAsync("127.0.0.1\0.example.com"s, 1h));
  ASSERT_FALSE(with_deadline.ok());
  EXPECT_EQ(with_deadline.error().Text(), "lookup 127.0.0.1\0.example.com: no such host"s);
}

TEST(ResolveHostAsyncTest, ResolvesOnThePool) {
  const Answer plain = RunToEnd(ResolveHostAsync("127.0.0.1"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(AddressText(plain.value().front()), "127.0.0.1");
  const Answer with_deadline = RunToEnd(ResolveHostAsync("::1", 1h));
  ASSERT_TRUE(with_deadline.ok());
  EXPECT_EQ(AddressText(with_deadline.value().front()), "::1");
}

// Lookups of one name in flight together share a resolver call; every caller still gets the answer
// for its own name, on its own executor.
TEST(ResolveHostAsyncTest, OverlappingLookupsEachGetTheirOwnAnswer) {
  asio::io_context first;
  asio::io_context second;
  const std::vector<std::string> names = {"127.0.0.1", "::1", "127.0.0.1", "nosuchname.invalid", "::1"};
  std::vector<std::optional<Result<std::vector<asio::ip::address>>>> answers(names.size() * 20);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    asio::io_context& io = i % 2 == 0 ? first : second;
    asio::co_spawn(
        io,
        [&answers, &names, &io, i]() -> asio::awaitable<void> {
          std::string name = names[i % names.size()];
          auto answer = co_await ResolveHostAsync(std::move(name));
          EXPECT_TRUE(io.get_executor().running_in_this_thread());
          answers[i].emplace(std::move(answer));
        },
        asio::detached);
  }
  std::thread other([&second] { second.run(); });
  first.run();
  other.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& name = names[i % names.size()];
    ASSERT_TRUE(answers[i].has_value()) << i;
    if (name == "nosuchname.invalid") {
      ASSERT_FALSE(answers[i]->ok());
      EXPECT_EQ(answers[i]->error().Text(), "lookup nosuchname.invalid: no such host");
    } else {
      ASSERT_TRUE(answers[i]->ok()) << name;
      EXPECT_EQ(AddressText(answers[i]->value().front()), name);
    }
  }
}

// Runs ResolveEach on a fresh io_context with two threads (deliveries may come from either) and
// returns every delivery in the order on_each saw them. `observe` sees each delivery once kept.
std::vector<Lookup> ResolveAll(std::vector<std::string> names, EachOptions options,
                               std::function<void(const Lookup&)> observe = nullptr) {
  asio::io_context io;
  std::vector<Lookup> seen;
  LookupSink keep = [&seen, &observe](Lookup&& lookup) {
    seen.push_back(std::move(lookup));
    if (observe) observe(seen.back());
    return true;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { co_await ResolveEach(std::move(names), std::move(options), keep); },
      asio::detached);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return seen;
}

EachOptions With(Resolver resolve, SameName same = SameName::kLookUpEach) {
  EachOptions options;
  options.resolve = std::move(resolve);
  options.same = same;
  return options;
}

TEST(ResolveEachTest, DeliversEveryNameOnceWithItsOwnResult) {
  const Resolver resolve = [](const std::string& name) -> Result<std::vector<asio::ip::address>> {
    if (name == "missing") return Error("lookup missing: no such host");
    if (name == "slow") std::this_thread::sleep_for(20ms);
    return std::vector{make_address("192.0.2." + std::to_string(name.size()))};
  };
  std::vector<std::string> names = {"slow", "a", "missing", "bb"};
  for (int i = 0; i < 300; ++i) names.push_back(std::string(1 + i % 50, 'x'));
  // No limit at all must not mean an immediate one.
  const std::vector<Lookup> seen = ResolveAll(names, With(resolve));

  ASSERT_EQ(seen.size(), names.size());
  std::vector<int> times(names.size(), 0);
  for (const Lookup& lookup : seen) {
    ASSERT_LT(lookup.index, names.size());
    ++times[lookup.index];
    const std::string& name = names[lookup.index];
    if (name == "missing") {
      ASSERT_FALSE(lookup.result.ok());
      EXPECT_EQ(lookup.result.error().Text(), "lookup missing: no such host");
      continue;
    }
    ASSERT_TRUE(lookup.result.ok()) << name << ": " << lookup.result.error().Text();
    EXPECT_EQ(AddressText(lookup.result->front()), "192.0.2." + std::to_string(name.size())) << name;
    if (name == "slow") {
      EXPECT_GE(lookup.took, 20ms);
    }
  }
  EXPECT_EQ(std::count(times.begin(), times.end(), 1), static_cast<long>(names.size()));
  // The slow name is delivered after names that were asked later (finishing order).
  EXPECT_NE(seen.front().index, 0u);
}

TEST(ResolveEachTest, AFaultInsideALookupIsThatNamesFailure) {
  const Resolver resolve = [](const std::string& name) -> Result<std::vector<asio::ip::address>> {
    if (name == "oom") throw std::bad_alloc();
    if (name == "odd") throw 42;
    return std::vector{make_address("192.0.2.1")};
  };
  const std::vector<std::string> names = {"oom", "fine", "odd"};
  std::vector<Lookup> seen = ResolveAll(names, With(resolve));
  ASSERT_EQ(seen.size(), names.size());
  std::sort(seen.begin(), seen.end(), [](const Lookup& a, const Lookup& b) { return a.index < b.index; });
  ASSERT_FALSE(seen[0].result.ok());
  EXPECT_EQ(seen[0].result.error().Text(), "lookup oom: std::bad_alloc");
  EXPECT_TRUE(seen[1].result.ok());
  ASSERT_FALSE(seen[2].result.ok());
  EXPECT_EQ(seen[2].result.error().Text(), "lookup odd: unknown fault");
}

// Each lookup's limit counts from its own start. On one lane the names are looked up one after
// another, so the later ones start well past the limit counted from the call, and still answer;
// only the name whose own lookup outlives the limit times out, and its late answer stays quiet.
TEST(ResolveEachTest, EachLookupHasItsOwnLimitFromItsOwnStart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const Resolver resolve = [released](const std::string& name) -> Result<std::vector<asio::ip::address>> {
    if (name == "hangs") {
      released.wait();
    } else {
      std::this_thread::sleep_for(300ms);
    }
    return std::vector{make_address("192.0.2.1")};
  };
  EachOptions options = With(resolve);
  options.limit = 700ms;
  options.lanes = 1;
  const std::vector<std::string> names = {"a.test", "b.test", "hangs", "c.test"};
  // The hanging lookup is let go once its time-out is delivered; the io_context runs until it has
  // returned, so a late delivery would show in `seen`.
  const std::vector<Lookup> seen = ResolveAll(names, options, [&](const Lookup& lookup) {
    if (names[lookup.index] == "hangs") release.set_value();
  });

  ASSERT_EQ(seen.size(), names.size());
  std::vector<int> times(names.size(), 0);
  for (const Lookup& lookup : seen) {
    ++times[lookup.index];
    if (names[lookup.index] == "hangs") {
      ASSERT_FALSE(lookup.result.ok());
      EXPECT_EQ(lookup.result.error().Text(), "lookup hangs: i/o timeout");
      EXPECT_EQ(lookup.took, 700ms);
      continue;
    }
    ASSERT_TRUE(lookup.result.ok()) << names[lookup.index] << ": " << lookup.result.error().Text();
    EXPECT_GE(lookup.took, 300ms);
    EXPECT_LT(lookup.took, 700ms);
  }
  EXPECT_EQ(times, std::vector<int>(names.size(), 1));
  // "c.test" waited for the lane behind "hangs", and answered after its time-out.
  EXPECT_EQ(seen.back().index, 3u);
}

// An on_each that wants no more ends the call: nothing more is delivered and no further lookup
// starts. The one lane is held inside the lookup after the third until the call has ended.
TEST(ResolveEachTest, AnOnEachThatWantsNoMoreEndsTheCall) {
  std::promise<void> ended;
  std::shared_future<void> call_ended = ended.get_future().share();
  std::atomic<int> asked{0};
  EachOptions options = With([&asked, call_ended](const std::string&) -> Result<std::vector<asio::ip::address>> {
    if (++asked > 3) call_ended.wait();
    return std::vector{make_address("192.0.2.1")};
  });
  options.lanes = 1;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(i) + ".test");
  std::vector<std::size_t> seen;
  LookupSink first_three = [&seen](Lookup&& lookup) {
    seen.push_back(lookup.index);
    return seen.size() < 3;
  };
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ResolveEach(names, std::move(options), first_three);
        ended.set_value();
      },
      asio::detached);
  io.run();

  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  // The one lane may or may not have begun the fourth lookup before the call ended, but it begins
  // none after it.
  EXPECT_GE(asked.load(), 3);
  EXPECT_LE(asked.load(), 4);
}

TEST(ResolveEachTest, RepeatedNamesAreLookedUpOnceOrEachTime) {
  for (const SameName same : {SameName::kLookUpOnce, SameName::kLookUpEach}) {
    std::atomic<int> asked{0};
    const Resolver resolve = [&asked](const std::string& name) -> Result<std::vector<asio::ip::address>> {
      ++asked;
      if (name == "gone") return Error("lookup gone: no such host");
      return std::vector{make_address(name == "a" ? "192.0.2.1" : "192.0.2.2")};
    };
    const std::vector<std::string> names = {"a", "b", "a", "gone", "a", "gone"};
    const std::vector<Lookup> seen = ResolveAll(names, With(resolve, same));

    EXPECT_EQ(asked.load(), same == SameName::kLookUpOnce ? 3 : 6);
    ASSERT_EQ(seen.size(), names.size());
    std::vector<int> times(names.size(), 0);
    for (const Lookup& lookup : seen) {
      ++times[lookup.index];
      const std::string& name = names[lookup.index];
      if (name == "gone") {
        ASSERT_FALSE(lookup.result.ok());
        EXPECT_EQ(lookup.result.error().Text(), "lookup gone: no such host");
      } else {
        ASSERT_TRUE(lookup.result.ok());
        EXPECT_EQ(AddressText(lookup.result->front()), name == "a" ? "192.0.2.1" : "192.0.2.2");
      }
    }
    EXPECT_EQ(times, std::vector<int>(names.size(), 1));
  }
}

// Instant lookups and a slow caller: the lanes wait for the caller instead of queueing answers,
// so at no delivery are more lookups finished than the caller has taken plus a few per lane.
TEST(ResolveEachTest, LanesDoNotRunFarAheadOfASlowCaller) {
  std::atomic<std::size_t> asked{0};
  const Resolver resolve = [&asked](const std::string&) -> Result<std::vector<asio::ip::address>> {
    ++asked;
    return std::vector{make_address("192.0.2.1")};
  };
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("n" + std::to_string(i) + ".test");
  EachOptions options = With(resolve);
  options.lanes = 4;
  std::size_t taken = 0;
  std::size_t most_ahead = 0;
  const std::vector<Lookup> seen = ResolveAll(names, std::move(options), [&](const Lookup&) {
    ++taken;
    most_ahead = std::max(most_ahead, asked.load() - taken);
    std::this_thread::sleep_for(20us);
  });

  EXPECT_EQ(seen.size(), names.size());
  // Four answers queued per lane, and each lane may hold one more lookup it has just finished.
  EXPECT_LE(most_ahead, 4u * 4u + 4u);
}

TEST(ResolveEachTest, AnEmptyListAsksNothing) {
  std::atomic<int> asked{0};
  const Resolver resolve = [&asked](const std::string&) -> Result<std::vector<asio::ip::address>> {
    ++asked;
    return std::vector{make_address("192.0.2.1")};
  };
  EXPECT_TRUE(ResolveAll({}, With(resolve)).empty());
  EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace hostprobe::net
