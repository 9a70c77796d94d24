// The request context that every pipeline stage and handler receives, and the shape they share:
// a coroutine taking the context and returning a Status (an error is answered by the server as the
// error answer once the whole chain has returned).
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/field.h"

namespace hostprobe::server {

class Context;
using Handler = std::function<boost::asio::awaitable<base::Status>(Context&)>;

// What the server read off the wire, before any stage runs.
struct Request {
  std::string method;               // as sent
  std::string path;                 // as sent: no query string, not percent-decoded
  std::string query;                // text after the first '?', without it
  std::vector<http::Field> headers;  // in the order received
  std::string body;                 // as received, chunked framing removed, not decoded
  std::string peer_address;         // the TCP peer's IP in text form (dotted decimal)
  std::any early;                   // what the head hook learnt of the request (see head_hook.h)
};

class Context {
 public:
  // chain: the stages in order, then the final step (route matching). Next() from chain[i] runs
  // chain[i + 1]; Next() from the last element returns success.
  Context(Request request, std::span<const Handler> chain);

  // Runs the chain from its first element.
  boost::asio::awaitable<base::Status> Run();
  // Passes on to the rest of the chain and returns what it returned.
  boost::asio::awaitable<base::Status> Next();

  const Request& request() const { return request_; }
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return request_.path; }
  const std::string& Body() const { return request_.body; }
  const std::string& PeerAddress() const { return request_.peer_address; }
  // What the server's head hook noted about this request before its body was read; empty without.
  const std::any& Early() const { return request_.early; }
  // The last request header of this name (ASCII case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;

  // The response being built. Status reads 200 while nothing has set one.
  int Status() const { return status_; }
  void SetStatus(int code) { status_ = code; }
  const std::string& ResponseBody() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // Empty means the server's default, "text/plain; charset=utf-8" (for a non-empty body).
  const std::string& ContentType() const { return content_type_; }
  void SetContentType(std::string value) { content_type_ = std::move(value); }
  // Sets a response header, replacing one of the same name (ASCII case-insensitive); new names keep
  // the order in which they were first set.
  void SetHeader(std::string name, std::string value);
  std::string_view ResponseHeader(std::string_view name) const;
  const std::vector<http::Field>& ResponseHeaders() const { return response_headers_; }

  // Values stages attach for later stages (the authenticated user name, for one).
  void SetLocal(std::string key, std::string value);
  std::string_view Local(std::string_view key) const;

 private:
  Request request_;
  std::span<const Handler> chain_;
  std::size_t position_ = 0;
  int status_ = 200;
  std::string body_;
  std::string content_type_;
  std::vector<http::Field> response_headers_;
  std::vector<http::Field> locals_;
};

}  // namespace hostprobe::server
