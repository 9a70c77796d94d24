// The hook a server runs when a request's head is complete and before its body is read: the one
// moment a request that will be refused whatever it carries can be spared its body.
#pragma once

#include <any>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request_head.h"

namespace hostprobe::server {

struct HeadVerdict {
  // False: the body is read, framed and bounded as usual but not kept; the stages get it empty.
  bool body_wanted = true;
  // Handed to the stages as Context::Early().
  std::any note;
};

// Called with the head and the client address the stages will see as Context::PeerAddress(), for
// requests with an accepted method whose body is no multipart form. Runs on the connection's
// thread; may suspend.
using HeadHook = std::function<boost::asio::awaitable<HeadVerdict>(const http::RequestHead&, const std::string&)>;

}  // namespace hostprobe::server
