// Error causes follow the wording that operators of web probes already know from common HTTP
// clients ("dial tcp ...: connect: connection refused", "net/http: timeout awaiting response
// headers"), so a failure reads the same whichever tool reported it.
#include "helper/helper.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.h"
#include "base/quote.h"
#include "net/fd_gate.h"
#include "net/resolve.h"

namespace hostprobe::helper {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The system's own reason, lower-cased at the front like the errno texts people see elsewhere.
std::string Reason(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = base::ToLowerAscii(m[0]);
  return m;
}

std::string JoinHostPort(const std::string& host, std::string_view port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

// RFC 3986 section 3.2.3: "host:" means the default port; the empty port is dropped.
std::string RemoveEmptyPort(std::string host) {
  if (!host.empty() && host.back() == ':' && host.find(']', host.rfind(':')) == std::string::npos) host.pop_back();
  return host;
}

// RFC 3986 section 3.2.3: a port is any run of digits, leading zeros included ("000080" is 80);
// only its value has to be a TCP port. Empty when it is not one.
std::optional<unsigned short> TcpPort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

base::Error SendError(const Request& request, std::string cause) {
  // Redacted() covers user information the URL grammar recognises; MaskPassword also covers a
  // scheme-less "user:secret@host" that parses as scheme "user" with an opaque rest.
  const std::string url = http::MaskPassword(request.url.Redacted());
  const std::string inner = base::Error(cause).Dump();
  return base::Error("Get " + base::Quote(url) + ": " + cause)
      .WithDump("*url.Error", {{"Op", "Get"}, {"URL", url}, {"Err", inner, false}});
}

std::vector<std::string> SubjectAltNames(X509* cert, bool want_ip) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (!want_ip && gn->type == GEN_DNS) {
      const auto* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (want_ip && gn->type == GEN_IPADD) {
      const auto* s = gn->d.iPAddress;
      const unsigned char* p = ASN1_STRING_get0_data(s);
      const int len = ASN1_STRING_length(s);
      if (len == 4) {
        names.push_back(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]}).to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(p, p + 16, b.begin());
        names.push_back(asio::ip::make_address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The reason a handshake failed, in the words of certificate verification where that was it.
std::string HandshakeFailure(SSL* ssl, const error_code& ec, const std::string& host, bool is_ip,
                             const std::vector<std::string>& names) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    std::string why;
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        if (names.empty()) {
          why = is_ip ? "x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs"
                      : "x509: certificate is not valid for any names, but wanted to match " + host;
        } else {
          why = "x509: certificate is valid for " + Join(names) + ", not " + host;
        }
        break;
      }
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        why = "x509: certificate signed by unknown authority";
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        why = std::string("x509: certificate has expired or is not yet valid: ") +
              X509_verify_cert_error_string(verify);
        break;
      default:
        why = std::string("x509: ") + X509_verify_cert_error_string(verify);
    }
    return "tls: failed to verify certificate: " + why;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return std::string("tls: ") + reason;
  }
  return Reason(ec);
}

// RFC 9112 section 6.3: without Transfer-Encoding, a Content-Length that is not one decimal length
// leaves the framing invalid, and the response is discarded even though its body is never read.
// Repeats of one value are tolerated (RFC 9110 section 8.6); differing ones never are.
std::optional<std::string> FramingFailure(const http::ResponseHead& head) {
  std::vector<std::string_view> lengths;
  bool transfer_encoding = false;
  for (const auto& field : head.headers) {
    if (base::EqualsIgnoreCase(field.name, "Content-Length")) lengths.push_back(field.value);
    if (base::EqualsIgnoreCase(field.name, "Transfer-Encoding")) transfer_encoding = true;
  }
  if (lengths.empty()) return std::nullopt;
  for (const std::string_view length : lengths) {
    if (length == lengths.front()) continue;
    std::string got = "[";
    for (std::size_t i = 0; i < lengths.size(); ++i) got.append(i == 0 ? "" : " ").append(base::Quote(lengths[i]));
    return "http: message cannot contain multiple Content-Length headers; got " + got + "]";
  }
  if (transfer_encoding || head.status_code == 204 || head.status_code == 304) return std::nullopt;
  const std::string_view length = lengths.front();
  if (length.empty()) return "invalid empty Content-Length " + base::Quote(length);
  // A length fits 63 bits: past leading zeros, 18 digits always do and 19 only up to 2^63 - 1.
  const bool digits = std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string_view significant = length;
  while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
  if (!digits || significant.size() > 19 || (significant.size() == 19 && significant > "9223372036854775807")) {
    return "bad Content-Length " + base::Quote(length);
  }
  return std::nullopt;
}

// One socket, with its TLS session when there is one. Asio stream operations are not
// thread-safe, so only one exchange at a time uses a connection; between exchanges it waits in
// the idle pool, still holding its descriptor permit. Members are destroyed bottom-up: the socket
// closes before the permit is given back.
struct Connection {
  Connection(const asio::any_io_executor& ex, net::DescriptorGate::Permit p)
      : permit(std::move(p)), context(&asio::query(ex, asio::execution::context)), socket(ex) {}
  net::DescriptorGate::Permit permit;
  asio::execution_context* context;  // whose reactor the socket is registered with
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  std::vector<std::string> leaf_names;  // the server certificate's names, for a mismatch message
};

// The header timer of one exchange. Its handler shares ownership so that a late expiry never
// touches a finished exchange, nor the next exchange on a reused connection.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool timed_out = false;
  bool finished = false;
};

template <typename Stream>
asio::awaitable<error_code> WriteAll(Stream& stream, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kTuple);
  (void)n;
  co_return ec;
}

struct HeadOutcome {
  std::optional<http::ResponseHead> head;
  std::string error;
  bool nothing_received = false;  // the connection ended before any byte of a response
  bool surplus = false;           // bytes followed the head, so the connection cannot serve again
};

// Reads heads until a final one (RFC 9110 section 15.2: 1xx answers other than 101 precede it).
// Lines are scanned once each as they arrive, so a target that drips its head byte by byte costs
// linear time, not quadratic.
template <typename Stream>
asio::awaitable<HeadOutcome> ReadHead(Stream& stream, const Watch& watch) {
  constexpr int kMax1xx = 5;
  int informational = 0;
  std::string buf;
  std::size_t line_start = 0;  // start of the first line of buf not yet seen whole
  bool received = false;       // any byte at all, 1xx heads included
  bool status_seen = false;    // the status line of the current head has arrived and is valid
  // Read straight into buf, a little at a time: heads are short, and a buffer in this coroutine's
  // frame would be held by every probe in flight.
  constexpr std::size_t kReadStep = 2048;
  for (;;) {
    std::optional<std::size_t> head_end;
    for (auto lf = buf.find('\n', line_start); lf != std::string::npos; lf = buf.find('\n', line_start)) {
      std::string_view line = std::string_view(buf).substr(line_start, lf - line_start);
      line_start = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!status_seen) {
        // A bad status line fails at once rather than when the rest of a head never comes.
        auto status = http::ParseStatusLine(line);
        if (!status.ok()) co_return HeadOutcome{std::nullopt, status.error().Text()};
        status_seen = true;
      } else if (line.empty()) {
        head_end = lf + 1;
        break;
      }
    }
    if (head_end) {
      auto head = http::ParseResponseHead(std::string_view(buf).substr(0, *head_end));
      if (!head.ok()) co_return HeadOutcome{std::nullopt, head.error().Text()};
      const int code = head->status_code;
      if (code >= 100 && code <= 199 && code != 101) {
        if (++informational > kMax1xx) co_return HeadOutcome{std::nullopt, "net/http: too many 1xx informational responses"};
        buf.erase(0, *head_end);
        line_start = 0;
        status_seen = false;
        continue;
      }
      if (auto failure = FramingFailure(*head)) co_return HeadOutcome{std::nullopt, std::move(*failure)};
      HeadOutcome done{std::move(*head), {}};
      done.surplus = buf.size() > *head_end;
      co_return done;
    }
    if (watch.timed_out) co_return HeadOutcome{std::nullopt, "net/http: timeout awaiting response headers"};
    if (buf.size() >= http::kMaxResponseHeadBytes) {
      co_return HeadOutcome{std::nullopt, "net/http: server response headers exceeded " +
                                              std::to_string(http::kMaxResponseHeadBytes) + " bytes; aborted"};
    }
    const std::size_t room = std::min(kReadStep, http::kMaxResponseHeadBytes - buf.size());
    const std::size_t before = buf.size();
    buf.resize(before + room);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data() + before, room), kTuple);
    buf.resize(before + n);
    received = received || n > 0;
    if (!ec) continue;
    if (watch.timed_out) co_return HeadOutcome{std::nullopt, "net/http: timeout awaiting response headers"};
    if (!received) {
      HeadOutcome none{std::nullopt, (ec == asio::error::eof || ec == ssl::error::stream_truncated) ? "EOF" : "read tcp: " + Reason(ec)};
      none.nothing_received = true;
      co_return none;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (buf.empty()) co_return HeadOutcome{std::nullopt, "EOF"};
      if (!status_seen) {
        // What arrived is the whole status line the target will ever send.
        std::string_view line = buf;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto status = http::ParseStatusLine(line);
        if (!status.ok()) co_return HeadOutcome{std::nullopt, status.error().Text()};
      }
      co_return HeadOutcome{std::nullopt, "unexpected EOF"};
    }
    co_return HeadOutcome{std::nullopt, "read tcp: " + Reason(ec)};
  }
}

std::string RequestBytes(const Request& request) {
  std::string out = "GET " + request.url.RequestURI() + " HTTP/1.1\r\nHost: ";
  std::string host = request.url.host;
  // RFC 6874 zone identifiers are local to this machine and never go on the wire.
  if (const auto zone = host.find('%'); zone != std::string::npos && host.starts_with("[")) {
    host = host.substr(0, zone) + host.substr(host.find(']'));
  }
  out += host;
  out += "\r\n";
  if (auto ua = request.Header("User-Agent"); !ua.empty()) {
    out.append("User-Agent: ").append(ua).append("\r\n");
  }
  std::vector<const http::ResponseField*> rest;
  for (const auto& h : request.headers) {
    if (!base::EqualsIgnoreCase(h.name, "User-Agent")) rest.push_back(&h);
  }
  std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* h : rest) out.append(h->name).append(": ").append(h->value).append("\r\n");
  if (request.Header("Accept-Encoding").empty() && request.Header("Range").empty()) {
    out += "Accept-Encoding: gzip\r\n";
  }
  out += "\r\n";
  return out;
}

// Whether any Connection header of the head lists the token (RFC 9110 section 7.6.1).
bool ConnectionOption(const http::ResponseHead& head, std::string_view token) {
  for (const auto& field : head.headers) {
    if (!base::EqualsIgnoreCase(field.name, "Connection")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (base::EqualsIgnoreCase(item, token)) return true;
    }
  }
  return false;
}

// A connection can serve another request once the head is read only if the whole message has
// been read, which is so when there is no body (RFC 9112 section 6.3: 204 and 304 never have one,
// and a Content-Length of 0 without Transfer-Encoding frames an empty one), and only if the
// target keeps it open (RFC 9112 section 9.3: HTTP/1.1 persists unless "close" is sent, HTTP/1.0
// only with "keep-alive").
bool Reusable(const HeadOutcome& outcome) {
  if (!outcome.head || outcome.surplus) return false;
  const http::ResponseHead& head = *outcome.head;
  bool empty = head.status_code == 204 || head.status_code == 304;
  if (!empty && head.status_code >= 200) {
    bool transfer_encoding = false;
    for (const auto& field : head.headers) transfer_encoding = transfer_encoding || base::EqualsIgnoreCase(field.name, "Transfer-Encoding");
    empty = !transfer_encoding && head.Get("Content-Length") == "0";
  }
  if (!empty) return false;
  if (ConnectionOption(head, "close")) return false;
  if (head.major == 1 && head.minor >= 1) return true;
  return head.major == 1 && head.minor == 0 && ConnectionOption(head, "keep-alive");
}

// Idle connections by destination. A socket belongs to the execution context it was opened on,
// so a connection is handed only to exchanges running there.
class IdlePool {
 public:
  static constexpr std::size_t kPerKey = 2;

  std::shared_ptr<Connection> Take(const std::string& key, asio::execution_context* context) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    for (auto c = list.rbegin(); c != list.rend(); ++c) {
      if ((*c)->context != context) continue;
      auto conn = std::move(*c);
      list.erase(std::next(c).base());
      if (list.empty()) idle_.erase(it);
      return conn;
    }
    return nullptr;
  }

  // Returns the connection back when the key already has its share, for the caller to close.
  std::shared_ptr<Connection> Put(const std::string& key, std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    if (list.size() >= kPerKey) return conn;
    list.push_back(std::move(conn));
    return nullptr;
  }

  // Removes the idle connections (of one context, or all when null), for the caller to close
  // outside the lock.
  std::vector<std::shared_ptr<Connection>> TakeAll(asio::execution_context* context) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        if (context == nullptr || (*c)->context == context) {
          out.push_back(std::move(*c));
          c = list.erase(c);
        } else {
          ++c;
        }
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    return out;
  }

  std::size_t Size() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
};

// A socket must be closed while its execution context's services still exist. This service,
// added to a context after its socket services, is shut down before them and closes whatever
// idle connections of that context the pools still hold.
class PoolReaper final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

  void Track(const std::shared_ptr<IdlePool>& pool) {
    std::lock_guard lock(mutex_);
    for (auto it = pools_.begin(); it != pools_.end();) {
      const auto live = it->lock();
      if (live == pool) return;
      it = live ? std::next(it) : pools_.erase(it);
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<IdlePool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->TakeAll(&context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<IdlePool>> pools_;
};

}  // namespace

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + password.size() + 1);
  pair.append(user).append(":").append(password);
  return "Basic " + Base64(pair);
}

void Request::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (base::EqualsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

base::Result<Request> NewRequest(std::string_view url) {
  auto parsed = http::Url::Parse(url);
  if (!parsed.ok()) return std::move(parsed).error();
  Request request;
  request.url = std::move(*parsed);
  request.url.host = RemoveEmptyPort(std::move(request.url.host));
  return request;
}

struct HttpClient::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), tls(ssl::context::tls_client) {
    error_code ignored;
    if (options.ca_file.empty()) {
      tls.set_default_verify_paths(ignored);
    } else {
      tls.load_verify_file(options.ca_file, ignored);
    }
    tls.set_verify_mode(ssl::verify_peer, ignored);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Only HTTP/1.1 is spoken, so only HTTP/1.1 is offered (RFC 7301).
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls.native_handle(), kAlpn, sizeof kAlpn);
  }

  // What became of one request written on one connection.
  struct Attempt {
    HeadOutcome outcome;
    std::string failure;  // set when there is no head
    bool retryable = false;
  };

  asio::awaitable<base::Result<Response>> Exchange(Request request);
  // Writes the request on conn and reads the answer's head; conn goes back to the pool when it
  // can serve again, and is closed otherwise.
  asio::awaitable<Attempt> RoundTrip(std::shared_ptr<Connection> conn, const std::string& key,
                                     const std::string& bytes);
  // co_spawn needs a default-constructible result.
  asio::awaitable<std::optional<base::Result<Response>>> ExchangeOnStrand(Request request) {
    co_return co_await Exchange(std::move(request));
  }

  ClientOptions options;
  ssl::context tls;
  std::shared_ptr<IdlePool> pool = std::make_shared<IdlePool>();
};

asio::awaitable<HttpClient::Impl::Attempt> HttpClient::Impl::RoundTrip(std::shared_ptr<Connection> conn,
                                                                       const std::string& key,
                                                                       const std::string& bytes) {
  const auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(ex);
  auto close = [&conn]() {
    error_code ignored;
    conn->socket.close(ignored);
  };
  Attempt attempt;
  // Each co_await stands alone: g++ 12 miscompiles co_await in the arms of a conditional.
  error_code write_ec;
  if (conn->tls) {
    write_ec = co_await WriteAll(*conn->tls, bytes);
  } else {
    write_ec = co_await WriteAll(conn->socket, bytes);
  }
  if (write_ec) {
    close();
    attempt.failure = "write tcp: " + Reason(write_ec);
    attempt.retryable = true;
    co_return attempt;
  }
  watch->timer.expires_after(options.header_timeout);
  watch->timer.async_wait([watch, conn](const error_code& ec) {
    if (ec || watch->finished) return;
    watch->timed_out = true;
    error_code ignored;
    conn->socket.cancel(ignored);
  });
  if (conn->tls) {
    attempt.outcome = co_await ReadHead(*conn->tls, *watch);
  } else {
    attempt.outcome = co_await ReadHead(conn->socket, *watch);
  }
  watch->finished = true;
  watch->timer.cancel();
  if (!attempt.outcome.head) {
    close();
    attempt.failure = std::move(attempt.outcome.error);
    attempt.retryable = attempt.outcome.nothing_received;
    co_return attempt;
  }
  if (Reusable(attempt.outcome)) {
    asio::use_service<PoolReaper>(*conn->context).Track(pool);
    if (auto surplus = pool->Put(key, std::move(conn))) {
      error_code ignored;
      surplus->socket.close(ignored);
    }
  } else {
    close();
  }
  co_return attempt;
}

asio::awaitable<base::Result<Response>> HttpClient::Impl::Exchange(Request request) {
  const http::Url& url = request.url;
  const bool https = url.scheme == "https";
  const std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = https ? "443" : "80";
  // Worded as the probe's own dialler words it: the port text alone is named.
  const std::optional<unsigned short> tcp_port = TcpPort(port);
  if (!tcp_port) co_return SendError(request, "dial tcp: address " + port + ": invalid port");
  const unsigned short port_number = *tcp_port;

  const std::string bytes = RequestBytes(request);
  const auto ex = co_await asio::this_coro::executor;
  // The TLS server name and the verified name are the host, so the host covers them too.
  const std::string key = url.scheme + "://" + JoinHostPort(host, port);
  Attempt attempt;
  bool answered = false;
  // A pooled connection the target has meanwhile closed fails before any answer; as common
  // clients do for a GET, which is idempotent (RFC 9110 section 9.2.2), it is sent again once on
  // a fresh connection.
  if (auto idle = pool->Take(key, &asio::query(ex, asio::execution::context))) {
    attempt = co_await RoundTrip(std::move(idle), key, bytes);
    answered = attempt.failure.empty() || !attempt.retryable;
  }

  if (!answered) {
    error_code parse_ec;
    const auto literal = asio::ip::make_address(host, parse_ec);
    std::vector<asio::ip::address> addresses;
    if (!parse_ec) {
      addresses.push_back(literal);
    } else {
      auto resolved = co_await net::ResolveHostAsync(host);
      if (!resolved.ok()) co_return SendError(request, "dial tcp: " + resolved.error().Text());
      addresses = std::move(*resolved);
    }

    auto conn = std::make_shared<Connection>(ex, co_await net::DescriptorGate::Shared().Acquire());
    std::optional<std::string> first_failure;
    bool connected = false;
    for (const auto& address : addresses) {
      const tcp::endpoint endpoint(address, port_number);
      error_code ec;
      if (conn->socket.is_open()) conn->socket.close(ec);
      auto [connect_ec] = co_await conn->socket.async_connect(endpoint, kTuple);
      if (!connect_ec) {
        connected = true;
        break;
      }
      // The first address's failure is the one worth reporting, as the most preferred address.
      if (!first_failure) {
        first_failure = "dial tcp " + JoinHostPort(net::AddressText(address), port) + ": connect: " + Reason(connect_ec);
      }
    }
    if (!connected) {
      error_code ignored;
      conn->socket.close(ignored);
      co_return SendError(request, first_failure.value_or("dial tcp: lookup " + host + ": no such host"));
    }

    if (https) {
      conn->tls.emplace(conn->socket, tls);
      SSL* handle = conn->tls->native_handle();
      const bool is_ip = !parse_ec;
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
      } else {
        // RFC 6066 section 3: server name indication carries host names only, never addresses.
        SSL_set_tlsext_host_name(handle, host.c_str());
        SSL_set1_host(handle, host.c_str());
      }
      // A failed handshake leaves no peer certificate to ask, so its names are kept on the way.
      conn->tls->set_verify_callback([c = conn.get(), is_ip](bool preverified, ssl::verify_context& ctx) {
        X509_STORE_CTX* store = ctx.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) == 0) {
          c->leaf_names = SubjectAltNames(X509_STORE_CTX_get_current_cert(store), is_ip);
        }
        return preverified;
      });
      auto [hs_ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
      if (hs_ec) {
        std::string why = HandshakeFailure(handle, hs_ec, host, is_ip, conn->leaf_names);
        error_code ignored;
        conn->socket.close(ignored);
        co_return SendError(request, std::move(why));
      }
    }
    attempt = co_await RoundTrip(std::move(conn), key, bytes);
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
        // The location may carry credentials of its own; logs never show a password.
        co_return SendError(request, "failed to parse Location header " + base::Quote(http::MaskPassword(location)) +
                                         ": " + target.error().Text());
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
    co_return SendError(request, "unsupported protocol scheme " + base::Quote(scheme));
  }
  if (request.url.host.empty()) co_return SendError(request, "http: no Host in request URL");
  // RFC 7617: credentials from the URL's user information when the caller set none.
  if (request.url.user && request.Header("Authorization").empty()) {
    const auto& user = *request.url.user;
    request.SetHeader("Authorization", BasicAuth(user.username, user.password));
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto outcome = co_await asio::co_spawn(strand, impl_->ExchangeOnStrand(std::move(request)), asio::use_awaitable);
  co_return std::move(*outcome);
}

void HttpClient::CloseIdleConnections() {
  // Closed outside the pool's lock, as the vector goes.
  impl_->pool->TakeAll(nullptr);
}

std::size_t HttpClient::IdleConnections() const { return impl_->pool->Size(); }

HttpClient& CreateHttpClient() {
  // Never destroyed: probes may still run while static destructors do at exit.
  static HttpClient* const client = new HttpClient();
  return *client;
}

}  // namespace hostprobe::helper
