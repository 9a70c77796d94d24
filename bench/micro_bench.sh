#!/usr/bin/env bash
# The Google Benchmark binaries (one per bench/*_bench.cpp): configures a Release build with
# HOSTPROBE_BENCH=ON in build-bench/, builds them and runs each. Arguments go to every binary
# (e.g. --benchmark_filter=Json --benchmark_min_time=0.2).
#   bench/micro_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTPROBE_BENCH=ON >/dev/null
targets=()
for f in bench/*_bench.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build build-bench --target "${targets[@]}"
for t in "${targets[@]}"; do
  echo "# $t"
  "build-bench/$t" "$@"
done
