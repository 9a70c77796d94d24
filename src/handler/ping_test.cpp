#include "handler/ping.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "address/parser.h"
#include "support/run_to_end.h"

namespace hostprobe::handler {
namespace {

namespace asio = boost::asio;

using HandlerFn = asio::awaitable<base::Status> (*)(server::Context&);

std::string Deflate(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  out.resize(size);
  return out;
}

struct Answered {
  bool ok;
  int status;
  std::string content_type;
  std::string body;
};

Answered Call(HandlerFn handler, std::string body, std::string content_encoding) {
  server::Request request;
  request.method = "POST";
  request.path = "/ping";
  request.headers.push_back({"Content-Type", "application/json"});
  if (!content_encoding.empty()) {
    request.headers.push_back({"Content-Encoding", content_encoding});
  }
  request.body = std::move(body);
  server::Context c(std::move(request), {});

  const base::Status status = support::RunToEnd(handler(c));
  return {status.ok(), c.Status(), c.ContentType(), c.ResponseBody()};
}

// The parser's own text for a target it rejects, which the handlers must pass on unchanged.
std::string ParserText(const std::string& target) {
  auto url = address::FromString(target);
  EXPECT_FALSE(url.ok()) << target;
  return url.ok() ? std::string("(parsed)") : url.error().Text();
}

// Every failure is answered by the handler itself as plain text (the server's default type), and
// the handler reports success to the chain. None of these targets reaches a resolver or a probe.
TEST(PingHandlers, AnswerFailuresThemselves) {
  struct Case {
    const char* what;
    HandlerFn handler;
    std::string body;
    std::string content_encoding;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"single: empty body", PingSingle, "", "", 500, "Error parsing request"},
      {"single: array", PingSingle, "[]", "", 500, "Error parsing request"},
      {"single: host of the wrong type", PingSingle, R"({"host":5})", "", 500, "Error parsing request"},
      {"single: not deflate data", PingSingle, "{}", "deflate", 500, "Error parsing request"},
      {"single: no host key", PingSingle, R"({"name":"example.com"})", "", 400, "Host is required"},
      {"single: null", PingSingle, "null", "", 400, "Host is required"},
      {"single: empty host", PingSingle, R"({"host":""})", "", 400, "Host is required"},
      {"single: compressed body", PingSingle, Deflate(R"({"host":""})"), "deflate", 400, "Host is required"},
      {"single: blank host", PingSingle, R"({"host":"   "})", "", 500, ParserText("   ")},
      {"single: IP literal", PingSingle, R"({"HOST":"192.0.2.10"})", "", 500, ParserText("192.0.2.10")},
      {"single: bad port", PingSingle, R"({"host":"example.com:http"})", "", 500, ParserText("example.com:http")},
      {"multi: object", PingMulti, R"({"host":"example.com"})", "", 500, "Error parsing request"},
      {"multi: empty list", PingMulti, "[]", "", 400, "At least one host is required"},
      {"multi: null", PingMulti, "null", "", 400, "At least one host is required"},
      {"multi: empty host goes to the parser", PingMulti, R"([{"host":""}])", "", 500, ParserText("")},
      {"multi: first failure wins", PingMulti, R"([{"host":"example.com:http"},{"host":"192.0.2.10"}])", "", 500,
       ParserText("example.com:http")},
      {"multi: null item", PingMulti, R"([null])", "", 500, ParserText("")},
  };
  for (const Case& c : cases) {
    const Answered a = Call(c.handler, c.body, c.content_encoding);
    EXPECT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    EXPECT_EQ(a.content_type, "") << c.what;
  }
}

}  // namespace
}  // namespace hostprobe::handler
