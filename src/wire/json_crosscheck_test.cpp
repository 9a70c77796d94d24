// Checks the reader against Boost.JSON on valid documents: Boost.JSON parses, a small reference
// maps its values onto the records by the same rules, and both must agree on the filled records
// and on success. Boost.JSON refuses lone surrogates and merges repeated keys, so the documents
// here have neither; the reader's own tests cover those.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json.h"

namespace hostprobe::wire {
namespace {

namespace json = boost::json;

bool AsciiCaseEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int Match(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (key == n) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (AsciiCaseEquals(key, n)) return i;
    ++i;
  }
  return -1;
}

struct Reference {
  bool ok = true;

  void Text(const json::value& v, std::string& f) {
    if (v.is_null()) return;
    if (v.is_string()) {
      f = std::string(v.get_string());
    } else {
      ok = false;
    }
  }
  void Bool(const json::value& v, bool& f) {
    if (v.is_null()) return;
    if (v.is_bool()) {
      f = v.get_bool();
    } else {
      ok = false;
    }
  }
  void Int(const json::value& v, std::int64_t& f) {
    if (v.is_null()) return;
    if (v.is_int64()) {
      f = v.get_int64();
    } else {
      ok = false;  // uint64 above the int64 range, doubles for fractions and exponents
    }
  }
  void Record(const json::value& v, HTTPFetchConfig& c) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    for (const auto& kv : v.get_object()) {
      switch (Match(kv.key(), {"follow_redirects", "follow_redirects_limit"})) {
        case 0: Bool(kv.value(), c.FollowRedirects); break;
        case 1: Int(kv.value(), c.FollowRedirectsLimit); break;
        default: break;
      }
    }
  }
  void Record(const json::value& v, HTTPFetchRequest& r) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    for (const auto& kv : v.get_object()) {
      switch (Match(kv.key(), {"host", "id", "config"})) {
        case 0: Text(kv.value(), r.Host); break;
        case 1: Text(kv.value(), r.ID); break;
        case 2: Record(kv.value(), r.Config); break;
        default: break;
      }
    }
  }
  void Record(const json::value& v, PingRequest& r) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    for (const auto& kv : v.get_object()) {
      if (Match(kv.key(), {"host"}) == 0) Text(kv.value(), r.Host);
    }
  }
  template <typename R>
  void List(const json::value& v, std::vector<R>& out) {
    if (v.is_null()) return;
    if (!v.is_array()) {
      ok = false;
      return;
    }
    for (const auto& e : v.get_array()) Record(e, out.emplace_back());
  }
};

bool Same(const PingRequest& a, const PingRequest& b) { return a.Host == b.Host; }
bool Same(const HTTPFetchRequest& a, const HTTPFetchRequest& b) {
  return a.Host == b.Host && a.ID == b.ID && a.Config.FollowRedirects == b.Config.FollowRedirects &&
         a.Config.FollowRedirectsLimit == b.Config.FollowRedirectsLimit;
}
template <typename R>
bool Same(const std::vector<R>& a, const std::vector<R>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

// Returns whether the document read without failure.
template <typename Target>
bool ExpectAgreement(const std::string& doc) {
  json::parse_options options;
  options.max_depth = 1000;
  json::value parsed = json::parse(doc, {}, options);
  Reference ref;
  Target want{};
  if constexpr (requires { want.begin(); }) {
    ref.List(parsed, want);
  } else {
    ref.Record(parsed, want);
  }
  Target got{};
  const bool ok = ReadJson(doc, got).ok();
  EXPECT_EQ(ok, ref.ok) << doc;
  EXPECT_TRUE(Same(got, want)) << doc;
  return ok;
}

// Returns whether the document read as a list of HTTPFetchRequest without failure.
bool ExpectAgreementEverywhere(const std::string& doc) {
  ExpectAgreement<PingRequest>(doc);
  ExpectAgreement<HTTPFetchRequest>(doc);
  ExpectAgreement<std::vector<PingRequest>>(doc);
  return ExpectAgreement<std::vector<HTTPFetchRequest>>(doc);
}

TEST(BoostJsonCrossCheck, HandPickedDocuments) {
  const std::vector<std::string> docs = {
      R"({"host":"example.com"})",
      R"({"HOST":"example.com","Id":"7","CONFIG":{"FOLLOW_REDIRECTS":true,"Follow_Redirects_Limit":3}})",
      R"([{"host":"a","id":"1"},{"host":"b","config":null},null,{}])",
      R"({"host":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","id":"\u0000"})",
      "{\"host\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
      R"({"config":{"follow_redirects_limit":-0}})",
      R"({"config":{"follow_redirects_limit":9223372036854775807}})",
      R"({"config":{"follow_redirects_limit":-9223372036854775808}})",
      R"({"config":{"follow_redirects_limit":9223372036854775808}})",
      R"({"config":{"follow_redirects_limit":18446744073709551616}})",
      R"({"config":{"follow_redirects_limit":2.0},"host":"h"})",
      R"({"config":{"follow_redirects_limit":1e3},"host":"h"})",
      R"({"config":{"follow_redirects":"true"},"host":"h"})",
      R"({"host":5,"id":"x"})",
      R"({"host":"a","extra":{"deep":[[[{"x":[1,2,3]}]]]},"id":"b"})",
      R"({"h\u006fst":"escaped key"})",
      R"({"host":"a","HOST":"b","Host":"c"})",
      R"([[{"host":"a"}],{"host":"b"}])",
      R"({"config":[],"host":"h"})",
      R"({"config":"x","host":"h"})",
      R"("text")", "5", "true", "null", "[]", "{}",
      " \n\t\r[ { \"host\" : \"spaced\" } , { } ] \r\n",
  };
  for (const auto& doc : docs) ExpectAgreementEverywhere(doc);
}

// Random valid documents built from the keys and value shapes that matter to the records.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    Space(out);
    const int shape = Pick(10);
    if (shape < 6) {
      Array(out, 0, /*records=*/true);
    } else if (shape < 9) {
      Object(out, 0, /*record=*/true);
    } else {
      Value(out, 3);
    }
    Space(out);
    return out;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpaces[Pick(7)];
  }

  void Text(std::string& out) {
    static const char* kTexts[] = {
        R"("example.com")", R"("http://a.test/x?y=1")", R"("")", R"("tab\there")", R"("\u00e9t\u00E9")",
        R"("\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("q\"uote\\")", R"("\/\b\f\n\r")", R"("  ")",
        R"("\u0000\u001f")", R"("<&>")"};
    out += kTexts[Pick(12)];
  }

  void Number(std::string& out) {
    static const char* kNumbers[] = {"0", "-0", "1", "-1", "42", "9223372036854775807", "-9223372036854775808",
                                     "9223372036854775808", "-9223372036854775809", "18446744073709551616",
                                     "2.0", "1e3", "1E+2", "-0.5e-1", "0.0"};
    out += kNumbers[Pick(15)];
  }

  void Value(std::string& out, int depth) {
    switch (Pick(depth > 3 ? 5 : 7)) {
      case 0: Text(out); break;
      case 1: Number(out); break;
      case 2: out += Pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4: Text(out); break;
      case 5: Object(out, depth + 1, Pick(2) == 0); break;
      default: Array(out, depth + 1, false); break;
    }
  }

  void Array(std::string& out, int depth, bool records) {
    out += '[';
    const int n = Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      Space(out);
      if (records && Pick(8) != 0) {
        Object(out, depth + 1, true);
      } else {
        Value(out, depth);
      }
      Space(out);
    }
    out += ']';
  }

  // Record-like objects use the records' keys in assorted letter cases; every key at most once.
  void Object(std::string& out, int depth, bool record) {
    static const char* kKeys[] = {"host", "HOST", "Host", "id", "ID", "config", "Config", "follow_redirects",
                                  "FOLLOW_REDIRECTS", "follow_redirects_limit", "Follow_Redirects_Limit",
                                  "extra", "hostx", "", "h\\u006fst", "i\\u0064"};
    out += '{';
    std::vector<int> used;
    const int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      const int k = record ? Pick(16) : 11 + Pick(5);
      const int identity = k == 14 ? 0 : k == 15 ? 3 : k;  // the escaped spellings of host and id
      bool seen = false;
      for (int u : used) seen = seen || u == identity;
      if (seen) continue;
      if (!used.empty()) out += ',';
      used.push_back(identity);
      Space(out);
      out += '"';
      out += kKeys[k];
      out += '"';
      Space(out);
      out += ':';
      Space(out);
      const std::string_view key = kKeys[k];
      if (record && AsciiCaseEquals(key, "config") && Pick(3) != 0) {
        Object(out, depth + 1, true);
      } else {
        Value(out, depth);
      }
      Space(out);
    }
    out += '}';
  }

  std::mt19937 rng_;
};

TEST(BoostJsonCrossCheck, GeneratedDocuments) {
  DocumentMaker maker(20260315);
  int read_ok = 0;
  for (int i = 0; i < 3000; ++i) read_ok += ExpectAgreementEverywhere(maker.Document()) ? 1 : 0;
  // The documents must exercise both outcomes for the comparison to mean anything.
  EXPECT_GT(read_ok, 300);
  EXPECT_LT(read_ok, 2700);
}

}  // namespace
}  // namespace hostprobe::wire
