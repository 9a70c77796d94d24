#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/context.h"
#include "server/router.h"

namespace hostprobe::server {
namespace {

namespace asio = boost::asio;

// Runs a chain on a fresh context to completion and returns its result.
base::Status RunChain(Context& c) {
  asio::io_context io;
  auto future = asio::co_spawn(io, c.Run(), asio::use_future);
  io.run();
  return future.get();
}

Request MakeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = {{"Host", "x"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  return r;
}

// A stage that records its passing both ways and sets a header on the way back.
Handler Recording(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](Context& c) -> asio::awaitable<base::Status> {
    trace.push_back(name + ">");
    base::Status s = co_await c.Next();
    trace.push_back("<" + name + (s.ok() ? "" : ":" + s.error().Text()));
    c.SetHeader("X-" + name, "seen");
    co_return s;
  };
}

TEST(Context, StagesRunInOrderAndErrorsTravelBackOut) {
  std::vector<std::string> trace;
  std::vector<Handler> chain = {
      Recording(trace, "A"),
      Recording(trace, "B"),
      [&trace](Context& c) -> asio::awaitable<base::Status> {
        trace.push_back("end");
        c.SetStatus(418);
        co_return base::Error("boom", 409);
      },
  };
  Context c(MakeRequest("GET", "/x"), chain);
  base::Status s = RunChain(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "boom");
  EXPECT_EQ(s.error().HttpStatus(), 409);
  EXPECT_EQ(trace, (std::vector<std::string>{"A>", "B>", "end", "<B:boom", "<A:boom"}));
  EXPECT_EQ(c.Status(), 418);
  ASSERT_EQ(c.ResponseHeaders().size(), 2u);
  EXPECT_EQ(c.ResponseHeaders()[0].name, "X-B");
  EXPECT_EQ(c.ResponseHeaders()[1].name, "X-A");
}

TEST(Context, StageThatAnswersItselfStopsTheChain) {
  std::vector<std::string> trace;
  std::vector<Handler> chain = {
      Recording(trace, "A"),
      [](Context& c) -> asio::awaitable<base::Status> {
        c.SetStatus(401);
        c.SetBody("no");
        co_return base::Status::Ok();
      },
      Recording(trace, "never"),
  };
  Context c(MakeRequest("GET", "/x"), chain);
  EXPECT_TRUE(RunChain(c).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"A>", "<A"}));
  EXPECT_EQ(c.Status(), 401);
  EXPECT_EQ(c.ResponseBody(), "no");
}

TEST(Context, NextFromTheLastElementAndAnEmptyChainSucceed) {
  std::vector<Handler> chain = {[](Context& c) -> asio::awaitable<base::Status> { co_return co_await c.Next(); }};
  Context c(MakeRequest("GET", "/x"), chain);
  EXPECT_TRUE(RunChain(c).ok());
  EXPECT_EQ(c.Status(), 200);
  Context empty(MakeRequest("GET", "/x"), {});
  EXPECT_TRUE(RunChain(empty).ok());
}

TEST(Context, RequestAndResponseAccessors) {
  Context c(MakeRequest("POST", "/p"), {});
  EXPECT_EQ(c.Method(), "POST");
  EXPECT_EQ(c.Path(), "/p");
  EXPECT_EQ(c.Header("HOST"), "x");
  EXPECT_EQ(c.Header("X-TWICE"), "second");
  EXPECT_EQ(c.Header("absent"), "");

  c.SetHeader("B", "1");
  c.SetHeader("A", "2");
  c.SetHeader("b", "3");
  ASSERT_EQ(c.ResponseHeaders().size(), 2u);
  EXPECT_EQ(c.ResponseHeaders()[0].name, "B");
  EXPECT_EQ(c.ResponseHeaders()[0].value, "3");
  EXPECT_EQ(c.ResponseHeader("a"), "2");

  c.SetLocal("user", "admin");
  c.SetLocal("user", "root");
  EXPECT_EQ(c.Local("user"), "root");
  EXPECT_EQ(c.Local("other"), "");
}

Handler Answers(std::string text) {
  return [text](Context& c) -> asio::awaitable<base::Status> {
    c.SetBody(text);
    co_return base::Status::Ok();
  };
}

TEST(Router, Matching) {
  Router router;
  router.Add("POST", "/ping/single", Answers("ping"));
  router.Add("GET", "/robots.txt", Answers("robots"));
  router.Add("POST", "/robots.txt", Answers("second registration never wins"));
  router.Add("GET", "/robots.txt", Answers("first registration wins"));
  router.Add("PATCH", "/ping/single", Answers("patch"));
  router.Add("DELETE", "/ping/single", Answers("delete"));
  std::vector<Handler> chain = {[&router](Context& c) { return router.Dispatch(c); }};

  struct Case {
    std::string method, path;
    int status;  // 0: the handler answered
    std::string text;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/robots.txt", 0, "robots", ""},
      {"HEAD", "/robots.txt", 0, "robots", ""},
      {"GET", "/robots.txt///", 0, "robots", ""},
      {"POST", "/ping/single/", 0, "ping", ""},
      {"POST", "/robots.txt", 0, "second registration never wins", ""},
      {"PUT", "/robots.txt", 405, "Method Not Allowed", "GET, HEAD, POST"},
      {"GET", "/ping/single", 405, "Method Not Allowed", "POST, DELETE, PATCH"},
      {"POST", "/PING/single", 404, "Cannot POST /PING/single", ""},
      {"GET", "/ping//single", 404, "Cannot GET /ping//single", ""},
      {"GET", "/ping/single%2F", 404, "Cannot GET /ping/single%2F", ""},
      {"GET", "/a<b>&'\"", 404, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;", ""},
      {"OPTIONS", "/", 404, "Cannot OPTIONS /", ""},
      {"GET", "//", 404, "Cannot GET //", ""},
  };
  for (const Case& k : cases) {
    Context c(MakeRequest(k.method, k.path), chain);
    base::Status s = RunChain(c);
    if (k.status == 0) {
      ASSERT_TRUE(s.ok()) << k.method << " " << k.path << ": " << s.error().Text();
      EXPECT_EQ(c.ResponseBody(), k.text) << k.method << " " << k.path;
      continue;
    }
    ASSERT_FALSE(s.ok()) << k.method << " " << k.path;
    EXPECT_EQ(s.error().HttpStatus(), k.status) << k.method << " " << k.path;
    EXPECT_EQ(s.error().Text(), k.text) << k.method << " " << k.path;
    EXPECT_EQ(c.ResponseHeader("Allow"), k.allow) << k.method << " " << k.path;
  }
}

TEST(Router, AcceptedMethodsAreExact) {
  for (std::string m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    EXPECT_TRUE(IsAcceptedMethod(m)) << m;
  }
  for (std::string m : {"get", "Get", "FOO", "", "GETS", "PROPFIND"}) EXPECT_FALSE(IsAcceptedMethod(m)) << m;
}

}  // namespace
}  // namespace hostprobe::server
