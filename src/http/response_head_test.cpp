#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace hostprobe::http {
namespace {

struct HeadCase {
  const char* head;
  int code;             // 0 when the parse must fail
  const char* status;   // status text, or the whole error text on failure
};

constexpr HeadCase kHeads[] = {
    {"HTTP/1.1 200 OK\r\n\r\n", 200, "200 OK"},
    {"HTTP/1.1 200\r\n\r\n", 200, "200"},
    {"HTTP/1.1 200 \r\n\r\n", 200, "200 "},
    {"HTTP/1.0 404 Not  Found\r\n\r\n", 404, "404 Not  Found"},
    {"HTTP/1.1   301 Moved\r\n\r\n", 301, "301 Moved"},
    {"HTTP/1.1 599 Odd <Reason>\n\n", 599, "599 Odd <Reason>"},
    {"HTTP/2.0 200 OK\r\n\r\n", 200, "200 OK"},
    {"HTTP/1.1\r\n\r\n", 0, R"(malformed HTTP response "HTTP/1.1")"},
    {"\r\n\r\n", 0, R"(malformed HTTP response "")"},
    {"HTTP/1.1 2000 OK\r\n\r\n", 0, R"(malformed HTTP status code "2000")"},
    {"HTTP/1.1 20x OK\r\n\r\n", 0, R"(malformed HTTP status code "20x")"},
    {"HTTP/1.1 -20 OK\r\n\r\n", 0, R"(malformed HTTP status code "-20")"},
    {"HTTP/1.1  OK\r\n\r\n", 0, R"(malformed HTTP status code "OK")"},
    {"HTTX/1.1 200 OK\r\n\r\n", 0, R"(malformed HTTP version "HTTX/1.1")"},
    {"HTTP/1.12 200 OK\r\n\r\n", 0, R"(malformed HTTP version "HTTP/1.12")"},
    {"HTTP/1.1 200 OK\r\n Folded: x\r\n\r\n", 0, "malformed MIME header initial line:  Folded: x"},
    {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 0, R"(malformed MIME header: missing colon: "NoColon")"},
    {"HTTP/1.1 200 OK\r\nBad(Name): x\r\n\r\n", 0, "malformed MIME header line: Bad(Name): x"},
    {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", 0, "malformed MIME header line: : x"},
    {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", 0, "malformed MIME header line: X: a\x01z"},
    // A folded field is judged, and named, as its joined line.
    {"HTTP/1.1 200 OK\r\nX: a\r\n  b\x01z\r\nY: c\r\n\r\n", 0, "malformed MIME header line: X: a b\x01z"},
};

TEST(ResponseHead, StatusLineAndErrors) {
  for (const auto& c : kHeads) {
    auto head = ParseResponseHead(c.head);
    if (c.code != 0) {
      ASSERT_TRUE(head.ok()) << c.head << ": " << head.error().Text();
      EXPECT_EQ(head->status_code, c.code) << c.head;
      EXPECT_EQ(head->status, c.status) << c.head;
    } else {
      ASSERT_FALSE(head.ok()) << c.head;
      EXPECT_EQ(head.error().Text(), c.status) << c.head;
    }
  }
}

TEST(ResponseHead, HeadersKeepOrderTrimAndFold) {
  auto head = ParseResponseHead(
      "HTTP/1.1 302 Found\r\n"
      "location:  /next \t\r\n"
      "X-Long: part one\r\n"
      "\t part two\r\n"
      "Location: /second\r\n"
      "Location : /spaced\r\n"
      "X-Bytes: caf\xc3\xa9\r\n"
      "\r\n");
  ASSERT_TRUE(head.ok()) << head.error().Text();
  ASSERT_EQ(head->headers.size(), 5u);
  EXPECT_EQ(head->headers[0].name, "location");
  EXPECT_EQ(head->Get("Location"), "/next");  // the first one counts, names match in any case
  EXPECT_EQ(head->Get("x-long"), "part one part two");
  EXPECT_EQ(head->Get("X-Bytes"), "caf\xc3\xa9");
  EXPECT_EQ(head->headers[3].name, "Location ");
  EXPECT_EQ(head->Get("Missing"), "");
}

TEST(ResponseHead, FindsLineAndHeadEnds) {
  EXPECT_FALSE(StatusLineEnd("HTTP/1.1 200 OK").has_value());
  EXPECT_EQ(StatusLineEnd("HTTP/1.1 200 OK\r\nA: b"), 17u);
  EXPECT_FALSE(HeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n").has_value());
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\n\nbody"), 17u);
  // An empty status line is a line, not the end of the head.
  EXPECT_FALSE(HeadEnd("\r\n").has_value());
  EXPECT_EQ(HeadEnd("\r\n\r\n"), 4u);
}

}  // namespace
}  // namespace hostprobe::http
