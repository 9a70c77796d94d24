#!/usr/bin/env bash
# What per-probe detail (?detail=1) costs, beside the default answer in the same run, on the built
# service inside a private network namespace (tests/e2e/in_netns) against nginx (one worker, a
# 3-byte body, a fresh connection per probe):
#   1. /http/response-time/multi with HTTP_ITEMS (5,000) items;
#   2. /ping/multi with PING_ITEMS (10,000) items.
# One service; one uncounted warm-up batch of each form; then REPEATS rounds, each sending the
# default batch and the detail batch one after the other (so drift hits both alike). For each
# form: the service's CPU time per probe (user + system, from /proc, over the batch), the answer's
# bytes per item, and nginx's CPU per probe in the same batches (the peer). Prints medians (min-max)
# and the ratios detail / default (of CPU, taken within each round).
# Every process started here is stopped by its PID on every way out.
#
# Usage: bench/detail_bench.sh [path/to/hostprobe]     (without one: scripts/build)
# Knobs: HTTP_ITEMS=5000 PING_ITEMS=10000 REPEATS=5
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${HOSTPROBE_IN_NETNS:-}" != 1 ]; then
  . "$here/lib.sh"
  bench_need nginx python3 unshare ip
  HOSTPROBE_BIN="${1:-${HOSTPROBE_BIN:-}}"
  bench_hostprobe_bin
  exec "$root/tests/e2e/in_netns" bash "$0" "$HOSTPROBE_BIN"
fi
export HOSTPROBE_BIN="$(realpath "${1:-${HOSTPROBE_BIN:-$root/build/hostprobe}}")"
export HTTP_ITEMS="${HTTP_ITEMS:-5000}" PING_ITEMS="${PING_ITEMS:-10000}" REPEATS="${REPEATS:-5}"

python3 -u - "$root" <<'PY'
import json, os, statistics, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import harness
import targets
from harness import Service, post_json

http_items, ping_items, repeats = int(os.environ["HTTP_ITEMS"]), int(os.environ["PING_ITEMS"]), int(os.environ["REPEATS"])
# Eight ports, so that 10,000 connections from one source address never run short of ephemeral ports.
ports = [targets.free_port() for _ in range(8)]
targets.start_nginx(ports, body="ok\n")
nginx_pid = harness._started[-1].pid


def http_batch(n):
    return json.dumps([{"host": f"http://target.test:{ports[i % len(ports)]}/", "id": f"item-{i}"} for i in range(n)])


def ping_batch(n):
    return json.dumps([{"host": f"target.test:{ports[i % len(ports)]}"} for i in range(n)])


def one(svc, path, body, items):
    """(service CPU µs per probe, answer bytes per item, nginx CPU µs per probe) of one batch."""
    cpu0, peer0 = targets.cpu_seconds(svc.proc.pid), targets.cpu_seconds(nginx_pid)
    r = post_json(path, body, timeout=900)
    cpu1, peer1 = targets.cpu_seconds(svc.proc.pid), targets.cpu_seconds(nginx_pid)
    assert r is not None and r.status == 200, r
    got = r.json()
    assert len(got) == items, (path, len(got))
    # Only answered probes count: a batch whose items failed would be cheaper for no good reason.
    if path.startswith("/ping"):
        assert all(x["alive"] for x in got), path
    else:
        assert all(x["status_code"] == 200 for x in got), path
    return (cpu1 - cpu0) * 1e6 / items, len(r.body) / items, (peer1 - peer0) * 1e6 / items


def fmt(v, f="%.1f"):
    return (f + " (" + f + "-" + f + ")") % (statistics.median(v), min(v), max(v))


print(f"# per-probe detail, nproc={os.cpu_count()}, target nginx (1 worker, 3-byte body), {repeats} rounds")
with Service() as svc:
    for name, path, batch, items in [("HTTP", "/http/response-time/multi", http_batch, http_items),
                                     ("ping", "/ping/multi", ping_batch, ping_items)]:
        body = batch(items)
        runs = {"": [], "?detail=1": []}
        for query in runs:
            one(svc, path + query, body, items)  # warm-up, not counted
        for _ in range(repeats):
            for query in runs:
                runs[query].append(one(svc, path + query, body, items))
        plain, detail = runs[""], runs["?detail=1"]
        cpu_p, cpu_d = [r[0] for r in plain], [r[0] for r in detail]
        bytes_p, bytes_d = [r[1] for r in plain], [r[1] for r in detail]
        peer = [r[2] for r in plain + detail]
        # Each round's own ratio: the machine's drift between rounds cancels out.
        ratios = [d / p for d, p in zip(cpu_d, cpu_p)]
        print(f"{name} batch of {items}: service CPU per probe  default {fmt(cpu_p)} us | detail {fmt(cpu_d)} us | "
              f"ratio per round {fmt(ratios, '%.2f')}")
        print(f"{name} batch of {items}: answer bytes per item  default {fmt(bytes_p)} | detail {fmt(bytes_d)} | "
              f"ratio {statistics.median(bytes_d) / statistics.median(bytes_p):.2f}")
        print(f"{name} batch of {items}: nginx (peer) CPU per probe {fmt(peer)} us")
    svc.stop()
PY
