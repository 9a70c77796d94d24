#include "probe/response_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "probe/internal.h"
#include "logging/logging_testutil.h"
#include "support/run_to_end.h"

namespace hostprobe::probe {
namespace {

namespace asio = boost::asio;
using internal::FetchManyWith;
using support::RunToEnd;
using internal::FetchWith;
using wire::HTTPFetchRequest;
using wire::HTTPFetchResponse;

struct Scripted {
  int code = 200;
  std::string status = "200 OK";
  std::vector<http::Field> headers;
  std::optional<std::string> error;
  int yields = 0;  // turns of the event loop before answering, to order a batch's finishes
  // Where an error (or, for an answer, the last phase) leaves a traced request.
  base::ProbePhase phase = base::ProbePhase::kFirstByte;
};

Scripted Redirect(std::string location, int code = 302) {
  return Scripted{code, std::to_string(code) + " Moved", {{"Location", std::move(location)}}, std::nullopt, 0};
}

// Answers by request URL; records what was sent and how often the pool was emptied.
class FakeClient : public http_client::Client {
 public:
  asio::awaitable<base::Result<http_client::Response>> Do(http_client::Request request) override {
    Scripted s;
    std::optional<std::string> fault;
    {
      std::lock_guard lock(mutex);
      if (auto it = faults.find(request.url.String()); it != faults.end()) fault = it->second;
      sent.push_back(request);
      events.push_back("send " + request.url.String());
      if (auto it = answers.find(request.url.String()); it != answers.end()) s = it->second;
    }
    for (int i = 0; i < s.yields; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (fault) throw std::logic_error(*fault);
    if (request.trace != nullptr) {
      // A fresh connection's phases as the real client marks them, up to where this one stops.
      http_client::ExchangeTrace& trace = *request.trace;
      trace.Enter(base::ProbePhase::kDns);
      for (auto next : {base::ProbePhase::kConnect, base::ProbePhase::kWrite, base::ProbePhase::kFirstByte}) {
        if (trace.phase == s.phase) break;
        trace.EndPhase(next);
      }
    }
    if (s.error) co_return base::Error(*s.error);
    http_client::Response response;
    response.StatusCode = s.code;
    response.Status = s.status;
    response.head.headers = s.headers;
    response.request_url = request.url;
    co_return response;
  }
  void CloseIdleConnections() override {
    std::lock_guard lock(mutex);
    events.push_back("close");
  }

  std::mutex mutex;
  std::map<std::string, Scripted> answers;
  std::map<std::string, std::string> faults;  // url -> what Do() throws once its answer's turns are up
  std::vector<http_client::Request> sent;
  std::vector<std::string> events;
};

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.client = [this]() -> http_client::Client& { return client_; };
    env_.parse = [this](std::string url) -> asio::awaitable<base::Result<address::URL>> {
      parsed_.push_back(url);
      if (auto it = parse_faults_.find(url); it != parse_faults_.end()) throw std::runtime_error(it->second);
      if (parse_failures_.count(url)) co_return base::Error("cannot derive eTLD+1 for " + url);
      address::URL u;
      u.FullURL = url;
      if (auto it = credentials_.find(url); it != credentials_.end()) {
        u.Username = it->second.first;
        u.Password = it->second.second;
      }
      co_return u;
    };
  }
  base::Result<HTTPFetchResponse> Probe(const std::string& host, bool follow, std::int64_t limit) {
    HTTPFetchRequest r{host, "id-1", {follow, limit}};
    return RunToEnd(FetchWith(env_, r, 0, {}));
  }

  std::vector<std::string> SentUrls() {
    std::vector<std::string> out;
    for (const auto& r : client_.sent) out.push_back(r.url.String());
    return out;
  }

  struct BatchRun {
    std::vector<HTTPFetchResponse> results;
    std::string stderr_text;
  };

  // The batch, with standard error going to a file for its length.
  BatchRun RunBatch(const std::vector<HTTPFetchRequest>& requests, std::size_t location_bytes = kMaxBatchRedirectBytes,
                    bool detail = false) {
    const std::string err_path = (logs_.root() / "stderr.txt").string();
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    BatchRun run;
    run.results = RunToEnd(FetchManyWith(env_, requests, location_bytes, detail));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(err_path);
    std::stringstream ss;
    ss << in.rdbuf();
    run.stderr_text = ss.str();
    return run;
  }

  std::string LogText() {
    std::string all;
    if (!std::filesystem::exists(logs_.logs())) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs_.logs())) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  FakeClient client_;
  internal::ProbeEnv env_;
  std::vector<std::string> parsed_;
  std::set<std::string> parse_failures_;
  std::map<std::string, std::string> parse_faults_;  // url -> what the parser throws
  std::map<std::string, std::pair<std::string, std::string>> credentials_;
  logging::test_support::TempLogDir logs_;
};

TEST_F(FetcherTest, SingleAnswerIsReportedWithTheCallersHost) {
  client_.answers["http://a.test/x"] = Scripted{200, "200 OK", {}, std::nullopt, 0};
  auto result = Probe("http://a.test/x", false, 0);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->ID, "id-1");
  EXPECT_EQ(result->OriginalHost, "");
  EXPECT_EQ(result->Host, "http://a.test/x");
  EXPECT_EQ(result->StatusCode, 200);
  EXPECT_EQ(result->StatusText, "200 OK");
  EXPECT_GE(result->ResponseTime, 0);
  EXPECT_TRUE(result->Redirects.empty());
  ASSERT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].Header("User-Agent"), "pelora fetcher/v1.0");
  EXPECT_EQ(client_.sent[0].Header("Authorization"), "");
  EXPECT_EQ(client_.events, (std::vector<std::string>{"send http://a.test/x", "close"}));
  EXPECT_EQ(LogText(), "");
}

TEST_F(FetcherTest, ChainIsFollowedUpToTheLimit) {
  client_.answers["http://a.test/"] = Redirect("http://b.test/");
  client_.answers["http://b.test/"] = Redirect("http://c.test/", 301);
  client_.answers["http://c.test/"] = Redirect("http://d.test/", 307);
  client_.answers["http://d.test/"] = Scripted{};
  struct Case {
    bool follow;
    std::int64_t limit;
    std::vector<std::string> sent;
    std::string host;
    int code;
    std::vector<std::string> redirects;
  };
  const Case cases[] = {
      {false, 10, {"http://a.test/"}, "http://a.test/", 302, {}},
      {true, 0, {"http://a.test/"}, "http://a.test/", 302, {}},
      {true, -1, {"http://a.test/"}, "http://a.test/", 302, {}},
      {true, 2, {"http://a.test/", "http://b.test/", "http://c.test/"}, "http://c.test/", 307,
       {"http://b.test/", "http://c.test/"}},
      {true, 10, {"http://a.test/", "http://b.test/", "http://c.test/", "http://d.test/"}, "http://d.test/", 200,
       {"http://b.test/", "http://c.test/", "http://d.test/"}},
  };
  for (const auto& c : cases) {
    client_.sent.clear();
    parsed_.clear();
    auto result = Probe("http://a.test/", c.follow, c.limit);
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ(SentUrls(), c.sent) << "limit " << c.limit;
    EXPECT_EQ(parsed_, c.sent) << "every hop is parsed again";
    EXPECT_EQ(result->Host, c.host);
    EXPECT_EQ(result->StatusCode, c.code);
    EXPECT_EQ(result->Redirects, c.redirects);
  }
}

TEST_F(FetcherTest, LoopBetweenTwoUrlsStopsAtTheLimit) {
  client_.answers["http://a.test/"] = Redirect("http://b.test/");
  client_.answers["http://b.test/"] = Redirect("http://a.test/");
  auto result = Probe("http://a.test/", true, 5);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(client_.sent.size(), 6u);
  EXPECT_EQ(result->Redirects, (std::vector<std::string>{"http://b.test/", "http://a.test/", "http://b.test/",
                                                         "http://a.test/", "http://b.test/"}));
  EXPECT_EQ(result->Host, "http://b.test/");
}

// The pool is emptied once, after the last hop, so a bodiless answer's connection can serve the
// next hop; failures before any response leave it alone.
TEST_F(FetcherTest, PoolIsEmptiedOnceWhenTheChainEnds) {
  parse_failures_.insert("http://bad.test/");
  client_.answers["http://a.test/"] = Redirect("http://b.test/");
  client_.answers["http://b.test/"] = Redirect("http://c.test/");
  client_.answers["http://c.test/"] = Scripted{};
  client_.answers["http://nolocation.test/"] = Redirect("http://a.test/");
  client_.answers["http://a.test/bare"] = Scripted{302, "302 Found", {}, std::nullopt, 0};
  client_.answers["http://hop.test/bare"] = Redirect("http://a.test/bare");
  client_.answers["http://tobad.test/"] = Redirect("http://bad.test/");
  client_.answers["http://todown.test/"] = Redirect("http://down.test/");
  client_.answers["http://down.test/"] = Scripted{0, "", {}, std::string("Get \"http://down.test/\": EOF"), 0};
  client_.answers["http://unparsable.test/"] = Redirect("/x%zz");
  struct Case {
    std::string host;
    bool ok;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"http://a.test/", true, {"send http://a.test/", "send http://b.test/", "send http://c.test/", "close"}},
      {"http://hop.test/bare", false, {"send http://hop.test/bare", "send http://a.test/bare", "close"}},
      {"http://unparsable.test/", false, {"send http://unparsable.test/", "close"}},
      {"http://tobad.test/", false, {"send http://tobad.test/", "close"}},
      {"http://todown.test/", false, {"send http://todown.test/", "send http://down.test/", "close"}},
      {"http://bad.test/", false, {}},
      {"http://down.test/", false, {"send http://down.test/"}},
      {"http://u:secret@a.test/%zz", false, {}},
  };
  for (const auto& c : cases) {
    client_.events.clear();
    auto result = Probe(c.host, true, 5);
    EXPECT_EQ(result.ok(), c.ok) << c.host;
    EXPECT_EQ(client_.events, c.events) << c.host;
  }
}

TEST_F(FetcherTest, LongChainsDoNotGrowTheStack) {
  client_.answers["http://a.test/"] = Redirect("/");
  auto result = Probe("http://a.test/", true, kMaxRedirects);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Redirects.size(), 10000u);
  EXPECT_EQ(client_.sent.size(), 10001u);
}

TEST_F(FetcherTest, WhatTheUrlReaderWouldDialPassesTheAddressGuardToo) {
  // The parser (a stand-in here) takes the text after the "@" for the host; the URL reader stops
  // the authority at "#" or "?", so it would dial what stands before.
  const struct {
    std::string target;
    std::string dialled;
  } cases[] = {
      {"http://127.0.0.1:8080#@a.test/", "127.0.0.1"},
      {"http://10.0.0.1?@a.test/", "10.0.0.1"},
      {"http://[::1]:80#@a.test/", "::1"},
      {"http://localhost#@a.test/", "localhost"},
  };
  client_.answers["http://a.test/"] = Redirect("http://127.0.0.1:9/#@a.test/");
  for (const auto& c : cases) {
    client_.sent.clear();
    auto result = Probe(c.target, false, 0);
    ASSERT_FALSE(result.ok()) << c.target;
    EXPECT_EQ(result.error().Text(), "publicsuffix: cannot derive eTLD+1 for domain \"" + c.dialled + "\"");
    EXPECT_TRUE(client_.sent.empty()) << c.target;
  }
  // A redirect hop is guarded the same way: the chain stops before the second request.
  client_.sent.clear();
  auto hop = Probe("http://a.test/", true, 5);
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(SentUrls(), std::vector<std::string>{"http://a.test/"});
  EXPECT_EQ(hop.error().Text(), "publicsuffix: cannot derive eTLD+1 for domain \"127.0.0.1\"");
}

TEST_F(FetcherTest, ALimitAboveTheMostCountsAsTheMost) {
  client_.answers["http://a.test/"] = Redirect("/");
  for (const std::int64_t limit : {kMaxRedirects + 1, std::int64_t{1'000'000'000}}) {
    client_.sent.clear();
    auto result = Probe("http://a.test/", true, limit);
    ASSERT_TRUE(result.ok()) << limit;
    // The chain ends on the last redirect answer, as when any caller's limit is reached.
    EXPECT_EQ(result->StatusCode, 302) << limit;
    EXPECT_EQ(result->Redirects.size(), 10000u) << limit;
    EXPECT_EQ(client_.sent.size(), 10001u) << limit;
  }
}

// What a redirecting target may make one probe hold is bounded by the Location's size and by the
// bytes of the whole redirect list, not by the caller's limit alone; past either the hop fails as a
// sending failure of the request that was answered.
TEST_F(FetcherTest, OversizeRedirectsFailAsSendingFailures) {
  // Targets that redirect to themselves for ever: "/" and a path of `pad` bytes.
  const auto looping = [this](std::size_t pad) {
    const std::string path = "/" + std::string(pad, 'p');
    client_.answers["http://a.test" + path] = Redirect(path);
    return "http://a.test" + path;
  };
  const std::string at_bound = looping(kMaxLocationBytes - 1);  // a Location of exactly 8192 bytes
  const std::string past_bound = looping(kMaxLocationBytes);    // 8193 bytes
  const std::string long_urls = looping(4000);                  // short enough to follow, long in sum
  const std::size_t hops_within = kMaxRedirectBytes / long_urls.size();
  struct Case {
    std::string target;
    std::int64_t limit;
    std::string cause;  // empty: succeeds
    std::size_t requests;
  };
  const Case cases[] = {
      {at_bound, 3, "", 4},
      {past_bound, 3, "Location header too long: exceeded 8192 bytes", 1},
      {long_urls, kMaxRedirects,
       "redirect chain too long: locations exceeded 1048576 bytes after " + std::to_string(hops_within) + " redirects",
       hops_within + 1},
      // Within the byte budget the caller's limit still ends the chain as a success.
      {long_urls, static_cast<std::int64_t>(hops_within), "", hops_within + 1},
  };
  for (const Case& c : cases) {
    client_.sent.clear();
    client_.events.clear();
    std::filesystem::remove_all(logs_.logs());
    auto result = Probe(c.target, true, c.limit);
    EXPECT_EQ(client_.sent.size(), c.requests) << c.cause;
    EXPECT_EQ(client_.events.back(), "close") << c.cause;
    if (c.cause.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      EXPECT_EQ(result->Redirects.size(), c.requests - 1);
      EXPECT_EQ(LogText(), "");
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.cause;
    const std::string text = "Get \"" + c.target + "\": " + c.cause;
    EXPECT_EQ(result.error().Text(), text);
    const std::string log = LogText();
    EXPECT_THAT(log, ::testing::HasSubstr("[ERROR] Error occurred (code: 9XKJ3D4C): " + text + "\n"));
    // The dump of a sending failure, as the client's own failures have it.
    EXPECT_THAT(log, ::testing::HasSubstr("\n*url.Error{Op:\"Get\", URL:\"" + c.target + "\""));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
}

TEST_F(FetcherTest, RefusedHopNeverShowsAPassword) {
  client_.answers["http://u:secret@a.test/"] = Redirect("/" + std::string(kMaxLocationBytes, 'x'));
  auto result = Probe("http://u:secret@a.test/", true, 5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "Get \"http://u:***@a.test/\": Location header too long: exceeded 8192 bytes");
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
}

TEST_F(FetcherTest, RelativeLocationIsResolvedAgainstTheRequestedUrl) {
  client_.answers["http://u:pw@a.test:8080/dir/page?q=1"] = Redirect("next?x=2");
  client_.answers["http://u:pw@a.test:8080/dir/next?x=2"] = Redirect("/top", 308);
  auto result = Probe("http://u:pw@a.test:8080/dir/page?q=1", true, 2);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Redirects,
            (std::vector<std::string>{"http://u:pw@a.test:8080/dir/next?x=2", "http://u:pw@a.test:8080/top"}));
  EXPECT_EQ(result->Host, "http://u:pw@a.test:8080/top");
}

TEST_F(FetcherTest, RedirectWithoutLocationFailsOnlyWhenFollowing) {
  client_.answers["http://a.test/"] = Scripted{302, "302 Found", {}, std::nullopt, 0};
  auto plain = Probe("http://a.test/", false, 5);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->StatusCode, 302);
  EXPECT_EQ(LogText(), "");

  client_.events.clear();
  auto followed = Probe("http://a.test/", true, 5);
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().Text(), "http: no Location header in response");
  EXPECT_THAT(LogText(), ::testing::HasSubstr("[ERROR] Error occurred (code: D3MWOQ8F): http: no Location header "
                                              "in response\n"));
  EXPECT_EQ(client_.events, (std::vector<std::string>{"send http://a.test/", "close"}));
}

TEST_F(FetcherTest, UnparsableLocationOfAnyRedirectStatusFails) {
  client_.answers["http://a.test/"] = Redirect("/x%zz", 300);
  auto result = Probe("http://a.test/", true, 5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), R"(parse "/x%zz": invalid URL escape "%zz")");
  EXPECT_THAT(LogText(), ::testing::HasSubstr("(code: D3MWOQ8F)"));
}

TEST_F(FetcherTest, FailuresAreLoggedWithTheirCodesAndNothingIsSentAfterThem) {
  parse_failures_.insert("http://bad.test/");
  client_.answers["http://a.test/"] = Redirect("http://bad.test/");
  client_.answers["http://down.test/"] = Scripted{0, "", {}, std::string("Get \"http://down.test/\": EOF"), 0};
  struct Case {
    std::string host;
    std::string code;
    std::string text;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"http://bad.test/", "5NPU80BT", "cannot derive eTLD+1 for http://bad.test/", {}},
      {"http://a.test/", "5NPU80BT", "cannot derive eTLD+1 for http://bad.test/", {"http://a.test/"}},
      {"http://u:secret@a.test/%zz", "RXIIYPEE", R"(parse "http://u:***@a.test/%zz": invalid URL escape "%zz")", {}},
      {"http://down.test/", "9XKJ3D4C", "Get \"http://down.test/\": EOF", {"http://down.test/"}},
  };
  for (const auto& c : cases) {
    client_.sent.clear();
    std::filesystem::remove_all(logs_.logs());
    auto result = Probe(c.host, true, 5);
    ASSERT_FALSE(result.ok()) << c.host;
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(SentUrls(), c.sent) << c.host;
    const std::string log = LogText();
    EXPECT_THAT(log, ::testing::HasSubstr("[ERROR] Error occurred (code: " + c.code + "): " + c.text + "\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST_F(FetcherTest, BasicCredentialsComeFromTheParserWhenBothAreGiven) {
  credentials_["http://a.test/"] = {"us%3Aer", "p:w"};
  credentials_["http://b.test/"] = {"user", ""};
  client_.answers["http://a.test/"] = Scripted{};
  client_.answers["http://b.test/"] = Scripted{};
  ASSERT_TRUE(Probe("http://a.test/", false, 0).ok());
  ASSERT_TRUE(Probe("http://b.test/", false, 0).ok());
  ASSERT_EQ(client_.sent.size(), 2u);
  // Taken as cut, not percent-decoded (RFC 7617 user-pass).
  EXPECT_EQ(client_.sent[0].Header("Authorization"), http_client::BasicAuth("us%3Aer", "p:w"));
  EXPECT_EQ(client_.sent[0].Header("Authorization"), "Basic dXMlM0FlcjpwOnc=");
  EXPECT_EQ(client_.sent[1].Header("Authorization"), "");
}

TEST_F(FetcherTest, BatchCollectsSuccessesInFinishingOrder) {
  client_.answers["http://slow.test/"] = Scripted{200, "200 OK", {}, std::nullopt, 50};
  client_.answers["http://fast.test/"] = Scripted{201, "201 Created", {}, std::nullopt, 0};
  client_.answers["http://hop.test/"] = Redirect("http://fast.test/");
  parse_failures_.insert("http://broken.test/");
  std::vector<HTTPFetchRequest> requests = {
      {"http://slow.test/", "slow", {}},
      {"http://broken.test/", "broken", {}},
      {"http://fast.test/", "fast", {}},
      {"http://hop.test/", "hop", {true, 3}},
      {"http://fast.test/", "fast", {}},
  };

  auto [results, stderr_text] = RunBatch(requests);

  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results.back().ID, "slow");
  EXPECT_EQ(results.back().OriginalHost, "http://slow.test/");
  for (const auto& r : results) {
    if (r.ID == "hop") {
      EXPECT_EQ(r.OriginalHost, "http://hop.test/");
      EXPECT_EQ(r.Host, "http://fast.test/");
      EXPECT_EQ(r.Redirects, std::vector<std::string>{"http://fast.test/"});
    }
  }
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](auto& r) { return r.ID == "fast"; }), 2);

  EXPECT_TRUE(std::regex_match(stderr_text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                       R"(cannot derive eTLD\+1 for http://broken\.test/\n)")))
      << stderr_text;
}

// A fault inside one item (a defect, not a failed probe) is reported the way a failed item is, and
// the batch still answers with the other items.
TEST_F(FetcherTest, BatchItemThatFaultsFailsLikeAFailedItem) {
  client_.answers["http://ok.test/"] = Scripted{};
  client_.answers["http://late.test/"] = Scripted{200, "200 OK", {}, std::nullopt, 20};
  client_.answers["http://down.test/"] = Scripted{0, "", {}, std::string("Get \"http://down.test/\": EOF"), 0};
  client_.answers["http://client-fault.test/"] = Scripted{200, "200 OK", {}, std::nullopt, 3};
  client_.faults["http://client-fault.test/"] = "client broke";
  parse_faults_["http://parse-fault.test/"] = "parser broke";
  struct Case {
    std::string host;
    std::string code;  // of the item's ERROR entry; empty for an item that succeeds
    std::string text;  // of its ERROR entry and its line on standard error
  };
  const Case cases[] = {
      {"http://parse-fault.test/", std::string("7FQ2KX9T"), "parser broke"},
      {"http://ok.test/", "", ""},
      {"http://client-fault.test/", std::string("7FQ2KX9T"), "client broke"},
      {"http://down.test/", "9XKJ3D4C", "Get \"http://down.test/\": EOF"},
      {"http://late.test/", "", ""},
  };
  std::vector<HTTPFetchRequest> requests;
  for (const Case& c : cases) requests.push_back({c.host, c.host, {}});

  auto [results, stderr_text] = RunBatch(requests);

  std::vector<std::string> answered;
  for (const auto& r : results) answered.push_back(r.ID);
  EXPECT_EQ(answered, (std::vector<std::string>{"http://ok.test/", "http://late.test/"}));

  const std::string log = LogText();
  std::vector<std::string> failed;
  for (const Case& c : cases) {
    if (c.code.empty()) continue;
    failed.push_back(c.text);
    EXPECT_THAT(log, ::testing::HasSubstr("[ERROR] Error occurred (code: " + c.code + "): " + c.text + "\n")) << log;
  }
  // Two lines per ERROR entry (the text, then the dump), one entry per failed item.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<std::ptrdiff_t>(2 * failed.size())) << log;

  // One stamped line per failed item; nothing else.
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> lines;
  std::size_t covered = 0;
  for (std::sregex_iterator it(stderr_text.begin(), stderr_text.end(), stamped), end; it != end; ++it) {
    lines.push_back((*it)[1]);
    covered += it->length();
  }
  EXPECT_EQ(covered, stderr_text.size()) << stderr_text;
  std::sort(lines.begin(), lines.end());
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(lines, failed) << stderr_text;
  EXPECT_THAT(log, ::testing::HasSubstr("): parser broke\n*errors.errorString{s:\"parser broke\"}\n"));
}

// The redirect lists of a batch's items share one budget: an item that would pass it fails (its
// line on standard error, its ERROR entry), gives back what it took, and the others go on.
TEST_F(FetcherTest, BatchRedirectListsShareOneBudget) {
  client_.answers["http://a.test/"] = Redirect("/");  // 14 bytes a hop
  const std::vector<HTTPFetchRequest> requests = {
      {"http://a.test/", "1", {true, 5}}, {"http://a.test/", "2", {true, 5}}, {"http://a.test/", "3", {true, 5}}};
  // Room for two whole chains and a part of the third.
  constexpr std::size_t kBudget = 2 * 5 * 14 + 20;

  auto [results, stderr_text] = RunBatch(requests, kBudget);

  ASSERT_FALSE(results.empty());
  ASSERT_LT(results.size(), 3u);
  std::size_t held = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.Redirects.size(), 5u) << r.ID;
    for (const auto& url : r.Redirects) held += url.size();
  }
  EXPECT_LE(held, kBudget);
  const std::string line = "Get \"http://a.test/\": redirect chain too long: the batch's locations exceeded " +
                           std::to_string(kBudget) + " bytes\n";
  std::size_t lines = 0;
  for (std::size_t at = stderr_text.find(line); at != std::string::npos; at = stderr_text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 3 - results.size()) << stderr_text;
  EXPECT_THAT(LogText(), ::testing::HasSubstr("(code: 9XKJ3D4C): " + line));

  // With the default budget three long chains all succeed.
  auto whole = RunBatch(std::vector<HTTPFetchRequest>(3, HTTPFetchRequest{"http://a.test/", "x", {true, 3000}}));
  ASSERT_EQ(whole.results.size(), 3u);
  for (const auto& r : whole.results) EXPECT_EQ(r.Redirects.size(), 3000u);
}

// With detail every item is answered: a failed one with its phase and the single probe's text
// (and its stderr line, as without), an answered one with each request of its chain, whose phases
// add up to the time it reports.
TEST_F(FetcherTest, BatchWithDetailAnswersEveryItem) {
  client_.answers["http://ok.test/"] = Scripted{200, "200 OK", {}, std::nullopt, 0};
  client_.answers["http://hop.test/"] = Redirect("http://ok.test/");
  client_.answers["http://stuck.test/"] = Redirect("/nowhere");
  client_.answers["http://stuck.test/nowhere"] = Scripted{0, "", {}, "Get: no head", 0, base::ProbePhase::kFirstByte};
  client_.answers["http://shy.test/"] = Scripted{0, "", {}, "Get: refused", 0, base::ProbePhase::kConnect};
  client_.answers["http://bare.test/"] = Scripted{302, "302 Found", {}, std::nullopt, 0};
  parse_failures_.insert("http://broken.test/");
  const std::vector<HTTPFetchRequest> requests = {
      {"http://hop.test/", "hop", {true, 3}}, {"http://stuck.test/", "stuck", {true, 3}},
      {"http://shy.test/", "shy", {}},        {"http://bare.test/", "bare", {true, 3}},
      {"http://broken.test/", "broken", {}},
  };
  const BatchRun run = RunBatch(requests, kMaxBatchRedirectBytes, true);
  ASSERT_EQ(run.results.size(), requests.size());
  std::map<std::string, const HTTPFetchResponse*> by_id;
  for (const auto& r : run.results) {
    ASSERT_NE(r.detail, nullptr) << r.ID;
    by_id[r.ID] = &r;
    for (const auto& hop : r.detail->requests) {
      std::int64_t sum = 0;
      for (const std::int64_t micros : hop.connection.times.micros) sum += micros > 0 ? micros : 0;
      EXPECT_EQ(sum, hop.connection.times.total) << r.ID;
    }
  }
  const auto& hop = *by_id["hop"];
  EXPECT_FALSE(hop.detail->failure.failed);
  ASSERT_EQ(hop.detail->requests.size(), 2u);
  EXPECT_EQ(hop.detail->requests[0].status_code, 302);
  EXPECT_EQ(hop.ResponseTime, hop.detail->requests[1].connection.times.total / 1000);

  const struct {
    std::string id;
    base::ProbePhase phase;
    std::string error;
    std::string host;
    std::vector<std::string> redirects;
    std::size_t requests;
  } failed[] = {
      {"stuck", base::ProbePhase::kHead, "Get: no head", "http://stuck.test/nowhere", {"http://stuck.test/nowhere"}, 2},
      {"shy", base::ProbePhase::kConnect, "Get: refused", "http://shy.test/", {}, 1},
      {"bare", base::ProbePhase::kRedirect, "http: no Location header in response", "http://bare.test/", {}, 1},
      {"broken",
       base::ProbePhase::kParse,
       "cannot derive eTLD+1 for http://broken.test/",
       "http://broken.test/",
       {},
       0},
  };
  for (const auto& f : failed) {
    const HTTPFetchResponse& r = *by_id[f.id];
    EXPECT_TRUE(r.detail->failure.failed) << f.id;
    EXPECT_EQ(r.detail->failure.phase, f.phase) << f.id;
    EXPECT_EQ(r.detail->failure.error, f.error) << f.id;
    EXPECT_EQ(r.OriginalHost, requests[&f - failed + 1].Host) << f.id;
    EXPECT_EQ(r.Host, f.host) << f.id;
    EXPECT_EQ(r.Redirects, f.redirects) << f.id;
    EXPECT_EQ(r.detail->requests.size(), f.requests) << f.id;
    EXPECT_EQ(r.StatusCode, 0) << f.id;
    EXPECT_EQ(r.ResponseTime, 0) << f.id;
    EXPECT_NE(run.stderr_text.find(" " + f.error + "\n"), std::string::npos) << f.id;
  }
  EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 4);
}

TEST_F(FetcherTest, EmptyBatchSendsNothing) {
  EXPECT_TRUE(RunToEnd(FetchManyWith(env_, {})).empty());
  EXPECT_TRUE(client_.sent.empty());
}

TEST(StderrLine, LocalDateAndTimeThenTheText) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 2;
  EXPECT_EQ(internal::StderrLine(t, "Get \"x\": EOF"), "2026/03/07 09:05:02 Get \"x\": EOF\n");
}

}  // namespace
}  // namespace hostprobe::probe
