// Reading a batch body of the size the server accepts at most (1 MiB, about 9,000 small
// HTTPFetchRequest objects) and writing a batch answer of the same count. Boost.JSON parsing the
// same body into its own document is the peer to compare against, run in the same session.
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/json.h"

namespace {

using hostprobe::wire::HTTPFetchRequest;
using hostprobe::wire::HTTPFetchResponse;

constexpr std::size_t kBodyLimit = 1 << 20;

const std::string& BatchBody() {
  static const std::string body = [] {
    std::string out = "[";
    char item[256];
    for (int i = 0;; ++i) {
      const int n = std::snprintf(item, sizeof item,
                                  R"({"host":"https://h%05d.example/","id":"job-%06d",)"
                                  R"("config":{"follow_redirects":%s,"follow_redirects_limit":%d}})",
                                  i, i, i % 3 ? "true" : "false", i % 10);
      if (out.size() + static_cast<std::size_t>(n) + 2 > kBodyLimit) break;
      if (i) out += ',';
      out.append(item, static_cast<std::size_t>(n));
    }
    out += ']';
    return out;
  }();
  return body;
}

void BM_ReadBatch(benchmark::State& state) {
  const std::string& body = BatchBody();
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<HTTPFetchRequest> list;
    if (!hostprobe::wire::ReadJson(body, list).ok()) state.SkipWithError("reading failed");
    items = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["items"] = static_cast<double>(items);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMillisecond);

void BM_PeerBoostJsonParse(benchmark::State& state) {
  const std::string& body = BatchBody();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PeerBoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_WriteBatch(benchmark::State& state) {
  std::vector<HTTPFetchResponse> list(9000);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& r = list[i];
    r.ID = "job-" + std::to_string(i);
    r.OriginalHost = "https://site-" + std::to_string(i) + ".example.com/";
    r.Host = r.OriginalHost;
    r.StatusCode = 200;
    r.StatusText = "200 OK";
    r.ResponseTime = static_cast<std::int64_t>(i % 900);
    if (i % 4 == 0) r.Redirects = {r.Host + "next"};
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = hostprobe::wire::WriteJson(list);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
