#!/usr/bin/env python3
"""Each hostile-client attack against the service, one fresh service per attack: the service's
peak RSS, the time until the attack got its answer (or was fully placed), and the p99 latency of
another client's GET /robots.txt meanwhile. Run through bench/attacks.sh (a private namespace)."""
import gzip
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Service, connect, next_source, request  # noqa: E402
from test_hostile import chunk_flood  # noqa: E402

CHUNKS = int(os.environ.get("CHUNKS", "250000"))
HALF_HEADS = int(os.environ.get("HALF_HEADS", "19000"))
BATCH_ITEMS = int(os.environ.get("BATCH_ITEMS", "1900000"))


def kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def half_heads(svc):
    held = []
    source = next_source()
    try:
        for _ in range(HALF_HEADS):
            try:
                s = connect(source, timeout=5)
                s.sendall(b"GET /robots.txt HTTP/1.1\r\nHo")
                held.append(s)
            except OSError:
                break
        time.sleep(2)  # the others are asked while the flood is held
        return f"{len(held)} opened"
    finally:
        for s in held:
            s.close()


def big_batch(svc):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    port = listener.getsockname()[1]

    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            c.close()

    threading.Thread(target=accept, daemon=True).start()
    item = '{"host":"target.test:%d"}' % port
    body = gzip.compress(("[" + ",".join([item] * BATCH_ITEMS) + "]").encode())
    try:
        r = request("POST", "/ping/multi", body=body, timeout=1800,
                    headers=[("Content-Type", "application/json"), ("Content-Encoding", "gzip")])
        return r.status if r else "closed"
    finally:
        listener.close()


def other_client(stop, measured):
    latencies = []
    while not stop.is_set():
        t = time.monotonic()
        r = request("GET", "/robots.txt", timeout=60)
        if r is not None and r.status == 200:
            latencies.append(time.monotonic() - t)
        time.sleep(0.02)
    measured.put(latencies)


def measure(name, attack, env=None):
    svc = Service(env=env).start()
    latencies, rss_after = [], 0
    try:
        done = threading.Event()
        peak = [0]

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], kib(svc.proc.pid, "VmRSS"))
                time.sleep(0.05)

        # Another process: in this one the attack's own work (building, compressing and reading
        # bodies) holds the interpreter's lock and would show up as the service's latency.
        stop_other = multiprocessing.Event()
        measured = multiprocessing.Queue()
        asker = multiprocessing.Process(target=other_client, args=(stop_other, measured))
        sampler = threading.Thread(target=sample)
        sampler.start()
        asker.start()
        start = time.monotonic()
        try:
            outcome = attack(svc)
        finally:
            took = time.monotonic() - start
            done.set()
            stop_other.set()
            sampler.join()
            latencies = measured.get()
            asker.join()
        time.sleep(3)
        rss_after = kib(svc.proc.pid, "VmRSS")
        hwm = kib(svc.proc.pid, "VmHWM")
    finally:
        svc.stop()
    latencies.sort()
    def pct(q):
        return latencies[min(len(latencies) - 1, int(len(latencies) * q))] * 1000 if latencies else float("nan")
    p50, p99 = pct(0.5), pct(0.99)
    print(f"{name:<34} {outcome!s:<14} {max(hwm, peak[0]) / 1024:>9.0f} {rss_after / 1024:>10.0f} "
          f"{took:>9.1f} {p50:>9.1f} {p99:>9.1f} {len(latencies):>6}", flush=True)


def main():
    print(f"{'attack':<34} {'outcome':<14} {'peak MiB':>9} {'after MiB':>10} {'answer s':>9} "
          f"{'p50 ms':>9} {'p99 ms':>9} {'asked':>6}")
    attacks = [
        ("chunks", f"chunk framing x{CHUNKS}, no auth", lambda svc: chunk_flood(svc, CHUNKS).status),
        ("half-heads", f"half heads x{HALF_HEADS}, one address", half_heads),
        ("batch", f"/ping/multi of {BATCH_ITEMS} items", big_batch),
    ]
    chosen = os.environ.get("ATTACKS", "").split(",") if os.environ.get("ATTACKS") else None
    for key, name, attack in attacks:
        if chosen is None or key in chosen:
            measure(name, attack)


if __name__ == "__main__":
    main()
