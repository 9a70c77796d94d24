// The exchange: a pooled connection or a fresh one, the request written, the head read under the
// header timer, and the connection kept or closed. Error causes follow the wording that operators
// of web probes already know from common HTTP clients ("dial tcp ...: connect: connection
// refused", "net/http: timeout awaiting response headers"), so a failure reads the same whichever
// tool reported it.
#include "http_client/client.h"

#include <sys/socket.h>

#include <cerrno>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/quote.h"
#include "base/str_cat.h"
#include "exec/sole_runner.h"
#include "http_client/connect.h"
#include "http_client/connection.h"
#include "http_client/head_reader.h"
#include "http_client/idle_pool.h"
#include "http_client/request.h"
#include "http_client/texts.h"
#include "http_client/tls.h"
#include "net/dial.h"
#include "net/texts.h"

namespace hostprobe::http_client {

base::Error SendFailure(const http::Url& url, std::string_view cause) {
  // Redacted() covers user information the URL grammar recognises; MaskPassword also covers a
  // scheme-less "user:secret@host" that parses as scheme "user" with an opaque rest.
  const std::string shown = http::MaskPassword(url.Redacted());
  const std::string inner = base::Error(std::string(cause)).Dump();
  return base::Error(base::StrCat({texts::kGetOp, " ", base::Quote(shown), ": ", cause}))
      .WithDump(std::string(texts::kSendErrorType),
                {{"Op", std::string(texts::kGetOp)}, {"URL", shown}, {"Err", inner, false}});
}

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error SendError(const Request& request, std::string cause) { return SendFailure(request.url, cause); }

// A time limit on one step of an exchange: past it the connection's socket is cancelled, which
// ends whatever the step awaits on it. Its handler shares ownership so that a late expiry never
// touches a finished step, nor the next exchange on a reused connection.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool timed_out = false;
  bool finished = false;

  void Stop() {
    finished = true;
    timer.cancel();
  }
};

std::shared_ptr<Watch> StartWatch(const std::shared_ptr<Connection>& conn, std::chrono::steady_clock::duration limit) {
  auto watch = std::make_shared<Watch>(conn->socket.get_executor());
  watch->timer.expires_after(limit);
  watch->timer.async_wait([watch, conn](const error_code& ec) {
    if (ec || watch->finished) return;
    watch->timed_out = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
  return watch;
}

template <typename Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kTuple);
  (void)n;
  co_return ec;
}

// Sends what the socket takes without waiting; returns the bytes sent, with `ec` set on a failure
// other than a full send buffer. MSG_NOSIGNAL as Asio's own sends: a closed peer is an error, not
// a signal.
std::size_t SendNow(asio::ip::tcp::socket& socket, std::string_view data, error_code& ec) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(socket.native_handle(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
    break;
  }
  return sent;
}

// What the head (or the failure to read one) tells a trace: when its first byte came, and the
// head's own facts when asked for.
void NoteHead(ExchangeTrace& trace, const HeadOutcome& outcome) {
  if (outcome.first_byte) {
    trace.times.Mark(base::ProbePhase::kFirstByte, *outcome.first_byte);
    trace.Enter(base::ProbePhase::kHead);
  }
  if (!outcome.head || !trace.want_facts) return;
  trace.http_version = outcome.head->proto;
  trace.head_bytes = outcome.head_bytes;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), tls(NewTlsContext(options.ca_file)) {}

  // What became of one request written on one connection.
  struct Attempt {
    HeadOutcome outcome;
    std::string failure;  // set when there is no head
    bool retryable = false;
  };

  // Always holds a result; optional because co_spawn needs a default-constructible one.
  asio::awaitable<std::optional<base::Result<Response>>> Exchange(Request request);
  // A fresh connection to host:port, TLS set up for https: the connection, or the cause of the
  // failure (its phase left in trace).
  asio::awaitable<base::Result<std::shared_ptr<Connection>>> Open(const std::string& host, const std::string& port,
                                                                  bool https, ExchangeTrace* trace);
  // Writes the request on conn and reads the answer's head; conn goes back to the pool when it
  // can serve again, and is closed otherwise.
  asio::awaitable<Attempt> RoundTrip(std::shared_ptr<Connection> conn, const std::string& key, const std::string& bytes,
                                     ExchangeTrace* trace);
  ClientOptions options;
  asio::ssl::context tls;
  std::shared_ptr<IdlePool> pool = std::make_shared<IdlePool>();
};

asio::awaitable<HttpClient::Impl::Attempt> HttpClient::Impl::RoundTrip(std::shared_ptr<Connection> conn,
                                                                       const std::string& key, const std::string& bytes,
                                                                       ExchangeTrace* trace) {
  Attempt attempt;
  error_code write_ec;
  bool write_timed_out = false;
  // A request almost always fits the socket's send buffer at once; only a write that has to wait
  // for room is awaited and watched.
  const std::size_t sent = conn->tls ? 0 : SendNow(conn->socket, bytes, write_ec);
  if (!write_ec && sent < bytes.size()) {
    // Each co_await stands alone: g++ 12 miscompiles co_await in the arms of a conditional.
    auto writing = StartWatch(conn, options.write_timeout);
    if (conn->tls) {
      write_ec = co_await WriteAll(*conn->tls, bytes);
    } else {
      write_ec = co_await WriteAll(conn->socket, std::string_view(bytes).substr(sent));
    }
    writing->Stop();
    write_timed_out = writing->timed_out;
  }
  if (write_ec) {
    conn->Close();
    attempt.failure =
        base::StrCat({texts::kWritePrefix, write_timed_out ? net::texts::kIoTimeout : net::Reason(write_ec)});
    attempt.retryable = !write_timed_out;
    co_return attempt;
  }
  if (trace != nullptr) trace->EndPhase(base::ProbePhase::kFirstByte);
  auto watch = StartWatch(conn, options.header_timeout);
  if (conn->tls) {
    attempt.outcome = co_await ReadHead(*conn->tls, watch->timed_out);
  } else {
    attempt.outcome = co_await ReadHead(conn->socket, watch->timed_out);
  }
  watch->Stop();
  if (trace != nullptr) NoteHead(*trace, attempt.outcome);
  if (!attempt.outcome.head) {
    conn->Close();
    attempt.failure = std::move(attempt.outcome.error);
    attempt.retryable = attempt.outcome.nothing_received;
    co_return attempt;
  }
  if (Reusable(attempt.outcome)) {
    CloseWithContext(pool, *conn->context);
    if (auto surplus = pool->Put(key, std::move(conn))) surplus->Close();
  } else {
    conn->Close();
  }
  co_return attempt;
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> HttpClient::Impl::Open(const std::string& host,
                                                                                  const std::string& port, bool https,
                                                                                  ExchangeTrace* trace) {
  auto connected = co_await Connect(host, port, kDialLimit, trace);
  if (!connected.ok()) co_return std::move(connected).error();
  std::shared_ptr<Connection> conn = std::move(*connected);
  if (trace != nullptr) trace->Enter(https ? base::ProbePhase::kTls : base::ProbePhase::kWrite);
  if (!https) co_return conn;
  auto shaking = StartWatch(conn, options.handshake_timeout);
  TlsFacts* facts = nullptr;
  if (trace != nullptr && trace->want_facts) {
    trace->tls = std::make_shared<TlsFacts>();
    facts = trace->tls.get();
  }
  auto handshake = co_await Handshake(*conn, tls, host, facts);
  shaking->Stop();
  if (shaking->timed_out) {
    conn->Close();
    co_return base::Error(std::string(texts::kHandshakeTimeout));
  }
  if (!handshake.ok()) {
    conn->Close();
    co_return std::move(handshake).error();
  }
  if (trace != nullptr) trace->EndPhase(base::ProbePhase::kWrite);
  co_return conn;
}

asio::awaitable<std::optional<base::Result<Response>>> HttpClient::Impl::Exchange(Request request) {
  const http::Url& url = request.url;
  const bool https = url.scheme == "https";
  const std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = https ? "443" : "80";

  const std::string bytes = RequestBytes(request);
  const auto ex = co_await asio::this_coro::executor;
  // The TLS server name and the verified name are the host, so the host covers them too.
  const std::string key = url.scheme + "://" + JoinHostPort(host, port);
  Attempt attempt;
  bool answered = false;
  // A pooled connection the target has meanwhile closed fails before any answer; as common
  // clients do for a GET, which is idempotent (RFC 9110 section 9.2.2), it is sent again once on
  // a fresh connection.
  ExchangeTrace* trace = request.trace;
  if (auto idle = pool->Take(key, &asio::query(ex, asio::execution::context))) {
    if (trace != nullptr) {
      trace->reused = true;
      trace->remote = idle->remote;
      trace->Enter(base::ProbePhase::kWrite);
    }
    attempt = co_await RoundTrip(std::move(idle), key, bytes, trace);
    answered = attempt.failure.empty() || !attempt.retryable;
  }

  if (!answered) {
    if (trace != nullptr) {
      // What the stale connection cost stays in the phases it took; the fresh one starts over.
      trace->reused = false;
      trace->Enter(base::ProbePhase::kDns);
    }
    auto opened = co_await Open(host, port, https, trace);
    if (!opened.ok()) co_return SendError(request, opened.error().Text());
    attempt = co_await RoundTrip(std::move(*opened), key, bytes, trace);
  }
  if (!attempt.failure.empty()) co_return SendError(request, std::move(attempt.failure));
  HeadOutcome& outcome = attempt.outcome;

  Response response;
  response.StatusCode = outcome.head->status_code;
  response.Status = outcome.head->status;
  response.head = std::move(*outcome.head);
  response.request_url = request.url;
  switch (response.StatusCode) {
    case 301: case 302: case 303: case 307: case 308: {
      const std::string_view location = response.Header("Location");
      if (location.empty()) break;
      auto target = response.request_url.ParseRef(location);
      if (!target.ok()) {
        if (trace != nullptr) trace->Enter(base::ProbePhase::kRedirect);
        // The location may carry credentials of its own; logs never show a password.
        co_return SendError(request, base::StrCat({texts::kBadLocationPrefix, base::Quote(http::MaskPassword(location)),
                                                   ": ", target.error().Text()}));
      }
      break;
    }
    default:
      break;
  }
  co_return response;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

asio::awaitable<base::Result<Response>> HttpClient::Do(Request request) {
  if (request.url.scheme != "http" && request.url.scheme != "https") {
    const std::string scheme = request.url.scheme;
    co_return SendError(request, base::StrCat({texts::kUnsupportedSchemePrefix, base::Quote(scheme)}));
  }
  if (request.url.host.empty()) co_return SendError(request, std::string(texts::kNoHost));
  // RFC 7617: credentials from the URL's user information when the caller set none.
  if (request.url.user && request.Header("Authorization").empty()) {
    const auto& user = *request.url.user;
    request.SetHeader("Authorization", BasicAuth(user.username, user.password));
  }
  if (request.trace != nullptr) request.trace->Enter(base::ProbePhase::kDns);
  const auto ex = co_await asio::this_coro::executor;
  // The exchange's handlers (its steps and the timer that cancels them) must not run at the same
  // time. On a context this thread runs alone they cannot; elsewhere a strand keeps them apart.
  if (exec::RunsAlone(ex)) co_return std::move(*co_await impl_->Exchange(std::move(request)));
  std::optional<base::Result<Response>> outcome;
  // A strand over the io_context's own executor rather than the polymorphic one: every handler of
  // the exchange passes through it, and each pass through a polymorphic inner executor allocates.
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    outcome = co_await asio::co_spawn(asio::make_strand(*io),
                                      impl_->Exchange(std::move(request)), asio::use_awaitable);
  } else {
    outcome = co_await asio::co_spawn(asio::make_strand(ex), impl_->Exchange(std::move(request)),
                                      asio::use_awaitable);
  }
  co_return std::move(*outcome);
}

void HttpClient::CloseIdleConnections() {
  // Closed outside the pool's lock, as the vector goes.
  impl_->pool->TakeAll(nullptr);
}

std::size_t HttpClient::IdleConnections() const { return impl_->pool->Size(); }

HttpClient& SharedClient() {
  // Never destroyed: probes may still run while static destructors do at exit.
  static HttpClient* const client = new HttpClient();
  return *client;
}

}  // namespace hostprobe::http_client
