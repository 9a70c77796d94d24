#include "metrics/metrics.h"

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace hostprobe::metrics {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Histogram, BucketsAreCumulativeWithSumAndCountInExposedUnits) {
  Histogram h({0.01, 0.1, 1}, 1e6);
  for (const std::uint64_t micros : {500u, 10'000u, 10'001u, 2'000'000u}) h.Observe(micros);
  std::string out;
  h.Render(out, "x_seconds", "kind=\"a\"");
  EXPECT_EQ(out,
            "x_seconds_bucket{kind=\"a\",le=\"0.01\"} 2\n"
            "x_seconds_bucket{kind=\"a\",le=\"0.1\"} 3\n"
            "x_seconds_bucket{kind=\"a\",le=\"1\"} 3\n"
            "x_seconds_bucket{kind=\"a\",le=\"+Inf\"} 4\n"
            "x_seconds_sum{kind=\"a\"} 2.020501\n"
            "x_seconds_count{kind=\"a\"} 4\n");
}

TEST(RequestMetrics, CountsByRouteAndStatusWithUnknownPathsAsOther) {
  RequestMetrics m;
  m.RegisterRoute("/ping/single");
  m.RegisterRoute("/robots.txt");
  m.RegisterRoute("/robots.txt");
  EXPECT_EQ(m.Slot("/ping/single"), 1u);
  EXPECT_EQ(m.Slot("/robots.txt"), 2u);
  EXPECT_EQ(m.Slot("/nope"), 0u);
  m.Record(m.Slot("/robots.txt"), 200, 10);
  m.Record(m.Slot("/robots.txt"), 200, 10);
  m.Record(m.Slot("/robots.txt"), 429, 10);
  m.Record(m.Slot("/nope"), 404, 10);
  m.Record(0, 99, 10);  // no such status: timed, not counted
  std::string out;
  m.Render(out);
  std::vector<std::string> counted;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("hostprobe_http_requests_total{")) counted.push_back(line);
  }
  EXPECT_EQ(counted, (std::vector<std::string>{
                         "hostprobe_http_requests_total{route=\"other\",status=\"404\"} 1",
                         "hostprobe_http_requests_total{route=\"/robots.txt\",status=\"200\"} 2",
                         "hostprobe_http_requests_total{route=\"/robots.txt\",status=\"429\"} 1",
                     }));
  EXPECT_NE(out.find("hostprobe_http_request_duration_seconds_count{route=\"other\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("hostprobe_http_request_duration_seconds_count{route=\"/ping/single\"} 0\n"), std::string::npos);
}

TEST(Render, EveryLineIsACommentOrASampleAndEveryFamilyIsDeclaredOnce) {
  Registry r;
  r.rate_limit_refusals.Add(3);
  r.probes[0][1].Add();
  const std::string text = Render(r, "1.2.3", {{"hostprobe_open_connections", "Open.", "gauge", 7}});
  const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? -?[0-9.e+Inf-]+$)");
  std::map<std::string, int> declared;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("# TYPE ")) {
      ++declared[line.substr(7, line.find(' ', 7) - 7)];
    } else if (!line.starts_with("# HELP ")) {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
  }
  for (const auto& [name, n] : declared) EXPECT_EQ(n, 1) << name;
  for (const char* expected : {"hostprobe_rate_limit_refusals_total 3\n",
                               "hostprobe_probes_total{kind=\"ping\",outcome=\"refused\"} 1\n",
                               "hostprobe_probes_total{kind=\"response_time\",outcome=\"failed\"} 0\n",
                               "hostprobe_open_connections 7\n", "hostprobe_build_info{version=\"1.2.3\"} 1\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(text.find("kind=\"ping\",outcome=\"answered\""), std::string::npos);
}

}  // namespace
}  // namespace hostprobe::metrics
