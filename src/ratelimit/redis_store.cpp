#include "ratelimit/redis_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "exec/parked_handler.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "net/resolve.h"
#include "ratelimit/texts.h"

namespace hostprobe::ratelimit {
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

std::string Within(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + std::to_string(limit.count()) + std::string(texts::kMilliseconds);
}

std::string TooLarge() {
  return std::string(texts::kReplyTooLarge) + std::to_string(RedisStore::kMostReplyBytes) + std::string(texts::kBytes);
}

bool IsCountReply(const redisReply* r) {
  return r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_INTEGER &&
         r->element[1]->type == REDIS_REPLY_INTEGER;
}

}  // namespace

Decision DecisionFrom(const SharedWindow& window) {
  Decision d;
  d.remaining = kMaxRequests - window.hits;
  d.admitted = d.remaining >= 0;
  const std::int64_t seconds = (window.ttl_ms + 999) / 1000;
  d.reset_in = static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds, 1, kWindowSeconds));
  return d;
}

// One Count waiting for its reply: completed once, by the reply, the time-out or the connection's
// end, whichever comes first. Used on the strand only.
struct RedisStore::Call {
  Call(const RedisStrand& strand, std::unique_ptr<exec::ParkedHandler<std::optional<Decision>>> h)
      : handler(std::move(h)), timer(strand) {}

  void Complete(std::optional<Decision> result) {
    if (done) return;
    done = true;
    timer.cancel();
    std::move(*handler).Complete(result);
  }

  std::unique_ptr<exec::ParkedHandler<std::optional<Decision>>> handler;
  asio::steady_timer timer;
  bool done = false;
};

RedisStore::RedisStore(asio::io_context& io, RedisEndpoint endpoint, std::chrono::milliseconds timeout)
    : strand_(asio::make_strand(io)),
      endpoint_(std::move(endpoint)),
      timeout_(timeout),
      backoff_(kFirstBackoff),
      retry_(strand_),
      connect_timer_(strand_) {}

std::shared_ptr<RedisStore> RedisStore::Start(asio::io_context& io, RedisEndpoint endpoint,
                                              std::chrono::milliseconds timeout) {
  std::shared_ptr<RedisStore> store(new RedisStore(io, std::move(endpoint), timeout));
  store->self_ = store;
  asio::post(store->strand_, [s = store.get()] { s->Connect(); });
  return store;
}

void RedisStore::Stop() {
  asio::post(strand_, [this] {
    stopped_ = true;
    up_.store(false, std::memory_order_relaxed);
    retry_.cancel();
    connect_timer_.cancel();
    if (ac_ != nullptr) {
      redisAsyncContext* ac = std::exchange(ac_, nullptr);
      redisAsyncFree(ac);
    }
    // The last use of `this` here: the caller may hold no other reference.
    const std::shared_ptr<RedisStore> last = std::move(self_);
  });
}

void RedisStore::Connect() {
  if (stopped_) return;
  asio::co_spawn(strand_, Dial(), asio::detached);
}

asio::awaitable<void> RedisStore::Dial() {
  // Looked up again at each attempt, so a moved Redis (a new service address) is found.
  auto addresses = co_await net::ResolveHostAsync(endpoint_.host);
  if (stopped_) co_return;
  if (!addresses.ok() || addresses->empty()) {
    Failed(addresses.ok() ? std::string(texts::kNoAddressFor) + endpoint_.host : addresses.error().Text());
    co_return;
  }
  const std::string ip = addresses->front().to_string();
  redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), endpoint_.port);
  if (ac == nullptr) {
    Failed(std::string(texts::kCannotAllocate));
    co_return;
  }
  auto meter = std::make_shared<ReplyMeter>(kMostReplyBytes);
  if (ac->err != 0 || !AttachAsio(ac, strand_, meter, [this] { Drop(TooLarge()); })) {
    const std::string why = ac->err != 0 ? std::string(ac->errstr) : std::string(texts::kNoSocket);
    redisAsyncFree(ac);
    Failed(why);
    co_return;
  }
  ac->data = this;
  ac_ = ac;
  meter_ = std::move(meter);
  redisAsyncSetDisconnectCallback(ac, OnDisconnect);
  // Set last: it asks for the first write readiness, which tells that the connection is made.
  redisAsyncSetConnectCallback(ac, OnConnect);
  connect_timer_.expires_after(kConnectLimit);
  connect_timer_.async_wait([this, ac](const boost::system::error_code& ec) {
    if (!ec && ac_ == ac && !Up()) Drop(Within(texts::kNoAnswerWithin, kConnectLimit));
  });
}

void RedisStore::OnConnect(const redisAsyncContext* c, int status) {
  auto* self = static_cast<RedisStore*>(c->data);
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

void RedisStore::OnSetupReply(redisAsyncContext* c, void* reply, void* privdata) {
  auto* self = static_cast<RedisStore*>(c->data);
  if (c != self->ac_ || reply == nullptr) return;
  self->NoteLargest();
  const auto* r = static_cast<const redisReply*>(reply);
  if (r->type == REDIS_REPLY_ERROR) {
    self->Drop(std::string(r->str, r->len));
    return;
  }
  if (privdata != nullptr) self->Ready();
}

void RedisStore::OnDisconnect(const redisAsyncContext* c, int /*status*/) {
  auto* self = static_cast<RedisStore*>(c->data);
  if (c != self->ac_) return;  // one we dropped ourselves
  self->ac_ = nullptr;
  self->NoteLargest();
  // A reply past the bound fails hiredis's read with its own words ("Out of memory").
  if (self->meter_ && self->meter_->exceeded) {
    self->Failed(TooLarge());
  } else {
    self->Failed(c->err != 0 ? std::string(c->errstr) : std::string(texts::kConnectionClosed));
  }
}

void RedisStore::NoteLargest() {
  if (meter_ && meter_->largest > largest_reply_.load(std::memory_order_relaxed)) {
    largest_reply_.store(meter_->largest, std::memory_order_relaxed);
  }
}

void RedisStore::Ready() {
  connect_timer_.cancel();
  last_reply_ = std::chrono::steady_clock::now();
  backoff_ = kFirstBackoff;
  // The entry first: whoever sees Up() change finds the entry that marks it written.
  if (outage_) {
    outage_ = false;
    logging::Info(std::string(texts::kBackAgain) + endpoint_.Display() + std::string(texts::kBackAgainEnd));
  }
  up_.store(true, std::memory_order_relaxed);
  metrics::Global().redis_up.Set(1);
}

void RedisStore::Drop(const std::string& reason) {
  NoteLargest();
  if (ac_ != nullptr) {
    redisAsyncContext* ac = std::exchange(ac_, nullptr);
    // Replies still owed end with a null reply, which completes their calls; from inside a
    // hiredis callback the free waits until that callback returns.
    redisAsyncFree(ac);
  }
  Failed(reason);
}

void RedisStore::Failed(const std::string& reason) {
  connect_timer_.cancel();
  // The entry first, as in Ready.
  if (!outage_) {
    outage_ = true;
    // Once per outage, however many requests it affects.
    logging::log(std::string(texts::kOutage) + endpoint_.Display() + std::string(texts::kOutageReason) + reason +
                     std::string(texts::kOutageEnd),
                 texts::kOutageSeverity);
  }
  up_.store(false, std::memory_order_relaxed);
  metrics::Global().redis_up.Set(0);
  metrics::Global().redis_errors.Add();
  if (stopped_) return;
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kMostBackoff));
  retry_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && ac_ == nullptr) Connect();
  });
}

asio::awaitable<std::optional<Decision>> RedisStore::Count(const std::string& key) {
  if (!Up()) co_return std::nullopt;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Decision>)>(
      [this](auto handler, std::string k) {
        auto call = std::make_shared<Call>(strand_, exec::Park<std::optional<Decision>>(std::move(handler)));
        asio::post(strand_, [this, call, k = std::move(k)] { Issue(call, k); });
      },
      asio::use_awaitable, std::string(kKeyPrefix) + key);
}

void RedisStore::Issue(const std::shared_ptr<Call>& call, const std::string& key) {
  if (ac_ == nullptr || !Up()) {
    call->Complete(std::nullopt);
    return;
  }
  auto* holder = new std::shared_ptr<Call>(call);
  const int rc = redisAsyncCommand(ac_, OnCount, holder, "EVALSHA %s 1 %b %u", CountScriptSha().c_str(), key.data(),
                                   key.size(), static_cast<unsigned>(kWindowSeconds * 1000));
  if (rc != REDIS_OK) {
    delete holder;
    call->Complete(std::nullopt);
    return;
  }
  call->timer.expires_after(timeout_);
  call->timer.async_wait([this, call](const boost::system::error_code& ec) {
    if (!ec && !call->done) Late(call);
  });
}

void RedisStore::Late(const std::shared_ptr<Call>& call) {
  // Its reply may have come in time and only wait unread behind this timer on a busy strand.
  if (ac_ != nullptr) ReadNow(ac_);
  if (call->done) return;
  call->Complete(std::nullopt);
  metrics::Global().redis_errors.Add();
  if (ac_ == nullptr) return;  // the read ended the connection, and the outage has begun
  // A reply begun and not finished within the time-out is a fault of the connection, however many
  // bytes keep trickling in. One late reply on a busy machine is no outage while other replies keep
  // coming; a Redis that has said nothing for a whole time-out is treated as away, since every
  // request behind this one would wait as long.
  if (ReplyUnderway(ac_)) {
    Drop(Within(texts::kReplyIncomplete, timeout_));
  } else if (std::chrono::steady_clock::now() - last_reply_ >= timeout_) {
    Drop(Within(texts::kNoAnswerWithin, timeout_));
  }
}

void RedisStore::OnCount(redisAsyncContext* c, void* reply, void* privdata) {
  const std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(privdata));
  Call& call = **holder;
  // Null: the connection ended before the reply; whoever ended it has started the outage.
  if (reply == nullptr) {
    call.Complete(std::nullopt);
    return;
  }
  auto* self = static_cast<RedisStore*>(c->data);
  if (c == self->ac_) {
    self->last_reply_ = std::chrono::steady_clock::now();
    self->NoteLargest();
  }
  const auto* r = static_cast<const redisReply*>(reply);
  if (IsCountReply(r)) {
    call.Complete(DecisionFrom(SharedWindow{r->element[0]->integer, r->element[1]->integer}));
    return;
  }
  call.Complete(std::nullopt);
  if (c == self->ac_) {
    self->Drop(r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : std::string(texts::kUnexpectedReply));
  }
}

}  // namespace hostprobe::ratelimit
