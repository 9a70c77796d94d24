#!/usr/bin/env bash
# Reachability-probe batches through the built service, in a private network namespace whose
# /etc/hosts is tests/e2e/hosts:
#   1. /ping/multi with ITEMS (10,000) items against loopback listeners: items/s (request sent to
#      answer read; after one uncounted warm-up batch) and the service's peak RSS (VmHWM).
#   2. /ping/multi with BIG (25,000) items, more than the open-file limit allows at once: every item
#      must be answered alive (outbound sockets wait at the descriptor gate instead of failing).
# bench/probe_bench.sh sets one batch beside a C prober and nmap on the same targets.
# A fresh service is started for each figure; every process started here is stopped by its PID.
#
# Usage: bench/ping_bench.sh [path/to/hostprobe]     (without one: scripts/build)
# Knobs: ITEMS=10000 BIG=25000 REPEATS=3 TARGET=nginx|python
set -u
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${HOSTPROBE_IN_NETNS:-}" != 1 ]; then
  . "$here/lib.sh"
  bench_need nginx curl python3 unshare ip
  HOSTPROBE_BIN="${1:-${HOSTPROBE_BIN:-}}"
  bench_hostprobe_bin
  exec "$root/tests/e2e/in_netns" bash "$0" "$HOSTPROBE_BIN"
fi
BIN="$(realpath "${1:-${HOSTPROBE_BIN:-$root/build/hostprobe}}")"
ITEMS="${ITEMS:-10000}" BIG="${BIG:-25000}" REPEATS="${REPEATS:-3}"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
python3 -u - "$BIN" "$ITEMS" "$BIG" "$REPEATS" "$root/tests/e2e" <<'EOF' | tee "$out/ours.txt"
import json, os, statistics, sys, time
bin_path, items, big, repeats, harness_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, harness_dir)
os.environ["HOSTPROBE_BIN"] = bin_path
import harness
from harness import Service, post_json

# Eight listening ports, so that 25,000 connections from one source address never run short of
# ephemeral ports towards one destination. Without nginx, one Python thread accepts and closes.
sys.path.insert(0, os.path.join(harness_dir, "..", "..", "bench"))
import targets
ports = [targets.free_port() for _ in range(8)]
target_kind = targets.start_ping_targets(ports, nginx=os.environ.get("TARGET", "nginx") == "nginx")

def batch(n):
    return [{"host": f"target.test:{ports[i % len(ports)]}"} for i in range(n)]

hwm_kb = targets.peak_rss_kb

def run(n, parse_only=False):
    with Service() as svc:
        # parse_only: a bad last item stops the batch after every other item was parsed (and
        # resolved and logged), before any probe: the difference to a full run is the probe phase.
        body = json.dumps(batch(n) + ([{"host": "target.test:http"}] if parse_only else []))
        # One batch first, not counted (the peer's benchmark warms up the same way): the first batch
        # of a fresh process also pays for starting the lookup threads and growing the heap.
        post_json("/ping/multi", body, timeout=600, source="127.0.0.3")
        t0 = time.monotonic()
        r = post_json("/ping/multi", body, timeout=600, source="127.0.0.2")
        dt = time.monotonic() - t0
        if parse_only:
            return dt, 0, hwm_kb(svc.proc.pid), (r.status if r is not None else None)
        got = r.json() if r is not None and r.status == 200 else None
        alive = sum(1 for x in got if x["alive"]) if got is not None else -1
        return dt, alive, hwm_kb(svc.proc.pid), (r.status if r is not None else None)

print(f"# hostprobe ping batch, nproc={os.cpu_count()}, open-file limit {os.sysconf('SC_OPEN_MAX')}, target {target_kind}")
rates, hwms, probe_rates = [], [], []
for _ in range(repeats):
    dt, alive, hwm, status = run(items)
    if alive != items:
        print(f"run failed: status {status}, {alive} of {items} alive")
        continue
    parse_dt, _, _, parse_status = run(items, parse_only=True)
    rates.append(items / dt)
    hwms.append(hwm / 1024)
    if parse_status == 500 and dt > parse_dt:
        probe_rates.append(items / (dt - parse_dt))
def fmt(v):
    return "%.0f (%.0f-%.0f)" % (statistics.median(v), min(v), max(v)) if v else "n/a"
if rates:
    print("hostprobe /ping/multi %d items: %s items/s end to end | probe phase alone %s items/s | "
          "service peak RSS %.1f MB (%.1f-%.1f) | runs %d"
          % (items, fmt(rates), fmt(probe_rates), statistics.median(hwms), min(hwms), max(hwms), len(rates)))

dt, alive, hwm, status = run(big)
print("hostprobe /ping/multi %d items: status %s, %d alive of %d in %.1f s (%.0f items/s) | peak RSS %.1f MB"
      % (big, status, alive, big, dt, big / dt, hwm / 1024))
EOF
