// The shared outbound HTTP client: one GET at a time per call, HTTP/1.1 over TCP or TLS, the
// response head read and the body never, redirects handed back rather than followed, bodiless
// answers' connections kept alive for the next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/response_head.h"
#include "http/url.h"
#include "http_client/trace.h"

namespace hostprobe::http_client {

struct Request {
  http::Url url;
  // Request headers besides Host and Accept-Encoding, which the client writes itself.
  std::vector<http::ResponseField> headers;
  // Filled as the exchange goes when set (see trace.h); must outlive Do.
  ExchangeTrace* trace = nullptr;

  // Replaces a header of the same name (ASCII case-insensitive) or appends it.
  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const;
};

// "Basic " and the standard Base64 of "user:password" (RFC 7617).
std::string BasicAuth(std::string_view user, std::string_view password);

// A GET for the URL text. Fails only when the text is not a URL: the error is `parse "URL": reason`
// with any password in URL shown as "***".
base::Result<Request> NewRequest(std::string_view url);

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK" as sent
  http::ResponseHead head;
  http::Url request_url;  // the URL of the request this answers, for resolving "Location"

  std::string_view Header(std::string_view name) const { return head.Get(name); }
};

// The error of a failed Do for url: `Get "URL": cause`, password shown as "***", with the log dump
// of every sending failure. For callers that refuse what a response asks of them (a redirect too
// large to follow) in the same form as the client's own failures.
base::Error SendFailure(const http::Url& url, std::string_view cause);

// What a probe needs of an HTTP client; the real one is HttpClient, tests bring their own.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns the response head, or the failure as the error
  // `Get "URL": cause` (password shown as "***"). Thread-safe.
  virtual boost::asio::awaitable<base::Result<Response>> Do(Request request) = 0;
  // Drops idle pooled connections. Thread-safe.
  virtual void CloseIdleConnections() = 0;
};

struct ClientOptions {
  // From the request being written until the status line and headers are in.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // Trusted roots in PEM; empty means the system's default store.
  std::string ca_file;
  // A target that accepts and then never speaks, or never reads, must not hold a probe and its
  // descriptor for ever: the TLS handshake and the writing of the request each get this long.
  // Past it the failure is "net/http: TLS handshake timeout" or "write tcp: i/o timeout".
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
};

class HttpClient final : public Client {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A connection is kept for the next request to the same scheme, host and port only when the
  // answer had no body (Content-Length: 0, 204, 304) and the target keeps it open: a body is never
  // read, so no other connection could serve again. At most two idle connections per destination,
  // with no idle time limit; a pooled one the target has closed meanwhile is replaced by a fresh
  // one once. Names resolve on the shared blocking pool; resolving and connecting take at most
  // 30 s together, with the reachability probe's rule for trying each address (net::ConnectAny).
  // Each socket holds a DescriptorGate::Shared() permit, idle or not.
  // Redirect answers (301, 302, 303, 307, 308) with a "Location" are returned as they are, after
  // the location has been parsed against the request URL; an unparsable one fails with the cause
  // `failed to parse Location header "VALUE": REASON`.
  boost::asio::awaitable<base::Result<Response>> Do(Request request) override;
  // Closes every idle connection; connections in use are not affected.
  void CloseIdleConnections() override;
  // How many connections wait in the idle pool.
  std::size_t IdleConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client, created on the first call (exactly once, whatever the concurrency) with
// the default options, and never destroyed. Thread-safe.
HttpClient& SharedClient();

}  // namespace hostprobe::http_client
