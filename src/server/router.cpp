#include "server/router.h"

#include <algorithm>

#include "server/texts.h"

namespace hostprobe::server {
namespace {

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool IsAcceptedMethod(std::string_view method) {
  return std::find(kAcceptedMethods.begin(), kAcceptedMethods.end(), method) != kAcceptedMethods.end();
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

void Router::Add(std::string_view method, std::string path, Handler handler) {
  if (method == "GET") routes_.push_back(Route{"HEAD", path, handler});
  routes_.push_back(Route{std::string(method), std::move(path), std::move(handler)});
}

boost::asio::awaitable<base::Status> Router::Dispatch(Context& c) const {
  const std::string_view path = WithoutTrailingSlashes(c.Path());
  const std::string_view method = c.Method();
  for (const Route& r : routes_) {
    if (r.method == method && r.path == path) co_return co_await r.handler(c);
  }
  std::string allow;
  for (std::string_view m : kAcceptedMethods) {
    bool served = std::any_of(routes_.begin(), routes_.end(),
                              [&](const Route& r) { return r.method == m && r.path == path; });
    if (!served) continue;
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  if (!allow.empty()) {
    c.SetHeader("Allow", std::move(allow));
    co_return base::Error(std::string(texts::kMethodNotAllowed), 405);
  }
  co_return base::Error(std::string(texts::kCannot) + std::string(method) + " " + HtmlEscape(c.Path()), 404);
}

}  // namespace hostprobe::server
