# Sourced by the probe benchmarks: the exporter's own benchmark (../shared/bench-peers), run once in
# the same session against nginx at c=50 and c=200 (5 s each), and our rate as a multiple of the
# exporter's best for one module.
#   peer_side_by_side OUR_ITEMS_PER_SECOND MODULE     (MODULE: tcp_connect or http_2xx)
peer_side_by_side() {
  local ours="$1" module="$2" peer lines
  peer="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/shared/bench-peers/blackbox_bench.sh"
  if ! command -v prometheus-blackbox-exporter >/dev/null 2>&1 || [ ! -f "$peer" ]; then
    echo "peer: prometheus-blackbox-exporter or $peer missing, no side-by-side figure"
    return 0
  fi
  lines="$(SKIP_ACC=1 SKIP_PY=1 CONCS="50 200" REPEATS=1 DUR=5 BENCH_NO_NETNS=1 bash "$peer" 2>&1 \
    | grep -E "^# blackbox|$module->nginx")"
  echo "$lines"
  python3 - "$ours" "$module" "$lines" <<'PY'
import re, sys
ours, module, lines = float(sys.argv[1]), sys.argv[2], sys.argv[3]
best = max([float(m) for m in re.findall(module + r"->nginx c=[0-9]+: ([0-9.]+) ", lines)] or [0])
if best and ours:
    print("ratio hostprobe / exporter's best %s in the same run: %.1fx (%.0f / %.0f)" % (module, ours / best, ours, best))
PY
}
