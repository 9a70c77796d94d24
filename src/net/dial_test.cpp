#include "net/dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "exec/task_group.h"
#include "support/loopback.h"
#include "support/run_to_end.h"

namespace hostprobe::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::LoopbackPort;
using Dialler = std::function<asio::awaitable<DialResult>(const std::vector<asio::ip::address>&, std::uint16_t,
                                                          Clock::time_point)>;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
const asio::ip::address kOtherLoopback = asio::ip::make_address("127.0.0.2");  // nothing listens there

// The dial's result, and whether it handed back an open socket (closed here, while its io_context
// still runs).
struct Dialled {
  DialResult result;
  bool kept_open = false;
};

Dialled Dial(const Dialler& dial, std::vector<asio::ip::address> addresses, std::uint16_t port,
             Clock::duration limit) {
  return support::RunToEnd(
      [](Dialler d, std::vector<asio::ip::address> a, std::uint16_t p,
         Clock::time_point until) -> asio::awaitable<Dialled> {
        Dialled out;
        out.result = co_await d(a, p, until);
        out.kept_open = out.result.socket && out.result.socket->is_open();
        out.result.socket.reset();
        co_return out;
      }(dial, std::move(addresses), port, Clock::now() + limit),
      2);
}

// The connection kept open (ConnectAny) and the one closed at once (TouchAny) agree on every
// outcome, word for word; only what they hand back on success differs.
class EitherDial : public ::testing::TestWithParam<bool> {
 protected:
  bool touch() const { return GetParam(); }
  Dialler dial() const { return touch() ? Dialler(TouchAny) : Dialler(ConnectAny); }
};

TEST_P(EitherDial, OutcomesAndTheirTexts) {
  LoopbackPort listening(16);
  LoopbackPort silent(0);
  silent.FillQueue();
  LoopbackPort closed(std::nullopt);
  const auto where = [](const asio::ip::address& a, std::uint16_t p) {
    return "dial tcp " + a.to_string() + ":" + std::to_string(p);
  };
  struct Case {
    std::string name;
    std::vector<asio::ip::address> addresses;
    std::uint16_t port;
    Clock::duration limit;
    std::string error;  // empty: connected
    bool refused;
  };
  const std::vector<Case> cases = {
      {"accepts", {kLoopback}, listening.port(), 5s, "", false},
      {"refuses", {kLoopback}, closed.port(), 5s, where(kLoopback, closed.port()) + ": connect: connection refused",
       true},
      {"never answers", {kLoopback}, silent.port(), 200ms, where(kLoopback, silent.port()) + ": i/o timeout", false},
      {"no time left", {kLoopback}, listening.port(), -1s, where(kLoopback, listening.port()) + ": i/o timeout",
       false},
      {"first refuses, second accepts", {kOtherLoopback, kLoopback}, listening.port(), 5s, "", false},
      {"all fail: the first failure stands",
       {kOtherLoopback, kLoopback},
       closed.port(),
       5s,
       where(kOtherLoopback, closed.port()) + ": connect: connection refused",
       true},
      {"no address", {}, listening.port(), 5s, "dial tcp: no address to dial", false},
  };
  for (const Case& c : cases) {
    const auto [got, kept_open] = Dial(dial(), c.addresses, c.port, c.limit);
    EXPECT_EQ(got.error ? got.error->Text() : "", c.error) << c.name;
    EXPECT_EQ(got.refused, c.refused) << c.name;
    // Only ConnectAny leaves a connection open, and only one that opened.
    EXPECT_EQ(kept_open, c.error.empty() && !touch()) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.remote, asio::ip::tcp::endpoint(kLoopback, c.port)) << c.name;
    EXPECT_FALSE(got.close_error) << c.name;
  }
  // Every accepted connection arrived; TouchAny's were closed without a byte sent.
  for (int accepted = 0; accepted < 2; ++accepted) {
    const int conn = listening.Accept(1000);
    ASSERT_GE(conn, 0) << accepted;
    if (touch()) {
      char byte;
      EXPECT_EQ(::recv(conn, &byte, 1, 0), 0);
    }
    ::close(conn);
  }
}

INSTANTIATE_TEST_SUITE_P(Dial, EitherDial, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TouchAny") : std::string("ConnectAny");
                         });

// Many attempts in flight at once, half to a target that never answers: each one that connects is
// told so as it happens, while the others run out their own time, and none is told twice or lost.
TEST(TouchAny, ManyAtOnceEachToldItsOwnOutcome) {
  constexpr int kEach = 200;
  LoopbackPort listening(4 * kEach);
  LoopbackPort silent(0);
  silent.FillQueue();
  std::atomic<int> connected{0};
  std::atomic<int> timed_out{0};
  const Clock::time_point start = Clock::now();
  support::RunToEnd(
      [](int each, std::uint16_t live, std::uint16_t dead, std::atomic<int>& ok,
         std::atomic<int>& late) -> asio::awaitable<void> {
        exec::TaskGroup group(co_await asio::this_coro::executor, [](std::exception_ptr) { ADD_FAILURE() << "fault"; });
        for (int i = 0; i < 2 * each; ++i) {
          // Deadlines spread and out of order, so the sweep meets them in every order.
          const Clock::duration limit = i % 2 ? 5s : 300ms + std::chrono::milliseconds(i % 7 * 20);
          group.Spawn([](std::uint16_t port, Clock::duration lim, std::atomic<int>& o,
                         std::atomic<int>& l) -> asio::awaitable<void> {
            const std::vector<asio::ip::address> addresses{kLoopback};
            DialResult r = co_await TouchAny(addresses, port, Clock::now() + lim);
            if (!r.error) ++o;
            if (r.error && r.error->Text().ends_with(": i/o timeout")) ++l;
          }(i % 2 ? live : dead, limit, ok, late));
        }
        co_await group.Wait();
      }(kEach, listening.port(), silent.port(), connected, timed_out),
      2);
  EXPECT_EQ(connected, kEach);
  EXPECT_EQ(timed_out, kEach);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  int accepted = 0;
  for (int conn = listening.Accept(); conn >= 0; conn = listening.Accept()) {
    ::close(conn);
    ++accepted;
  }
  EXPECT_EQ(accepted, kEach);
}

}  // namespace
}  // namespace hostprobe::net
