#!/usr/bin/env bash
# Response-time probe, run on the built service inside a private network namespace
# (tests/e2e/in_netns: port 8080 and the test host names are its own), against local targets:
#   1. accuracy: response_time of /http/response-time/single beside curl's time_starttransfer on the
#      same Python target answering after 0, 5, 20 and 100 ms (medians of N sequential probes each);
#   2. throughput: one ITEMS-item (5,000) /http/response-time/multi batch against nginx (one worker,
#      a 3-byte file, as in the peer's benchmark): one service, one uncounted warm-up batch (the
#      peer's benchmark warms up the same way), then REPEATS batches: items/s and the service's CPU
#      time per probe of each, and its peak RSS (VmHWM) over all of them;
#   3. memory with 200 probes in flight: a fresh service, one 200-item batch against the Python
#      target holding every answer INFLIGHT_MS (300) ms, so all 200 are open at once: VmHWM;
# bench/probe_bench.sh sets one batch beside curl and wrk on the same targets.
# Every process started here is stopped by its PID on every way out.
#
# Usage: bench/response_time_bench.sh [path/to/hostprobe]     (without one: scripts/build)
# Knobs: N=15 ITEMS=5000 REPEATS=3 DELAYS="0 5 20 100" INFLIGHT_MS=300
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${HOSTPROBE_IN_NETNS:-}" != 1 ]; then
  . "$here/lib.sh"
  bench_need nginx curl python3 unshare ip
  HOSTPROBE_BIN="${1:-${HOSTPROBE_BIN:-}}"
  bench_hostprobe_bin
  exec "$root/tests/e2e/in_netns" bash "$0" "$HOSTPROBE_BIN"
fi
export HOSTPROBE_BIN="$(realpath "${1:-${HOSTPROBE_BIN:-$root/build/hostprobe}}")"
export N="${N:-15}" ITEMS="${ITEMS:-5000}" REPEATS="${REPEATS:-3}" DELAYS="${DELAYS:-0 5 20 100}"
export INFLIGHT_MS="${INFLIGHT_MS:-300}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

python3 -u - "$root" <<'PY' | tee "$out/ours.txt"
import asyncio, os, statistics, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import targets
from harness import Service, post_json

async def serve(reader, writer):
    # Reads one head, waits ?ms=N milliseconds, answers 200 and closes.
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        path = head.split(b" ", 2)[1].decode()
        ms = int(path.split("ms=")[1]) if "ms=" in path else 0
        if ms:
            await asyncio.sleep(ms / 1000)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()

port_box = []
def run_target():
    async def main():
        srv = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=8192)
        port_box.append(srv.sockets[0].getsockname()[1])
        await srv.serve_forever()
    asyncio.run(main())
threading.Thread(target=run_target, daemon=True).start()
while not port_box:
    time.sleep(0.01)
py_port = port_box[0]

n, items, repeats = int(os.environ["N"]), int(os.environ["ITEMS"]), int(os.environ["REPEATS"])
print(f"# hostprobe response-time probe, nproc={os.cpu_count()}")

with Service() as svc:
    # response_time is truncated to whole milliseconds, so even a perfect probe reads on average
    # 0.5 ms below an exact clock. curl's time includes its own name lookup (a resolver thread per
    # transfer); the second curl column takes the lookup out (--resolve), as the probe's lookup of a
    # hosts-file name costs microseconds.
    print(f"accuracy: median over {n} sequential probes, ms (probe response_time vs curl time_starttransfer;"
          f" curl with --resolve)")
    for delay in [int(d) for d in os.environ["DELAYS"].split()]:
        url = f"http://target.test:{py_port}/delay?ms={delay}"
        probe = [post_json("/http/response-time/single", {"host": url}).json()["response_time"] for _ in range(n)]
        def curl_ms(extra):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}"] + extra + [url],
                                 capture_output=True, text=True, check=True).stdout
            return float(out) * 1000
        curl = [curl_ms([]) for _ in range(n)]
        pinned = [curl_ms(["--resolve", f"target.test:{py_port}:127.0.0.1"]) for _ in range(n)]
        p, c, r = statistics.median(probe), statistics.median(curl), statistics.median(pinned)
        print(f"  delay {delay:>4} ms: probe {p:8.2f}   curl {c:8.2f} (difference {p - c:+6.2f})"
              f"   curl --resolve {r:8.2f} (difference {p - r:+6.2f})")

def fmt(v, f="%.0f"):
    return (f + " (" + f + "-" + f + ")") % (statistics.median(v), min(v), max(v))

if targets.have_nginx():
    ngx_port = targets.free_port()
    targets.start_nginx([ngx_port])
    target, kind = f"http://target.test:{ngx_port}/", "nginx"
else:
    target, kind = f"http://target.test:{py_port}/delay?ms=0", "the Python target (no nginx here)"
rates, cpus = [], []
with Service() as svc:
    batch = [{"host": target} for _ in range(items)]
    post_json("/http/response-time/multi", batch, timeout=600, source="127.0.0.3")  # warm-up
    for _ in range(repeats):
        c0 = targets.cpu_seconds(svc.proc.pid)
        t0 = time.perf_counter()
        r = post_json("/http/response-time/multi", batch, timeout=600, source="127.0.0.2")
        wall = time.perf_counter() - t0
        cpu = targets.cpu_seconds(svc.proc.pid) - c0
        answered = len(r.json()) if r and r.status == 200 else 0
        if answered != items:
            print(f"batch failed: status {r.status if r else None}, {answered} of {items} answered")
            continue
        rates.append(items / wall)
        cpus.append(cpu / items * 1e6)
    hwm = targets.peak_rss_kb(svc.proc.pid) / 1024
if rates:
    print(f"hostprobe /http/response-time/multi {items} items against {kind}: {fmt(rates)} items/s | "
          f"service CPU {fmt(cpus)} us/probe | service peak RSS {hwm:.1f} MB | batches {len(rates)}")

inflight = int(os.environ["INFLIGHT_MS"])
with Service() as svc:
    batch = [{"host": f"http://target.test:{py_port}/delay?ms={inflight}"} for _ in range(200)]
    t0 = time.perf_counter()
    r = post_json("/http/response-time/multi", batch, timeout=600, source="127.0.0.4")
    wall = time.perf_counter() - t0
    answered = len(r.json()) if r and r.status == 200 else 0
    print(f"200 probes in flight (each answer held {inflight} ms; batch took {wall * 1000:.0f} ms, {answered} answered): "
          f"service peak RSS {targets.peak_rss_kb(svc.proc.pid) / 1024:.1f} MB")
PY
