#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "wire/json.h"

namespace hostprobe::wire {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;  // between the quotes
};

class TextEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(TextEscaping, WritesExactBytes) {
  const EscapeCase& c = GetParam();
  PingResponse r;
  r.Host = c.text;
  EXPECT_EQ(WriteJson(r), "{\"host\":\"" + c.written + "\",\"port\":0,\"alive\":false,\"ping\":0}");
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, TextEscaping,
    testing::Values(
        EscapeCase{"Plain", "example.com:80/a?b=c#d", "example.com:80/a?b=c#d"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"SlashStaysRaw", "/", "/"},
        EscapeCase{"NamedControls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        EscapeCase{"OtherControls", std::string("\0\x01\x1F\x0B", 4), "\\u0000\\u0001\\u001f\\u000b"},
        EscapeCase{"DeleteStaysRaw", "\x7F", "\x7F"},
        EscapeCase{"HtmlCharacters", "<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
        EscapeCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        EscapeCase{"NeighbourOfSeparatorsRaw", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeCase{"NonAsciiRaw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        EscapeCase{"InvalidByte", "a\xFF" "b", "a\\ufffdb"},
        EscapeCase{"EachInvalidByte", "\xE2\x82", "\\ufffd\\ufffd"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"Overlong", "\xC0\xAF", "\\ufffd\\ufffd"},
        EscapeCase{"ReplacementCharacterItselfRaw", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordWriting, PingResponseInFieldOrder) {
  EXPECT_EQ(WriteJson(PingResponse{"example.com:443", 443, true, 12}),
            R"({"host":"example.com:443","port":443,"alive":true,"ping":12})");
  EXPECT_EQ(WriteJson(PingResponse{"10.0.0.1:80", 80, false, -1}),
            R"({"host":"10.0.0.1:80","port":80,"alive":false,"ping":-1})");
}

TEST(RecordWriting, FetchResponseInFieldOrder) {
  HTTPFetchResponse r;
  r.ID = "a\tb";
  r.OriginalHost = "http://a.test";
  r.Host = "http://b.test/x";
  r.StatusCode = 200;
  r.StatusText = "200 <OK>";
  r.ResponseTime = 35;
  r.Redirects = {"http://b.test/", "http://b.test/x"};
  EXPECT_EQ(WriteJson(r),
            R"({"id":"a\tb","original_host":"http://a.test","host":"http://b.test/x","status_code":200,)"
            R"("status_text":"200 \u003cOK\u003e","response_time":35,"redirects":["http://b.test/","http://b.test/x"]})");
}

TEST(RecordWriting, EmptyRecordsWriteEveryField) {
  EXPECT_EQ(WriteJson(HTTPFetchResponse{}),
            R"({"id":"","original_host":"","host":"","status_code":0,"status_text":"","response_time":0,"redirects":[]})");
  EXPECT_EQ(WriteJson(PingResponse{}), R"({"host":"","port":0,"alive":false,"ping":0})");
}

TEST(RecordWriting, IntegerExtremes) {
  PingResponse r;
  r.Port = std::numeric_limits<std::int64_t>::min();
  r.Ping = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(WriteJson(r), R"({"host":"","port":-9223372036854775808,"alive":false,"ping":9223372036854775807})");
}

TEST(ListWriting, ArraysOfRecords) {
  EXPECT_EQ(WriteJson(std::vector<PingResponse>{}), "[]");
  EXPECT_EQ(WriteJson(std::vector<HTTPFetchResponse>{}), "[]");
  EXPECT_EQ(WriteJson(std::vector<PingResponse>{{"a:80", 80, true, 1}, {"b:81", 81, false, -1}}),
            R"([{"host":"a:80","port":80,"alive":true,"ping":1},{"host":"b:81","port":81,"alive":false,"ping":-1}])");
  HTTPFetchResponse one;
  one.ID = "1";
  EXPECT_EQ(WriteJson(std::vector<HTTPFetchResponse>{one}),
            R"([{"id":"1","original_host":"","host":"","status_code":0,"status_text":"","response_time":0,"redirects":[]}])");
}

TEST(ListWriting, LongTextsAreWrittenWhole) {
  // Texts far beyond the size hint, half of them escaped, must still come out complete.
  HTTPFetchResponse r;
  r.StatusText = std::string(100000, '<');
  r.Redirects.assign(50, std::string(1000, 'x'));
  std::string escaped;
  for (int i = 0; i < 100000; ++i) escaped += "\\u003c";
  std::string redirects;
  for (int i = 0; i < 50; ++i) redirects += (i ? ",\"" : "\"") + std::string(1000, 'x') + "\"";
  const std::string one = R"({"id":"","original_host":"","host":"","status_code":0,"status_text":")" + escaped +
                          R"(","response_time":0,"redirects":[)" + redirects + "]}";
  EXPECT_EQ(WriteJson(std::vector<HTTPFetchResponse>{r, r}), "[" + one + "," + one + "]");
}

}  // namespace
}  // namespace hostprobe::wire
