// The address cutter without resolution or log file, and the public-suffix lookup alone.
// Goals: a typical address cut in about a microsecond or less, a suffix lookup in 300 ns or less.
#include <string>

#include <benchmark/benchmark.h>

#include "address/cut.h"
#include "address/public_suffix.h"

namespace {

using namespace hostprobe::address;

void BM_CutTypicalUrl(benchmark::State& state) {
  const std::string url = "https://shop.example.com:8443/cart/view?item=42&qty=2#summary";
  for (auto _ : state) {
    auto result = Cut(url);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CutTypicalUrl);

void BM_CutBareHost(benchmark::State& state) {
  const std::string url = "example.co.uk";
  for (auto _ : state) {
    auto result = Cut(url);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CutBareHost);

void BM_EffectiveTLDPlusOne(benchmark::State& state) {
  const std::string host = "shop.example.co.uk";
  PublicSuffixRuleCount();  // the list is loaded outside the timed loop
  for (auto _ : state) {
    auto result = EffectiveTLDPlusOne(host);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EffectiveTLDPlusOne);

void BM_PublicSuffixDeepHost(benchmark::State& state) {
  const std::string host = "a.b.c.d.e.f.x.a.prod.fastly.net";
  PublicSuffixRuleCount();
  for (auto _ : state) {
    auto suffix = PublicSuffix(host);
    benchmark::DoNotOptimize(suffix);
  }
}
BENCHMARK(BM_PublicSuffixDeepHost);

}  // namespace

BENCHMARK_MAIN();
