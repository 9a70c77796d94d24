// One request read off the wire, through the stage chain, to its answer's bytes: the request as
// stages see it, the client address it carries, and the error answer for a failed chain.
#pragma once

#include <any>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request_head.h"
#include "server/server_state.h"

namespace hostprobe::server {

// The failure text of a multipart form (RFC 7578) whose framing is broken, for a 400 answer that
// closes the connection; none when the body is no such form (or is content-encoded, which hides
// its framing) or its framing holds. The bytes go on unchanged either way.
std::optional<std::string> MultipartFailure(const http::RequestHead& head, const std::string& body);

// The client address the stages see as Context::PeerAddress(): the client a PROXY header named,
// or the one X-Forwarded-For names behind a trusted `peer` (see client_address.h).
std::string RequestClient(const std::string& peer, const std::string& client, const http::RequestHead& head,
                          const ClientAddressPolicy& policy);

// Appends to `out` the answer to the request `parser` has just read whole (its head and body are
// moved out): 400 "Invalid http method" for a method the server does not serve, without running
// the stages; otherwise what the chain built, or the error answer when it failed or a fault
// escaped it. `peer` is the TCP peer, `client` the client a PROXY header named; `close` adds
// "Connection: close", as does a drain begun before the answer is built; `early` becomes
// Context::Early(). Returns whether the answer says "Connection: close". Runs on the connection's
// thread; the chain may suspend.
boost::asio::awaitable<bool> AnswerRequest(http::RequestParser& parser, const std::string& peer,
                                           const std::string& client, bool close, const ServerState& state,
                                           std::string& out, std::any early = {});

}  // namespace hostprobe::server
