#include "http/field.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::http {
namespace {

TEST(FieldGrammar, TokenCharIsVisibleAsciiLessDelimiters) {
  // RFC 9110 section 5.6.2 defines tchar by what it leaves out of VCHAR.
  constexpr const char* kDelimiters = "\"(),/:;<=>?@[\\]{}";
  for (int c = 0; c < 256; ++c) {
    const bool want = c > 0x20 && c < 0x7F && std::strchr(kDelimiters, c) == nullptr;
    EXPECT_EQ(IsTokenChar(static_cast<unsigned char>(c)), want) << c;
  }
}

TEST(FieldGrammar, Token) {
  const struct {
    std::string text;
    bool token;
  } cases[] = {
      {"GET", true}, {"X-Custom_1.0~!", true}, {"", false},       {"a b", false},
      {"Host:", false}, {"a\tb", false},       {"\xC3\xA9", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsToken(c.text), c.token) << c.text;
}

TEST(FieldGrammar, FieldValueBytes) {
  const struct {
    unsigned char c;
    bool allowed;
  } cases[] = {
      {'\t', true}, {' ', true},   {'~', true},    {0x80, true},  {0xFF, true},
      {'\r', false}, {'\n', false}, {0x00, false}, {0x1F, false}, {0x7F, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFieldValueChar(c.c), c.allowed) << int(c.c);
}

TEST(FieldGrammar, TrimBlanksRemovesOnlySpaceAndTab) {
  // CR stays: a value that carries one must reach the value check and be refused there.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t a b \t ", "a b"}, {"   ", ""},       {"", ""},
      {"\rx\r", "\rx\r"},     {" x\r\n", "x\r\n"}, {"\vx\f", "\vx\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << c.in;
}

TEST(FieldGrammar, ListElements) {
  const struct {
    std::string value;
    std::vector<std::string> elements;
  } cases[] = {
      {"chunked", {"chunked"}},
      {"gzip, chunked", {"gzip", "chunked"}},
      {" a\t,\tb ,, c ,", {"a", "b", "c"}},
      {" , ,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ForEachListElement(c.value, [&](std::string_view e) { got.emplace_back(e); });
    EXPECT_EQ(got, c.elements) << c.value;
  }
}

TEST(FieldLookup, ListsTokenAcrossRepeatedFields) {
  const std::vector<Field> fields = {
      {"Connection", "keep-alive, Upgrade"}, {"X-Other", "close"}, {"connection", " Close "}};
  EXPECT_TRUE(ListsToken(fields, "CONNECTION", "upgrade"));
  EXPECT_TRUE(ListsToken(fields, "Connection", "close"));
  EXPECT_FALSE(ListsToken(fields, "Connection", "keep"));
  EXPECT_FALSE(ListsToken(fields, "X-Missing", "close"));
}

TEST(FieldLookup, FirstAndLastOfRepeatedFields) {
  // The server reads a repeated request field by its last copy, the client a response field by
  // its first; only repeated names tell the two apart.
  const std::vector<Field> fields = {{"Host", "a"}, {"X-One", "1"}, {"host", "b"}, {"Empty", ""}};
  const struct {
    const char* name;
    const char* first;
    const char* last;
  } cases[] = {
      {"HOST", "a", "b"},
      {"x-one", "1", "1"},
      {"Empty", "", ""},
      {"Missing", "", ""},
      {"Hos", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstValue(fields, c.name), c.first) << c.name;
    EXPECT_EQ(LastValue(fields, c.name), c.last) << c.name;
  }
}

}  // namespace
}  // namespace hostprobe::http
