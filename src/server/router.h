// Route table: method + exact path to handler, matched case-sensitively with trailing slashes of
// the request path ignored and nothing decoded. A miss is an error value (404, or 405 with "Allow")
// that travels back out through the stages like any other.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/context.h"

namespace hostprobe::server {

// The methods the server serves, in the order an "Allow" header lists them. Exact, case-sensitive.
inline constexpr std::array<std::string_view, 9> kAcceptedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool IsAcceptedMethod(std::string_view method);

// "&", "'", "<", ">" and '"' as HTML character references, everything else unchanged.
std::string HtmlEscape(std::string_view text);

class Router {
 public:
  // Registers in order; the first registered match wins. A GET route registers the same handler
  // for HEAD first. Not thread-safe: register everything before serving.
  void Add(std::string_view method, std::string path, Handler handler);

  // Runs the handler of the request's route and returns what it returned, or the routing error:
  // 405 "Method Not Allowed" (with the "Allow" header set on `c`) when the path has routes under
  // other methods only, else 404 "Cannot <METHOD> <escaped path>". Thread-safe once built.
  boost::asio::awaitable<base::Status> Dispatch(Context& c) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace hostprobe::server
