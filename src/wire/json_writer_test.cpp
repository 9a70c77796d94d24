#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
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

base::PhaseTimes Times(std::initializer_list<std::pair<base::ProbePhase, std::int64_t>> ends) {
  base::PhaseTimes times;
  for (const auto& [phase, end] : ends) times.Mark(phase, times.start + std::chrono::microseconds(end));
  return times;
}

// Detail goes last and only when set; milliseconds carry exactly three decimals; phases that did
// not run, an address not reached and a verdict not failed are left out.
TEST(DetailWriting, PingDetail) {
  PingResponse r{"a.test:80", 80, true, 12};
  r.detail = std::make_shared<PingDetail>();
  r.detail->connection.address = "::1";
  r.detail->connection.ipv6 = true;
  r.detail->connection.port = 80;
  r.detail->connection.attempts = {{"127.0.0.1", "dial tcp 127.0.0.1:80: connect: <refused>"}, {"::1", ""}};
  r.detail->connection.times = Times({{base::ProbePhase::kDns, 7}, {base::ProbePhase::kConnect, 12345}});
  EXPECT_EQ(WriteJson(r), R"({"host":"a.test:80","port":80,"alive":true,"ping":12,"detail":{"address":"::1",)"
                          R"("family":"ipv6","port":80,"attempts":[{"address":"127.0.0.1","error":"dial tcp )"
                          R"(127.0.0.1:80: connect: \u003crefused\u003e"},{"address":"::1"}],"dns_ms":0.007,)"
                          R"("connect_ms":12.338,"total_ms":12.345}})");
  PingResponse failed{"b.test:81", 81, false, 0};
  failed.detail = std::make_shared<PingDetail>();
  failed.detail->connection.port = 81;
  failed.detail->failure = {true, base::ProbePhase::kDns, "dial tcp: lookup b.test: no such host"};
  EXPECT_EQ(WriteJson(failed), R"({"host":"b.test:81","port":81,"alive":false,"ping":0,"detail":{"port":81,)"
                               R"("total_ms":0.000,"phase":"dns","error":"dial tcp: lookup b.test: no such host"}})");
}

TEST(DetailWriting, FetchDetailWithTls) {
  HTTPFetchResponse r;
  r.ID = "1";
  r.StatusCode = 200;
  r.detail = std::make_shared<FetchDetail>();
  RequestDetail hop;
  hop.connection.address = "10.0.0.1";
  hop.connection.port = 443;
  hop.connection.times = Times({{base::ProbePhase::kDns, 1000},
                                {base::ProbePhase::kConnect, 2000},
                                {base::ProbePhase::kTls, 5500},
                                {base::ProbePhase::kWrite, 5510},
                                {base::ProbePhase::kFirstByte, 9000},
                                {base::ProbePhase::kHead, 9001}});
  hop.status_code = 200;
  hop.http_version = "HTTP/1.1";
  hop.head_bytes = 57;
  hop.tls = std::make_shared<TlsDetail>();
  hop.tls->version = "TLSv1.3";
  hop.tls->cipher = "TLS_AES_128_GCM_SHA256";
  hop.tls->verified = true;
  hop.tls->has_leaf = true;
  hop.tls->subject = "CN=a.test";
  hop.tls->issuer = "CN=CA";
  hop.tls->dns_names = {"a.test", "*.a.test"};
  hop.tls->not_before = 0;
  hop.tls->not_after = 1798761599;  // 2026-12-31T23:59:59Z
  hop.tls->days_left = 13;
  hop.tls->chain_not_after = 1798675200;
  RequestDetail reused;
  reused.reused = true;
  reused.connection.port = 80;
  r.detail->requests = {hop, reused};
  const std::string json = WriteJson(r);
  EXPECT_EQ(json.substr(json.find(",\"detail\"")),
            R"(,"detail":{"requests":[{"reused":false,"address":"10.0.0.1","family":"ipv4","port":443,)"
            R"("dns_ms":1.000,"connect_ms":1.000,"tls_ms":3.500,"write_ms":0.010,"first_byte_ms":3.490,)"
            R"("head_ms":0.001,"total_ms":9.001,"status_code":200,"http_version":"HTTP/1.1","head_bytes":57,)"
            R"("tls":{"version":"TLSv1.3","cipher":"TLS_AES_128_GCM_SHA256","verified":true,"subject":"CN=a.test",)"
            R"("issuer":"CN=CA","dns_names":["a.test","*.a.test"],"not_before":"1970-01-01T00:00:00Z",)"
            R"("not_after":"2026-12-31T23:59:59Z","days_left":13,"chain_earliest_not_after":"2026-12-31T00:00:00Z"}},)"
            R"({"reused":true,"port":80,"total_ms":0.000}]}})");
  r.detail->failure = {true, base::ProbePhase::kTls, "Get \"https://a.test/\": tls: failed"};
  r.detail->requests[0].status_code = 0;
  r.detail->requests[0].tls->verified = false;
  r.detail->requests[0].tls->verify_error = "certificate has expired";
  const std::string failed = WriteJson(r);
  EXPECT_NE(failed.find(R"("verified":false,"verify_error":"certificate has expired","subject")"), std::string::npos);
  EXPECT_EQ(failed.find("status_code\":200,\"http_version"), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with(R"(],"phase":"tls","error":"Get \"https://a.test/\": tls: failed"}})")) << failed;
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
