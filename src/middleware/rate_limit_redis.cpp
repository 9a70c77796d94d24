#include "middleware/rate_limit_redis.h"

#include <openssl/sha.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "exec/parked_handler.h"
#include "net/resolve.h"

namespace hostprobe::middleware {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kKeyPrefix = "hostprobe:rl:";
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMostBackoff = 5000ms;
// Connecting and the setup commands (AUTH, SELECT, PING) together.
constexpr auto kConnectLimit = 1000ms;

// Counts the request and gives the window's standing in one atomic step. The expiry is set only
// when the key has none, so later requests never move the end of the window; a key that somehow
// lost its expiry gets one instead of counting forever.
constexpr const char* kCountScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "local t = redis.call('PTTL', KEYS[1]) "
    "if t < 0 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) t = tonumber(ARGV[1]) end "
    "return {n, t}";

// The name under which Redis keeps the script (SCRIPT LOAD answers the same), so that each count
// sends a 40-byte name instead of the script.
const std::string& CountScriptSha() {
  static const std::string sha = [] {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(kCountScript), std::strlen(kCountScript), digest);
    std::string hex;
    for (const unsigned char b : digest) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }();
  return sha;
}

std::string MaskedUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.find('@', from);
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string RedisEndpoint::Display() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

base::Result<RedisEndpoint> ParseRedisUrl(std::string_view url) {
  const auto refuse = [url] {
    return base::Error("hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not \"" +
                       MaskedUrl(url) + "\"");
  };
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return refuse();
  std::string_view rest = url.substr(kScheme.size());
  RedisEndpoint out;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return refuse();
    out.user = std::string(userinfo.substr(0, colon));
    out.password = std::string(userinfo.substr(colon + 1));
    if (out.password.empty()) return refuse();
    rest = rest.substr(at + 1);
  }
  std::string_view db;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && (!AllDigits(db) || db.size() > 5)) return refuse();
    if (!db.empty()) out.db = static_cast<std::uint32_t>(std::stoul(std::string(db)));
  }
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5) return refuse();
    const unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return refuse();
    out.port = static_cast<std::uint16_t>(n);
    rest = rest.substr(0, colon);
  }
  const bool name_like = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (rest.empty() || !name_like) return refuse();
  out.host = std::string(rest);
  return out;
}

RateLimitDecision DecisionFrom(const SharedWindow& window) {
  RateLimitDecision d;
  d.remaining = kRateLimitMax - window.hits;
  d.admitted = d.remaining >= 0;
  const std::int64_t seconds = (window.ttl_ms + 999) / 1000;
  d.resetIn = static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds, 1, kRateLimitWindowSeconds));
  return d;
}

// One Count waiting for its reply: completed once, by the reply, the time-out or the connection's
// end, whichever comes first. Used on the strand only.
struct RedisWindows::Call {
  Call(const RedisStrand& strand, std::unique_ptr<exec::ParkedHandler<std::optional<SharedWindow>>> h)
      : handler(std::move(h)), timer(strand) {}

  void Complete(std::optional<SharedWindow> result) {
    if (done) return;
    done = true;
    timer.cancel();
    std::move(*handler).Complete(result);
  }

  std::unique_ptr<exec::ParkedHandler<std::optional<SharedWindow>>> handler;
  asio::steady_timer timer;
  bool done = false;
};

RedisWindows::RedisWindows(asio::io_context& io, RedisEndpoint endpoint, std::chrono::milliseconds timeout)
    : strand_(asio::make_strand(io)),
      endpoint_(std::move(endpoint)),
      timeout_(timeout),
      backoff_(kFirstBackoff),
      retry_(strand_),
      connect_timer_(strand_) {}

std::shared_ptr<RedisWindows> RedisWindows::Start(asio::io_context& io, RedisEndpoint endpoint,
                                                  std::chrono::milliseconds timeout) {
  std::shared_ptr<RedisWindows> windows(new RedisWindows(io, std::move(endpoint), timeout));
  windows->self_ = windows;
  asio::post(windows->strand_, [w = windows.get()] { w->Connect(); });
  return windows;
}

void RedisWindows::Connect() {
  asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        // Looked up again at each attempt, so a moved Redis (a new service address) is found.
        auto addresses = co_await net::ResolveHostAsync(endpoint_.host);
        if (!addresses.ok() || addresses->empty()) {
          Failed(addresses.ok() ? "no address for " + endpoint_.host : addresses.error().Text());
          co_return;
        }
        const std::string ip = addresses->front().to_string();
        redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), endpoint_.port);
        if (ac == nullptr) {
          Failed("cannot allocate a connection");
          co_return;
        }
        if (ac->err != 0 || !AttachAsio(ac, strand_)) {
          const std::string why = ac->err != 0 ? ac->errstr : "no socket";
          redisAsyncFree(ac);
          Failed(why);
          co_return;
        }
        ac->data = this;
        ac_ = ac;
        redisAsyncSetDisconnectCallback(ac, OnDisconnect);
        // Set last: it asks for the first write readiness, which tells that the connection is made.
        redisAsyncSetConnectCallback(ac, OnConnect);
        connect_timer_.expires_after(kConnectLimit);
        connect_timer_.async_wait([this, ac](const boost::system::error_code& ec) {
          if (!ec && ac_ == ac && !Up()) Drop("no answer within " + std::to_string(kConnectLimit.count()) + "ms");
        });
      },
      asio::detached);
}

void RedisWindows::OnConnect(const redisAsyncContext* c, int status) {
  auto* self = static_cast<RedisWindows*>(c->data);
  if (c != self->ac_) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this callback.
    self->ac_ = nullptr;
    self->Failed(c->errstr);
    return;
  }
  auto* ac = const_cast<redisAsyncContext*>(c);
  const RedisEndpoint& e = self->endpoint_;
  if (!e.password.empty()) {
    if (e.user.empty()) {
      redisAsyncCommand(ac, OnSetupReply, nullptr, "AUTH %b", e.password.data(), e.password.size());
    } else {
      redisAsyncCommand(ac, OnSetupReply, nullptr, "AUTH %b %b", e.user.data(), e.user.size(), e.password.data(),
                        e.password.size());
    }
  }
  if (e.db != 0) redisAsyncCommand(ac, OnSetupReply, nullptr, "SELECT %u", e.db);
  // Loaded on every connection: a restarted Redis has forgotten it.
  redisAsyncCommand(ac, OnSetupReply, nullptr, "SCRIPT LOAD %s", kCountScript);
  // The PING's answer marks the end of the setup: a non-null privdata.
  redisAsyncCommand(ac, OnSetupReply, self, "PING");
}

void RedisWindows::OnSetupReply(redisAsyncContext* c, void* reply, void* privdata) {
  auto* self = static_cast<RedisWindows*>(c->data);
  if (c != self->ac_ || reply == nullptr) return;
  const auto* r = static_cast<const redisReply*>(reply);
  if (r->type == REDIS_REPLY_ERROR) {
    self->Drop(std::string(r->str, r->len));
    return;
  }
  if (privdata != nullptr) self->Ready();
}

void RedisWindows::OnDisconnect(const redisAsyncContext* c, int /*status*/) {
  auto* self = static_cast<RedisWindows*>(c->data);
  if (c != self->ac_) return;  // one we dropped ourselves
  self->ac_ = nullptr;
  self->Failed(c->err != 0 ? c->errstr : "connection closed");
}

void RedisWindows::Ready() {
  connect_timer_.cancel();
  last_reply_ = std::chrono::steady_clock::now();
  backoff_ = kFirstBackoff;
  up_.store(true, std::memory_order_relaxed);
  metrics::Global().redis_up.Set(1);
  if (outage_) {
    outage_ = false;
    logging::Info("Rate-limit windows are shared in Redis at " + endpoint_.Display() + " again");
  }
}

void RedisWindows::Drop(const std::string& reason) {
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    // Replies still owed end with a null reply, which completes their calls; from inside a
    // hiredis callback the free waits until that callback returns.
    redisAsyncFree(ac);
  }
  Failed(reason);
}

void RedisWindows::Failed(const std::string& reason) {
  up_.store(false, std::memory_order_relaxed);
  metrics::Global().redis_up.Set(0);
  metrics::Global().redis_errors.Add();
  connect_timer_.cancel();
  if (!outage_) {
    outage_ = true;
    // Once per outage, however many requests it affects.
    logging::log("Rate-limit windows in Redis at " + endpoint_.Display() + " are unavailable (" + reason +
                     "); counting in memory until it is back",
                 "WARNING");
  }
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kMostBackoff));
  retry_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && ac_ == nullptr) Connect();
  });
}

asio::awaitable<std::optional<SharedWindow>> RedisWindows::Count(const std::string& key) {
  if (!Up()) co_return std::nullopt;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<SharedWindow>)>(
      [this](auto handler, std::string k) {
        auto call = std::make_shared<Call>(strand_, exec::Park<std::optional<SharedWindow>>(std::move(handler)));
        asio::post(strand_, [this, call, k = std::move(k)] { Issue(call, k); });
      },
      asio::use_awaitable, std::string(kKeyPrefix) + key);
}

void RedisWindows::Issue(const std::shared_ptr<Call>& call, const std::string& key) {
  if (ac_ == nullptr || !Up()) {
    call->Complete(std::nullopt);
    return;
  }
  auto* holder = new std::shared_ptr<Call>(call);
  const int rc = redisAsyncCommand(ac_, OnCount, holder, "EVALSHA %s 1 %b %u", CountScriptSha().c_str(), key.data(),
                                   key.size(), static_cast<unsigned>(kRateLimitWindowSeconds * 1000));
  if (rc != REDIS_OK) {
    delete holder;
    call->Complete(std::nullopt);
    return;
  }
  call->timer.expires_after(timeout_);
  call->timer.async_wait([this, call](const boost::system::error_code& ec) {
    if (ec || call->done) return;
    call->Complete(std::nullopt);
    metrics::Global().redis_errors.Add();
    // One late reply on a busy machine is no outage while other replies keep coming (or wait
    // unread in the socket behind this timer); a Redis that has said nothing for a whole time-out
    // is treated as away, since every request behind this one would wait as long.
    int unread = 0;
    const bool answering = ac_ != nullptr && ioctl(ac_->c.fd, FIONREAD, &unread) == 0 && unread > 0;
    if (!answering && std::chrono::steady_clock::now() - last_reply_ >= timeout_) {
      Drop("no answer within " + std::to_string(timeout_.count()) + "ms");
    }
  });
}

void RedisWindows::OnCount(redisAsyncContext* c, void* reply, void* privdata) {
  const std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(privdata));
  Call& call = **holder;
  // Null: the connection ended before the reply; whoever ended it has started the outage.
  if (reply == nullptr) {
    call.Complete(std::nullopt);
    return;
  }
  auto* self = static_cast<RedisWindows*>(c->data);
  if (c == self->ac_) self->last_reply_ = std::chrono::steady_clock::now();
  const auto* r = static_cast<const redisReply*>(reply);
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_INTEGER &&
      r->element[1]->type == REDIS_REPLY_INTEGER) {
    call.Complete(SharedWindow{r->element[0]->integer, r->element[1]->integer});
    return;
  }
  call.Complete(std::nullopt);
  if (c == self->ac_) {
    self->Drop(r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "unexpected reply to the count");
  }
}

}  // namespace hostprobe::middleware
