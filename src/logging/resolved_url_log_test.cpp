#include "logging/resolved_url_log.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/local_clock.h"
#include "logging/logging_testutil.h"

namespace hostprobe::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test_support::Local;
using test_support::ReadFile;

system_clock::time_point g_now;

system_clock::time_point FakeNow() { return g_now; }

std::vector<std::string> Cells(std::string row) {
  if (!row.empty() && row.back() == '\n') row.pop_back();
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = row.find(',', start);
    cells.push_back(row.substr(start, comma - start));
    if (comma == std::string::npos) return cells;
    start = comma + 1;
  }
}

// The parts as the address parser hands them over; only what a test changes is set.
struct Parts {
  std::string full_url = "https://shop.example.com:8443/cart/view?item=42&qty=2#summary";
  std::string protocol = "https";
  std::string subdomain = "shop";
  std::string hostname = "example.com";
  std::string domain = "example";
  std::string tld = "com";
  std::int64_t port = 8443;
  std::string path = "/cart/view";
  std::string fragment = "summary";
  std::string username;
  std::string password;
  std::string ip = "203.0.113.5";
};

void Log(const Parts& p) {
  LogResolvedUrl(p.full_url, p.protocol, p.subdomain, p.hostname, p.domain, p.tld, p.port, p.path, p.fragment,
                 p.username, p.password, p.ip);
}

class ResolvedUrlLogTest : public testing::Test {
 protected:
  void SetUp() override {
    g_now = Local(2026, 3, 7, 9, 5, 2, 41'999);
    detail::SetWallClock(&FakeNow);
  }
  void TearDown() override { detail::SetWallClock(nullptr); }
  test_support::TempLogDir temp_;
  const fs::path logs_ = temp_.logs();
};

TEST_F(ResolvedUrlLogTest, FirstRowCreatesTheFileWithoutHeader) {
  Log(Parts{});
  EXPECT_EQ(ReadFile(logs_ / "urls.csv"),
            "2026,3,7,9,5,2,41,https://shop.example.com:8443/cart/view?item=42&qty=2#summary,https,shop,"
            "example.com,example,com,8443,/cart/view,summary,,,203.0.113.5\n");
}

TEST_F(ResolvedUrlLogTest, RowsAreAppended) {
  Log(Parts{});
  g_now = Local(2026, 12, 31, 23, 59, 59, 999'000);
  Parts second;
  second.full_url = "example.co.uk";
  second.protocol = "http";
  second.subdomain = "";
  second.hostname = "example.co.uk";
  second.tld = "co.uk";
  second.port = 80;
  second.path = "";
  second.fragment = "";
  second.ip = "2001:db8::1";
  Log(second);
  std::istringstream in(ReadFile(logs_ / "urls.csv"));
  std::string first_line, second_line, rest;
  std::getline(in, first_line);
  std::getline(in, second_line);
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_EQ(second_line, "2026,12,31,23,59,59,999,example.co.uk,http,,example.co.uk,example,co.uk,80,,,,,2001:db8::1");
}

TEST_F(ResolvedUrlLogTest, AddressColumnLeavesOutThePasswordOnly) {
  const struct {
    const char* url;
    const char* password;
    const char* written;
  } cases[] = {
      {"https://guest:s3cret@shop.example.com:8443/cart", "s3cret", "https://guest@shop.example.com:8443/cart"},
      {"guest:pa:ss@example.com:2222", "pa:ss", "guest@example.com:2222"},
      {"ftp://:hidden@example.org/", "hidden", "ftp://@example.org/"},
      {"://u:pw9@example.com", "pw9", "://u@example.com"},
      {"http://u:p1@h@example.com/x", "p1", "http://u@h@example.com/x"},
      {"http://guest@example.com/a:b@c", "", "http://guest@example.com/a:b@c"},
      {"ftp://guest@files.eu.example.org/pub/", "", "ftp://guest@files.eu.example.org/pub/"},
      {"example.com/a:b@c", "", "example.com/a:b@c"},
      {"https://example.com:8443/?q=a:b@c", "", "https://example.com:8443/?q=a:b@c"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs_);
    Parts p;
    p.full_url = c.url;
    p.password = c.password;
    p.username = "guest";
    Log(p);
    const std::string file = ReadFile(logs_ / "urls.csv");
    const auto cells = Cells(file);
    ASSERT_GE(cells.size(), 19u) << c.url;
    EXPECT_EQ(cells[7], c.written) << c.url;
    EXPECT_EQ(cells[16], "guest") << c.url;
    EXPECT_EQ(cells[17], "") << c.url;
    if (*c.password != '\0') {
      EXPECT_EQ(file.find(c.password), std::string::npos) << c.url;
    }
  }
}

TEST_F(ResolvedUrlLogTest, ValuesAreWrittenUnquotedAndNumbersPlain) {
  Parts p;
  p.full_url = "http://example.com:-1/a,b";
  p.port = -1;
  p.path = "/a,b";
  g_now = Local(2026, 1, 2, 3, 4, 5, 6'000);
  Log(p);
  // The comma of the path adds a cell twice: in the address and in the path column.
  EXPECT_EQ(ReadFile(logs_ / "urls.csv"),
            "2026,1,2,3,4,5,6,http://example.com:-1/a,b,https,shop,example.com,example,com,-1,/a,b,summary,,,"
            "203.0.113.5\n");
  EXPECT_EQ(Cells(ReadFile(logs_ / "urls.csv")).size(), 21u);
}

TEST_F(ResolvedUrlLogTest, DirectoryInTheWayLosesTheRowSilently) {
  fs::create_directories(logs_ / "urls.csv");
  Log(Parts{});
  EXPECT_TRUE(fs::is_directory(logs_ / "urls.csv"));
  EXPECT_TRUE(fs::is_empty(logs_ / "urls.csv"));
}

TEST_F(ResolvedUrlLogTest, DeletedFileIsCreatedAgainWithTheNewRowFirst) {
  Log(Parts{});
  fs::remove(logs_ / "urls.csv");
  Parts p;
  p.full_url = "https://b.example.com/";
  Log(p);
  const std::string file = ReadFile(logs_ / "urls.csv");
  EXPECT_EQ(file.rfind("2026,3,7,9,5,2,41,https://b.example.com/,", 0), 0u) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

TEST_F(ResolvedUrlLogTest, HundredParallelRowsArriveWhole) {
  constexpr int kThreads = 100;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Parts p;
      p.full_url = "https://t" + std::to_string(i) + ".example.com/" + std::string(200, 'p');
      p.subdomain = "t" + std::to_string(i);
      start.arrive_and_wait();
      Log(p);
    });
  }
  for (auto& t : threads) t.join();

  std::istringstream in(ReadFile(logs_ / "urls.csv"));
  const std::regex row(
      R"(2026,3,7,9,5,2,41,https://t(\d+)\.example\.com/p{200},https,t(\d+),example\.com,example,com,8443,)"
      R"(/cart/view,summary,,,203\.0\.113\.5)");
  std::set<int> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    EXPECT_EQ(m[1], m[2]);
    seen.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(count, kThreads);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace hostprobe::logging
