#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "wire/json.h"

namespace hostprobe::wire {

bool operator==(const HTTPFetchConfig& a, const HTTPFetchConfig& b) {
  return a.FollowRedirects == b.FollowRedirects && a.FollowRedirectsLimit == b.FollowRedirectsLimit;
}
bool operator==(const HTTPFetchRequest& a, const HTTPFetchRequest& b) {
  return a.Host == b.Host && a.ID == b.ID && a.Config == b.Config;
}
void PrintTo(const HTTPFetchRequest& r, std::ostream* os) {
  *os << "{Host=\"" << r.Host << "\" ID=\"" << r.ID << "\" FollowRedirects=" << r.Config.FollowRedirects
      << " FollowRedirectsLimit=" << r.Config.FollowRedirectsLimit << "}";
}

namespace {

struct PingCase {
  const char* name;
  std::string body;
  bool ok;
  std::string host;  // Host after the reading, failed or not
};

class PingRequestReading : public testing::TestWithParam<PingCase> {};

TEST_P(PingRequestReading, FillsHostAndReportsFailure) {
  const PingCase& c = GetParam();
  PingRequest r;
  const base::Status s = ReadJson(c.body, r);
  EXPECT_EQ(s.ok(), c.ok);
  EXPECT_EQ(r.Host, c.host);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Keys, PingRequestReading,
    testing::Values(
        PingCase{"ExtraKeyIgnored", R"({"host":"example.com","extra":1})", true, "example.com"},
        PingCase{"UpperCaseKey", R"({"HOST":"example.com"})", true, "example.com"},
        PingCase{"MixedCaseKey", R"({"hOsT":"example.com"})", true, "example.com"},
        PingCase{"LongSFoldsToS", "{\"ho\xC5\xBFt\":\"example.com\"}", true, "example.com"},
        PingCase{"EscapedKey", R"({"h\u006Fst":"example.com"})", true, "example.com"},
        PingCase{"AccentedKeyDoesNotMatch", "{\"h\xC3\xB3st\":\"example.com\"}", true, ""},
        PingCase{"PrefixKeyDoesNotMatch", R"({"hos":"a","hostx":"b"," host":"c"})", true, ""},
        PingCase{"LaterDuplicateWins", R"({"host":"a","host":"b"})", true, "b"},
        PingCase{"LaterFoldedWins", R"({"host":"a","HOST":"b"})", true, "b"},
        PingCase{"LaterExactWins", R"({"HOST":"a","host":"b"})", true, "b"},
        PingCase{"NullLeavesField", R"({"host":"a","host":null})", true, "a"},
        PingCase{"MissingKey", R"({})", true, ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    WholeBody, PingRequestReading,
    testing::Values(
        PingCase{"Empty", "", false, ""},
        PingCase{"OnlyWhiteSpace", " \t\r\n", false, ""},
        PingCase{"WhiteSpaceAround", " \t\r\n{\"host\":\"a\"}\n\r\t ", true, "a"},
        PingCase{"SecondValue", R"({"host":"a"} {"host":"b"})", false, ""},
        PingCase{"TrailingGarbage", R"({"host":"a"}x)", false, ""},
        PingCase{"TopLevelNull", "null", true, ""},
        PingCase{"TopLevelArray", "[]", false, ""},
        PingCase{"TopLevelText", R"("example.com")", false, ""},
        PingCase{"TopLevelNumber", "5", false, ""},
        PingCase{"FormFeedIsNoWhiteSpace", "\f{}", false, ""},
        PingCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false, ""},
        PingCase{"SingleQuotes", "{'host':'a'}", false, ""},
        PingCase{"BareKey", "{host:\"a\"}", false, ""},
        PingCase{"TrailingComma", R"({"host":"a",})", false, ""},
        PingCase{"MissingColon", R"({"host" "a"})", false, ""},
        PingCase{"Truncated", R"({"host":"a")", false, ""},
        PingCase{"UnterminatedText", R"({"host":"a)", false, ""},
        PingCase{"SyntaxErrorAfterFieldFillsNothing", R"({"host":"a","x":tru})", false, ""},
        PingCase{"MisspelledLiteral", R"({"host":nul})", false, ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, PingRequestReading,
    testing::Values(
        PingCase{"NumberForText", R"({"host":5})", false, ""},
        PingCase{"BoolForText", R"({"host":true})", false, ""},
        PingCase{"ObjectForText", R"({"host":{"a":"b"}})", false, ""},
        PingCase{"ListForText", R"({"host":["a"]})", false, ""},
        PingCase{"RestStillRead", R"({"host":5,"HOST":"b"})", false, "b"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Texts, PingRequestReading,
    testing::Values(
        PingCase{"SimpleEscapes", R"({"host":"\"\\\/\b\f\n\r\t"})", true, "\"\\/\b\f\n\r\t"},
        PingCase{"UnicodeEscapes", R"({"host":"\u0041\u00e9\u20AC\u0000"})", true,
                 std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
        PingCase{"SurrogatePair", R"({"host":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
        PingCase{"LoneHighSurrogate", R"({"host":"a\ud800b"})", true, "a" + kFffd + "b"},
        PingCase{"LoneLowSurrogate", R"({"host":"\udc00"})", true, kFffd},
        PingCase{"LowThenLow", R"({"host":"\udc00\udc00"})", true, kFffd + kFffd},
        PingCase{"PairReversed", R"({"host":"\ude00\ud83d"})", true, kFffd + kFffd},
        PingCase{"HighThenPair", R"({"host":"\ud800\ud83d\ude00"})", true, kFffd + "\xF0\x9F\x98\x80"},
        PingCase{"HighThenOtherEscape", R"({"host":"\ud800\n"})", true, kFffd + "\n"},
        PingCase{"HighAtEnd", R"({"host":"\ud800"})", true, kFffd},
        PingCase{"RawNonAscii", "{\"host\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", true, "\xC3\xA9\xF0\x9F\x98\x80"},
        PingCase{"InvalidByte", "{\"host\":\"a\xFF" "b\"}", true, "a" + kFffd + "b"},
        PingCase{"TruncatedSequence", "{\"host\":\"\xE2\x82\"}", true, kFffd + kFffd},
        PingCase{"OverlongSlash", "{\"host\":\"\xC0\xAF\"}", true, kFffd + kFffd},
        PingCase{"EncodedSurrogate", "{\"host\":\"\xED\xA0\x80\"}", true, kFffd + kFffd + kFffd},
        PingCase{"AboveUnicode", "{\"host\":\"\xF4\x90\x80\x80\"}", true, kFffd + kFffd + kFffd + kFffd},
        PingCase{"RawDelete", "{\"host\":\"\x7F\"}", true, "\x7F"},
        PingCase{"RawControlCharacter", "{\"host\":\"a\tb\"}", false, ""},
        PingCase{"RawLineFeed", "{\"host\":\"a\nb\"}", false, ""},
        PingCase{"UnknownEscape", R"({"host":"\x41"})", false, ""},
        PingCase{"ShortUnicodeEscape", R"({"host":"\u12"})", false, ""},
        PingCase{"BadHexDigit", R"({"host":"\u12G4"})", false, ""},
        PingCase{"ControlCharacterInIgnoredText", "{\"x\":\"\x01\",\"host\":\"a\"}", false, ""}),
    [](const auto& info) { return info.param.name; });

struct FetchCase {
  const char* name;
  std::string body;
  bool ok;
  HTTPFetchRequest want;
};

class FetchRequestReading : public testing::TestWithParam<FetchCase> {};

TEST_P(FetchRequestReading, FillsRecord) {
  const FetchCase& c = GetParam();
  HTTPFetchRequest r;
  const base::Status s = ReadJson(c.body, r);
  EXPECT_EQ(s.ok(), c.ok);
  EXPECT_EQ(r, c.want);
}

HTTPFetchRequest Fetch(std::string host, std::string id, bool follow, std::int64_t limit) {
  return HTTPFetchRequest{std::move(host), std::move(id), HTTPFetchConfig{follow, limit}};
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Records, FetchRequestReading,
    testing::Values(
        FetchCase{"AllFields",
                  R"({"host":"http://a","id":"x1","config":{"follow_redirects":true,"follow_redirects_limit":3}})",
                  true, Fetch("http://a", "x1", true, 3)},
        FetchCase{"FoldedKeys",
                  R"({"Host":"h","ID":"i","Config":{"Follow_Redirects":true,"FOLLOW_REDIRECTS_LIMIT":4}})", true,
                  Fetch("h", "i", true, 4)},
        FetchCase{"ConfigNull", R"({"host":"h","config":null})", true, Fetch("h", "", false, 0)},
        FetchCase{"ConfigMissing", R"({"host":"h"})", true, Fetch("h", "", false, 0)},
        FetchCase{"ConfigFieldsNull", R"({"config":{"follow_redirects":null,"follow_redirects_limit":null}})", true,
                  Fetch("", "", false, 0)},
        FetchCase{"RepeatedConfigMerges",
                  R"({"config":{"follow_redirects":true},"config":{"follow_redirects_limit":2}})", true,
                  Fetch("", "", true, 2)},
        FetchCase{"FalseOverwritesTrue", R"({"config":{"follow_redirects":true,"follow_redirects":false}})", true,
                  Fetch("", "", false, 0)},
        FetchCase{"DeepIgnoredValues",
                  R"({"x":{"y":[1,-2.5e+3,{"z":[true,false,null,"s\n\u00e9",{}]},[]],"w":{}},"host":"h"})", true,
                  Fetch("h", "", false, 0)},
        FetchCase{"ConfigWithUnknownKeys", R"({"config":{"a":[{"b":1}],"follow_redirects_limit":7}})", true,
                  Fetch("", "", false, 7)}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Integers, FetchRequestReading,
    testing::Values(
        FetchCase{"MinusOne", R"({"host":"h","config":{"follow_redirects_limit":-1}})", true, Fetch("h", "", false, -1)},
        FetchCase{"MinusZero", R"({"host":"h","config":{"follow_redirects_limit":-0}})", true, Fetch("h", "", false, 0)},
        FetchCase{"Largest", R"({"host":"h","config":{"follow_redirects_limit":9223372036854775807}})", true,
                  Fetch("h", "", false, kMax)},
        FetchCase{"Smallest", R"({"host":"h","config":{"follow_redirects_limit":-9223372036854775808}})", true,
                  Fetch("h", "", false, kMin)},
        // Type failures: the rest of the body is still read, the limit keeps its value.
        FetchCase{"AboveRange", R"({"host":"h","config":{"follow_redirects_limit":9223372036854775808}})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"BelowRange", R"({"host":"h","config":{"follow_redirects_limit":-9223372036854775809}})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"Fraction", R"({"config":{"follow_redirects_limit":2.0},"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"Exponent", R"({"config":{"follow_redirects_limit":1e3},"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"UpperExponent", R"({"config":{"follow_redirects_limit":1E3},"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"QuotedNumber", R"({"config":{"follow_redirects_limit":"5"},"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"BoolForInteger", R"({"config":{"follow_redirects_limit":true},"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"FirstValueKeptAfterBadSecond",
                  R"({"config":{"follow_redirects_limit":4,"follow_redirects_limit":4.5},"host":"h"})", false,
                  Fetch("h", "", false, 4)},
        // Not JSON numbers at all: nothing is filled.
        FetchCase{"LeadingZero", R"({"host":"h","config":{"follow_redirects_limit":01}})", false, Fetch("", "", false, 0)},
        FetchCase{"PlusSign", R"({"host":"h","config":{"follow_redirects_limit":+1}})", false, Fetch("", "", false, 0)},
        FetchCase{"BareFraction", R"({"host":"h","config":{"follow_redirects_limit":.5}})", false, Fetch("", "", false, 0)},
        FetchCase{"DotWithoutDigits", R"({"host":"h","config":{"follow_redirects_limit":1.}})", false,
                  Fetch("", "", false, 0)},
        FetchCase{"ExponentWithoutDigits", R"({"host":"h","config":{"follow_redirects_limit":1e+}})", false,
                  Fetch("", "", false, 0)},
        FetchCase{"LoneMinus", R"({"host":"h","config":{"follow_redirects_limit":-}})", false, Fetch("", "", false, 0)},
        FetchCase{"Hexadecimal", R"({"host":"h","config":{"follow_redirects_limit":0x1}})", false,
                  Fetch("", "", false, 0)}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, FetchRequestReading,
    testing::Values(
        FetchCase{"QuotedTrue", R"({"host":"h","config":{"follow_redirects":"true"}})", false, Fetch("h", "", false, 0)},
        FetchCase{"NumberForBool", R"({"host":"h","config":{"follow_redirects":1}})", false, Fetch("h", "", false, 0)},
        FetchCase{"TextForConfig", R"({"config":"on","host":"h"})", false, Fetch("h", "", false, 0)},
        FetchCase{"ListForConfig", R"({"config":[{"follow_redirects":true}],"host":"h"})", false,
                  Fetch("h", "", false, 0)},
        FetchCase{"NumberForId", R"({"id":7,"host":"h"})", false, Fetch("h", "", false, 0)},
        FetchCase{"LaterFieldsStillRead",
                  R"({"id":[1],"host":"h","config":{"follow_redirects":"x","follow_redirects_limit":3}})", false,
                  Fetch("h", "", false, 3)}),
    [](const auto& info) { return info.param.name; });

std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(NestingDepth, TenThousandLevelsAreTheLimit) {
  // The record itself is the first level, so 9,999 arrays inside it reach the limit exactly.
  PingRequest r;
  EXPECT_TRUE(ReadJson(R"({"host":"h","x":)" + Nested(9999, "") + "}", r).ok());
  EXPECT_EQ(r.Host, "h");

  PingRequest deeper;
  EXPECT_FALSE(ReadJson(R"({"host":"h","x":)" + Nested(10000, "") + "}", deeper).ok());
  EXPECT_EQ(deeper.Host, "");

  // Objects count like arrays.
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(10000, '}');
  PingRequest with_objects;
  EXPECT_FALSE(ReadJson(R"({"x":)" + objects + "}", with_objects).ok());
}

TEST(NestingDepth, HugeNestingFailsWithoutExhaustingTheStack) {
  PingRequest r;
  EXPECT_FALSE(ReadJson(R"({"x":)" + std::string(1'000'000, '['), r).ok());
  std::vector<PingRequest> list;
  EXPECT_FALSE(ReadJson(Nested(200'000, ""), list).ok());
  EXPECT_TRUE(list.empty());
}

struct ListCase {
  const char* name;
  std::string body;
  bool ok;
  std::vector<HTTPFetchRequest> want;
};

class FetchListReading : public testing::TestWithParam<ListCase> {};

TEST_P(FetchListReading, FillsList) {
  const ListCase& c = GetParam();
  std::vector<HTTPFetchRequest> list;
  const base::Status s = ReadJson(c.body, list);
  EXPECT_EQ(s.ok(), c.ok);
  EXPECT_EQ(list, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FetchListReading,
    testing::Values(
        ListCase{"Empty", "[]", true, {}},
        ListCase{"Null", "null", true, {}},
        ListCase{"TwoItems", R"([{"host":"a","id":"1"},{"HOST":"b"}])", true,
                 {Fetch("a", "1", false, 0), Fetch("b", "", false, 0)}},
        ListCase{"EachItemFresh", R"([{"host":"a","id":"1","config":{"follow_redirects":true}},{"host":"b"}])", true,
                 {Fetch("a", "1", true, 0), Fetch("b", "", false, 0)}},
        ListCase{"NullItemIsEmptyRecord", R"([null,{"host":"b"}])", true, {Fetch("", "", false, 0), Fetch("b", "", false, 0)}},
        ListCase{"ObjectInsteadOfList", R"({"host":"a"})", false, {}},
        ListCase{"TextInsteadOfList", R"("a")", false, {}},
        ListCase{"WrongItemKeepsItsPlace", R"([{"host":"a"},5,{"host":"c"}])", false,
                 {Fetch("a", "", false, 0), Fetch("", "", false, 0), Fetch("c", "", false, 0)}},
        ListCase{"ListItem", R"([[{"host":"a"}]])", false, {Fetch("", "", false, 0)}},
        ListCase{"TrailingComma", R"([{"host":"a"},])", false, {}},
        ListCase{"MissingComma", R"([{"host":"a"} {"host":"b"}])", false, {}},
        ListCase{"Unclosed", R"([{"host":"a"})", false, {}},
        ListCase{"SecondValue", R"([] [])", false, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PingListReading, ReadsItemsAndRefusesObjects) {
  std::vector<PingRequest> list;
  ASSERT_TRUE(ReadJson(R"( [ {"host" : "a"} , {"Host":"b","extra":[1,2]} ] )", list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Host, "a");
  EXPECT_EQ(list[1].Host, "b");

  std::vector<PingRequest> from_object;
  EXPECT_FALSE(ReadJson(R"({"host":"a"})", from_object).ok());
  EXPECT_TRUE(from_object.empty());

  std::vector<PingRequest> from_null;
  EXPECT_TRUE(ReadJson("null", from_null).ok());
  EXPECT_TRUE(from_null.empty());
}

TEST(PingListReading, ListIsReplacedOnlyByArrayOrNull) {
  std::vector<PingRequest> list{{"old"}};
  EXPECT_FALSE(ReadJson(R"({"host":"a"})", list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Host, "old");

  EXPECT_FALSE(ReadJson(R"([{"host":"a"},)", list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Host, "old");

  EXPECT_TRUE(ReadJson(R"([{"host":"a"}])", list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Host, "a");

  EXPECT_TRUE(ReadJson("null", list).ok());
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace hostprobe::wire
