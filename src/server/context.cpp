#include "server/context.h"

#include <utility>

#include "base/ascii.h"

namespace hostprobe::server {

Context::Context(Request request, std::span<const Handler> chain) : request_(std::move(request)), chain_(chain) {}

boost::asio::awaitable<base::Status> Context::Run() {
  if (chain_.empty()) co_return base::Status::Ok();
  position_ = 0;
  co_return co_await chain_[0](*this);
}

boost::asio::awaitable<base::Status> Context::Next() {
  const std::size_t here = position_;
  const std::size_t next = here + 1;
  if (next >= chain_.size()) co_return base::Status::Ok();
  position_ = next;
  base::Status result = co_await chain_[next](*this);
  // A stage that passes on twice runs the rest of the chain twice, not the element after it.
  position_ = here;
  co_return result;
}

std::string_view Context::Header(std::string_view name) const { return http::LastValue(request_.headers, name); }

void Context::SetHeader(std::string name, std::string value) {
  for (http::Field& f : response_headers_) {
    if (base::EqualsIgnoreCase(f.name, name)) {
      f.value = std::move(value);
      return;
    }
  }
  response_headers_.push_back(http::Field{std::move(name), std::move(value)});
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  return http::FirstValue(response_headers_, name);
}

void Context::SetLocal(std::string key, std::string value) {
  for (http::Field& f : locals_) {
    if (f.name == key) {
      f.value = std::move(value);
      return;
    }
  }
  locals_.push_back(http::Field{std::move(key), std::move(value)});
}

std::string_view Context::Local(std::string_view key) const {
  for (const http::Field& f : locals_) {
    if (f.name == key) return f.value;
  }
  return {};
}

}  // namespace hostprobe::server
