#!/usr/bin/env bash
# Name resolution at scale: /ping/multi with ITEMS (10,000) items, each a distinct name under its own
# registrable domain (www.dN.test), in a private namespace whose resolver asks a fake name server
# (tests/e2e/fake_dns.py on 127.0.0.1:53) that answers every query after DELAY_MS (100) ms with
# 127.0.0.1, where nginx (or a Python acceptor) listens. The parse looks up every dN.test, the
# probes every www.dN.test: 2 x ITEMS lookups of the system resolver.
#
# Prints, for a fresh service's first batch and then a second one on the same service: the whole
# batch's time and items answered alive; the parse phase (request sent to the last parse lookup
# answered, from the name server's own record of queries) and the probe phase (the rest); lookups/s
# over the whole batch; the service's peak RSS (VmHWM) and most threads seen (sampled every 20 ms).
# Nothing is read from outside the repository; every process started here is stopped by its PID.
#
# Usage: bench/resolve_bench.sh [path/to/hostprobe]     Knobs: ITEMS=10000 DELAY_MS=100
set -u
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${HOSTPROBE_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/e2e/in_netns" bash "$0" "$@"
fi
BIN="$(realpath "${1:-${HOSTPROBE_BIN:-$root/build/hostprobe}}")"
ITEMS="${ITEMS:-10000}" DELAY_MS="${DELAY_MS:-100}"

python3 -u - "$BIN" "$ITEMS" "$DELAY_MS" "$root" <<'EOF'
import json, os, sys, threading, time
bin_path, items, delay_ms, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
sys.path.insert(0, os.path.join(root, "bench"))
os.environ["HOSTPROBE_BIN"] = bin_path
import targets
from fake_dns import FakeDns, TYPE_A, use_fake_dns
from harness import Service, post_json

use_fake_dns()
ports = [targets.free_port() for _ in range(8)]
target_kind = targets.start_ping_targets(ports)


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class ThreadSampler:
    def __init__(self, pid):
        self.pid, self.most, self.done = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.02):
            try:
                self.most = max(self.most, status_field(self.pid, "Threads"))
            except OSError:
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.most


body = json.dumps([{"host": f"www.d{i}.test:{ports[i % len(ports)]}"} for i in range(items)])
delay = delay_ms / 1000
print(f"# hostprobe name resolution, nproc={os.cpu_count()}, {items} items, name server delay {delay_ms} ms, "
      f"target {target_kind}")
with FakeDns(delay=delay) as dns, Service() as svc:
    sampler = ThreadSampler(svc.proc.pid)
    for run in ("fresh service", "second batch"):
        first_query, dns_cpu, cpu = len(dns.queries), dns.cpu, targets.cpu_seconds(svc.proc.pid)
        t0 = time.monotonic()
        r = post_json("/ping/multi", body, timeout=600, source="127.0.0.2")
        t1 = time.monotonic()
        got = r.json() if r is not None and r.status == 200 else []
        alive = sum(1 for x in got if x["alive"])
        asked = [q for q in dns.queries[first_query:] if q[2] == TYPE_A]
        parse_end = max((t for t, name, _ in asked if not name.startswith("www.")), default=t0) + delay
        lookups = len(asked)
        print(f"{run}: {alive} of {items} alive (status {r.status if r else None}) in {t1 - t0:.2f} s | "
              f"parse {parse_end - t0:.2f} s, probes {t1 - parse_end:.2f} s | "
              f"{lookups} lookups, {lookups / (t1 - t0):.0f} lookups/s | "
              f"peak RSS {status_field(svc.proc.pid, 'VmHWM') / 1024:.1f} MB | "
              f"most threads {sampler.most} | CPU: service {targets.cpu_seconds(svc.proc.pid) - cpu:.2f} s, "
              f"name server {dns.cpu - dns_cpu:.2f} s")
    sampler.stop()
EOF
