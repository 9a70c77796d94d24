#include "server/dispatch.h"

#include <exception>
#include <utility>

#include "http/multipart.h"
#include "server/answer.h"
#include "server/router.h"
#include "server/texts.h"

namespace hostprobe::server {
namespace asio = boost::asio;

namespace {

asio::awaitable<base::Status> RunChain(Context& c) {
  // Stages are meant to turn faults into errors; this keeps a fault that escapes them (or a chain
  // built without the guard) from taking the process down.
  std::string fault;
  try {
    co_return co_await c.Run();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = texts::kUnknownFault;
  }
  co_return base::Error(std::move(fault));
}

Request RequestOf(http::RequestParser& parser, const std::string& peer, const std::string& client,
                  const ClientAddressPolicy& policy) {
  http::RequestHead& head = parser.head();
  Request request;
  request.peer_address = RequestClient(peer, client, head, policy);
  request.method = std::move(head.method);
  request.path = std::move(head.path);
  request.query = std::move(head.query);
  request.headers = std::move(head.fields);
  request.body = std::move(parser.body());
  return request;
}

}  // namespace

std::string RequestClient(const std::string& peer, const std::string& client, const http::RequestHead& head,
                          const ClientAddressPolicy& policy) {
  return policy.proxy_protocol ? client : ForwardedClient(peer, head.fields, policy.trusted);
}

std::optional<std::string> MultipartFailure(const http::RequestHead& head, const std::string& body) {
  if (!head.Get("Content-Encoding").empty()) return std::nullopt;
  const auto boundary = http::MultipartBoundary(head.Get("Content-Type"));
  if (!boundary) return std::nullopt;
  return http::ValidateMultipartForm(body, *boundary);
}

asio::awaitable<bool> AnswerRequest(http::RequestParser& parser, const std::string& peer, const std::string& client,
                                    bool close, const ServerState& state, std::string& out, std::any early) {
  Answer a;
  a.close = close || state.draining.load();
  if (!IsAcceptedMethod(parser.head().method)) {
    a.status = 400;
    a.body = texts::kInvalidMethod;
    AppendAnswer(out, a);
    co_return a.close;
  }
  Request request = RequestOf(parser, peer, client, state.client_policy);
  request.early = std::move(early);
  Context context(std::move(request), state.chain);
  const bool is_head = context.Method() == "HEAD";
  const base::Status status = co_await RunChain(context);
  // A drain that began while the chain ran ends the connection with this answer.
  close = close || state.draining.load();
  if (status.ok()) {
    a.close = close;
    a.status = context.Status();
    a.content_type = context.ContentType();
    a.body = context.ResponseBody();
    a.headers = context.ResponseHeaders();
  } else {
    a = ErrorAnswer(status.error(), context.ResponseHeaders());
    a.close = close;
  }
  a.omit_body = is_head;
  AppendAnswer(out, a);
  co_return close;
}

}  // namespace hostprobe::server
