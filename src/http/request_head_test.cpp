#include "http/request_head.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::http {
namespace {

using Outcome = RequestParser::Outcome;

// Feeds `data` as a stream that grows by `step` bytes per read (the way the connection does) and
// returns the first outcome that is not kNeedMore, or kNeedMore when the bytes run out.
Outcome FeedInSteps(RequestParser& p, std::string_view data, std::size_t step) {
  for (std::size_t n = std::min(step, data.size());; n = std::min(n + step, data.size())) {
    Outcome o = p.Parse(data.substr(0, n));
    if (o != Outcome::kNeedMore || n == data.size()) return o;
  }
}

// Feeds the first `split` bytes, then all of them.
Outcome FeedSplit(RequestParser& p, std::string_view data, std::size_t split) {
  Outcome o = p.Parse(data.substr(0, split));
  if (o != Outcome::kNeedMore) return o;
  return p.Parse(data);
}

// Feeds `data` in reads of `step` bytes into a buffer that drops what Release() names after each
// read, as the connection does; returns the outcome and the most the buffer ever held. `released`
// gets the bytes dropped, so released + consumed() places the end of the request in `data`.
struct Streamed {
  Outcome outcome;
  std::size_t most_buffered = 0;
  std::size_t released = 0;
};
Streamed FeedReleasing(RequestParser& p, std::string_view data, std::size_t step) {
  Streamed s;
  std::string buffer;
  for (std::size_t fed = 0;;) {
    const std::size_t n = std::min(step, data.size() - fed);
    buffer.append(data.substr(fed, n));
    fed += n;
    s.most_buffered = std::max(s.most_buffered, buffer.size());
    s.outcome = p.Parse(buffer);
    if (s.outcome != Outcome::kNeedMore || fed == data.size()) return s;
    const std::size_t done = p.Release();
    buffer.erase(0, done);
    s.released += done;
  }
}

struct Case {
  std::string name;
  std::string input;
  Outcome outcome;
  int status = 0;             // for kError
  std::string error_prefix;   // for kError: the answer's body starts with this
  std::string method, path, query, body;
  std::size_t consumed = 0;   // for kDone; 0 means the whole input
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A head of exactly `total` bytes, including its final empty line.
std::string HeadOfSize(std::size_t total) {
  std::string start = "GET / HTTP/1.1\r\nX: ";
  std::string end = "\r\n\r\n";
  return start + Repeat('a', total - start.size() - end.size()) + end;
}

Case Ok(std::string name, std::string input, std::string method, std::string path, std::string query,
        std::string body, std::size_t consumed = 0) {
  Case c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.outcome = Outcome::kDone;
  c.method = std::move(method);
  c.path = std::move(path);
  c.query = std::move(query);
  c.body = std::move(body);
  c.consumed = consumed;
  return c;
}

Case Err(std::string name, std::string input, int status, std::string prefix) {
  Case c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.outcome = Outcome::kError;
  c.status = status;
  c.error_prefix = std::move(prefix);
  return c;
}

std::vector<Case> Cases() {
  const std::string kHead400 = "error when reading request headers: ";
  const std::string kBody400 = "error when reading request body: ";
  return {
      Ok("simple get", "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/robots.txt", "", ""),
      Ok("query kept apart, nothing decoded", "GET /a%20b?x=1&y=%41?z HTTP/1.1\r\n\r\n", "GET",
       "/a%20b", "x=1&y=%41?z", ""),
      Ok("any token is a method", "FOO /x HTTP/1.1\r\n\r\n", "FOO", "/x", "", ""),
      Ok("lower-case method kept as sent", "get /x HTTP/1.1\r\n\r\n", "get", "/x", "", ""),
      Ok("absolute form routed by its path", "GET http://h:8080/p/q?k HTTP/1.1\r\n\r\n", "GET",
       "/p/q", "k", ""),
      Ok("bare LF line ends", "GET /x HTTP/1.0\nA: b\n\n", "GET", "/x", "", ""),
      Ok("leading empty lines skipped", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "GET", "/x", "", ""),
      Ok("content-length body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p",
       "", "hello"),
      Ok("pipelined rest left over", "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n",
       "POST", "/p", "", "ab", 41),
      Ok("repeated equal content-length", "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz",
       "POST", "/p", "", "z"),
      Ok("chunked body with extension and trailer",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
       "POST", "/p", "", "hello world"),
      Ok("no framing means no body", "POST /p HTTP/1.1\r\n\r\nleftover", "POST", "/p", "", "",
       20),
      Ok("body at the limit", "POST /p HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + Repeat('b', 1048576),
       "POST", "/p", "", Repeat('b', 1048576)),
      Ok("chunked body at the limit",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + Repeat('c', 0x80000) + "\r\n80000\r\n" +
           Repeat('c', 0x80000) + "\r\n0\r\n\r\n",
       "POST", "/p", "", Repeat('c', 1048576)),
      Ok("head of exactly 4096 bytes", HeadOfSize(4096), "GET", "/", "", ""),

      Err("head of 4097 bytes", HeadOfSize(4097), 431, "Request Header Fields Too Large"),
      Err("endless head", "GET / HTTP/1.1\r\nX: " + Repeat('a', 5000), 431,
       "Request Header Fields Too Large"),
      Err("declared body over the limit", "POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413,
       "Request Entity Too Large"),
      Err("huge declared body", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
          413, "Request Entity Too Large"),
      Err("chunks over the limit",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + Repeat('c', 0x80000) + "\r\n80001\r\n",
       413, "Request Entity Too Large"),
      Err("missing version", "GET /x\r\n\r\n", 400, kHead400),
      Err("double space in request line", "GET  /x HTTP/1.1\r\n\r\n", 400, kHead400),
      Err("unknown protocol", "GET /x HTTP/2.0\r\n\r\n", 400, kHead400),
      Err("method with a separator", "GE(T /x HTTP/1.1\r\n\r\n", 400, kHead400),
      Err("control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), 400, kHead400),
      Err("field without colon", "GET /x HTTP/1.1\r\nNoColon\r\n\r\n", 400, kHead400),
      Err("blank before colon", "GET /x HTTP/1.1\r\nHost : x\r\n\r\n", 400, kHead400),
      Err("folded field", "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, kHead400),
      Err("NUL in value", std::string("GET /x HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), 400, kHead400),
      Err("bad content-length", "POST /p HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, kHead400),
      Err("conflicting content-length", "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400, kHead400),
      Err("transfer-encoding beside content-length",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       kHead400),
      Err("unknown transfer coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       kHead400),
      Err("chunked not last", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       kHead400),
      Err("bad chunk size", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       kBody400),
      Err("chunk data not followed by CRLF", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       400, kBody400),
  };
}

void ExpectCase(const Case& c, const RequestParser& p, Outcome o, const std::string& how) {
  ASSERT_EQ(o, c.outcome) << c.name << " " << how << ": " << p.error_text();
  if (o == Outcome::kError) {
    EXPECT_EQ(p.error_status(), c.status) << c.name << " " << how;
    EXPECT_EQ(p.error_text().rfind(c.error_prefix, 0), 0u) << c.name << " " << how << ": " << p.error_text();
    return;
  }
  EXPECT_EQ(p.head().method, c.method) << c.name << " " << how;
  EXPECT_EQ(p.head().path, c.path) << c.name << " " << how;
  EXPECT_EQ(p.head().query, c.query) << c.name << " " << how;
  EXPECT_EQ(p.body(), c.body) << c.name << " " << how;
  EXPECT_EQ(p.consumed(), c.consumed ? c.consumed : c.input.size()) << c.name << " " << how;
}

TEST(RequestParser, WholeInput) {
  for (const Case& c : Cases()) {
    RequestParser p;
    ExpectCase(c, p, p.Parse(c.input), "whole");
  }
}

// The verdict must not depend on how the bytes arrive: every split point, and byte by byte.
TEST(RequestParser, EverySplitPointGivesTheSameVerdict) {
  for (const Case& c : Cases()) {
    // Every split of the small inputs; of the large bodies, a sparse sample plus the places where
    // a limit or a framing boundary lies.
    std::vector<std::size_t> splits;
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      if (c.input.size() < 20000 || split % 10007 == 0 || split < 5000 || c.input.size() - split < 20) {
        splits.push_back(split);
      }
    }
    for (std::size_t split : splits) {
      RequestParser p;
      ExpectCase(c, p, FeedSplit(p, c.input, split), "split at " + std::to_string(split));
    }
    if (c.input.size() < 20000) {
      RequestParser p;
      ExpectCase(c, p, FeedInSteps(p, c.input, 1), "byte by byte");
    }
    RequestParser p;
    ExpectCase(c, p, FeedInSteps(p, c.input, 4093), "in odd reads");
    for (std::size_t step : {1u, 4093u}) {
      if (step == 1 && c.input.size() >= 20000) continue;
      RequestParser r;
      const Streamed s = FeedReleasing(r, c.input, step);
      const std::string how = "releasing in reads of " + std::to_string(step);
      ASSERT_EQ(s.outcome, c.outcome) << c.name << " " << how;
      if (s.outcome == Outcome::kDone) {
        EXPECT_EQ(r.body(), c.body) << c.name << " " << how;
        EXPECT_EQ(s.released + r.consumed(), c.consumed ? c.consumed : c.input.size()) << c.name << " " << how;
      } else {
        EXPECT_EQ(r.error_status(), c.status) << c.name << " " << how;
      }
    }
  }
}

// Framing costs nothing once read: a body of many tiny chunks behind long extensions, or one
// large fixed body, never has more than a chunk line and a read waiting in the buffer.
TEST(RequestParser, ReleasedFramingDoesNotAccumulate) {
  const std::string extension = ";" + Repeat('e', 4000);
  std::string chunked = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2000; ++i) chunked += "1" + extension + "\r\nx\r\n";
  chunked += "0\r\n\r\n";
  const std::string fixed = "POST /p HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + Repeat('b', 1048576);
  for (const std::string& input : {chunked, fixed}) {
    for (std::size_t step : {1000u, 16384u}) {
      RequestParser p;
      const Streamed s = FeedReleasing(p, input, step);
      ASSERT_EQ(s.outcome, Outcome::kDone) << step;
      EXPECT_LE(s.most_buffered, 4096 + 2 * step) << input.size() << " in reads of " << step;
    }
  }
  RequestParser p;
  ASSERT_EQ(FeedReleasing(p, chunked, 4096).outcome, Outcome::kDone);
  EXPECT_EQ(p.body(), Repeat('x', 2000));
}

TEST(RequestParser, HeadLimitIsExactForEveryLength) {
  for (std::size_t total = 4090; total <= 4100; ++total) {
    for (std::size_t step : {1u, 7u, 4096u}) {
      RequestParser p;
      Outcome o = FeedInSteps(p, HeadOfSize(total), step);
      if (total <= kMaxHeadBytes) {
        EXPECT_EQ(o, Outcome::kDone) << total;
      } else {
        EXPECT_EQ(o, Outcome::kError) << total;
        EXPECT_EQ(p.error_status(), 431);
      }
    }
  }
}

TEST(RequestParser, WaitsForIncompleteInput) {
  for (std::string partial : {"GET /x HTTP/1.1\r\nHost: a\r\n", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
                              "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
                              "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r\n"}) {
    RequestParser p;
    EXPECT_EQ(p.Parse(partial), Outcome::kNeedMore) << partial;
  }
}

TEST(RequestParser, EndOfStream) {
  struct EofCase {
    std::string received;
    bool answered;
    std::string text;
  };
  const std::vector<EofCase> cases = {
      {"", false, ""},
      {"\r\n", false, ""},
      {"GET /x HT", true, "error when reading request headers: unexpected EOF"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, "error when reading request body: unexpected EOF"},
  };
  for (const EofCase& c : cases) {
    RequestParser p;
    ASSERT_EQ(p.Parse(c.received), Outcome::kNeedMore) << c.received;
    EXPECT_EQ(p.FailAtEof(c.received), c.answered) << c.received;
    if (c.answered) {
      EXPECT_EQ(p.error_status(), 400);
      EXPECT_EQ(p.error_text(), c.text);
    }
  }
}

TEST(RequestParser, FieldsKeptInOrderWithTrimmedValues) {
  RequestParser p;
  ASSERT_EQ(p.Parse("GET / HTTP/1.1\r\nA: 1\r\nb:\t two  \r\nA:3\r\nEmpty:\r\n\r\n"), Outcome::kDone);
  const auto& f = p.head().fields;
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].name, "A");
  EXPECT_EQ(f[1].name, "b");
  EXPECT_EQ(f[1].value, "two");
  EXPECT_EQ(f[3].value, "");
  EXPECT_EQ(p.head().Get("a"), "3");
  EXPECT_EQ(p.head().Get("B"), "two");
  EXPECT_EQ(p.head().Get("missing"), "");
}

TEST(RequestParser, ResetServesTheNextRequest) {
  RequestParser p;
  ASSERT_EQ(p.Parse("POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), Outcome::kDone);
  p.Reset();
  ASSERT_EQ(p.Parse("GET /b?q HTTP/1.1\r\n\r\n"), Outcome::kDone);
  EXPECT_EQ(p.head().method, "GET");
  EXPECT_EQ(p.head().path, "/b");
  EXPECT_EQ(p.head().query, "q");
  EXPECT_EQ(p.body(), "");
  EXPECT_EQ(p.head().fields.size(), 0u);
}

TEST(RequestHead, WantsClose) {
  struct CloseCase {
    std::string head;
    bool close;
  };
  const std::vector<CloseCase> cases = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
  };
  for (const CloseCase& c : cases) {
    RequestParser p;
    ASSERT_EQ(p.Parse(c.head), Outcome::kDone) << c.head;
    EXPECT_EQ(p.head().WantsClose(), c.close) << c.head;
  }
}

}  // namespace
}  // namespace hostprobe::http
