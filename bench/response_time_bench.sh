#!/usr/bin/env bash
# Response-time probe: accuracy against curl's time_starttransfer on a local target that answers
# after a known delay, and throughput of one large batch (items per second, peak RSS).
# Runs the built service inside a private network namespace (tests/e2e/in_netns), so port 8080 and
# the test host names are its own.
#   bench/response_time_bench.sh [path/to/hostprobe]      knobs: N=15 ITEMS=5000 DELAYS="0 5 20 100"
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="$(cd "$(dirname "${1:-$root/build/hostprobe}")" && pwd)/$(basename "${1:-$root/build/hostprobe}")"
export HOSTPROBE_BIN="$bin" N="${N:-15}" ITEMS="${ITEMS:-5000}" DELAYS="${DELAYS:-0 5 20 100}"
exec "$root/tests/e2e/in_netns" python3 -u - "$root" <<'PY'
import asyncio, json, os, statistics, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "e2e"))
from harness import Service, post_json

async def serve(reader, writer):
    # A tiny target: reads one head, waits ?ms=N milliseconds, answers 200 and closes.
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
port = port_box[0]

n, items = int(os.environ["N"]), int(os.environ["ITEMS"])
with Service() as svc:
    print(f"accuracy: median over {n} sequential probes, ms (probe response_time vs curl time_starttransfer)")
    for delay in [int(d) for d in os.environ["DELAYS"].split()]:
        url = f"http://target.test:{port}/delay?ms={delay}"
        probe = [post_json("/http/response-time/single", {"host": url}).json()["response_time"] for _ in range(n)]
        curl = []
        for _ in range(n):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}", url],
                                 capture_output=True, text=True, check=True).stdout
            curl.append(float(out) * 1000)
        print(f"  delay {delay:>4} ms: probe {statistics.median(probe):8.2f}   curl {statistics.median(curl):8.2f}"
              f"   difference {statistics.median(probe) - statistics.median(curl):+7.2f}")

    batch = [{"host": f"http://target.test:{port}/delay?ms=0", "id": str(i)} for i in range(items)]
    t0 = time.perf_counter()
    r = post_json("/http/response-time/multi", batch, timeout=600)
    wall = time.perf_counter() - t0
    ok = len(r.json()) if r and r.status == 200 else 0
    with open(f"/proc/{svc.proc.pid}/status") as f:
        rss = next(line.split()[1] for line in f if line.startswith("VmHWM"))
    print(f"batch: {items} items, {ok} answered, {wall:.2f} s, {items / wall:.0f} items/s, peak RSS {int(rss) // 1024} MiB")
PY
