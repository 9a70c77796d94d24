#!/usr/bin/env python3
"""Each hostile-client attack against the service, one fresh service per attack (and the worst
three at once): the service's peak RSS, the time until the attack got its answer (or was fully
placed), and, for another client's GET /robots.txt meanwhile, the share answered, p50 and p99, and
the seconds after the attack until that client is answered promptly again. Run through
bench/attacks.sh (a private namespace)."""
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
SILENT_ADDRESSES = int(os.environ.get("SILENT_ADDRESSES", "15"))
SILENT_PER_ADDRESS = int(os.environ.get("SILENT_PER_ADDRESS", "1024"))
BODY_CONNECTIONS = int(os.environ.get("BODY_CONNECTIONS", "1024"))
REDIRECT_HOPS = int(os.environ.get("REDIRECT_HOPS", "10000"))
HOLD_SECONDS = float(os.environ.get("HOLD_SECONDS", "5"))
METRICS_PORT = 9100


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


def _open_many(count, source, port=8080, first=b""):
    held = []
    for _ in range(count):
        try:
            s = connect(source, port=port, timeout=5)
            if first:
                s.sendall(first)
            held.append(s)
        except OSError:
            break
    return held


def silent_flood(svc):
    """Addresses that each open their whole share of connections and never send a byte."""
    held = []
    try:
        for _ in range(SILENT_ADDRESSES):
            held += _open_many(SILENT_PER_ADDRESS, next_source())
        time.sleep(HOLD_SECONDS)
        return f"{len(held)} opened"
    finally:
        for s in held:
            s.close()


def unauthenticated_bodies(svc):
    """POSTs without credentials that declare 1 MiB and send all but 1,000 bytes of it."""
    size = 1 << 20
    head = (f"POST /ping/multi HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n").encode()
    body = b"[" + b" " * (size - 1000)
    held = []
    source = next_source()
    try:
        for _ in range(BODY_CONNECTIONS):
            try:
                s = connect(source, timeout=10)
                s.sendall(head + body)
                held.append(s)
            except OSError:
                break
        time.sleep(HOLD_SECONDS)
        return f"{len(held)} sent"
    finally:
        for s in held:
            s.close()


def _serving(answer):
    """A loopback listener that hands each connection to `answer` on a thread of its own (which
    closes it); returns the listener, to close at the end, and its port."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)

    def serve(c):
        try:
            answer(c)
        except OSError:
            pass
        finally:
            c.close()

    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener, listener.getsockname()[1]


def _redirecting_target():
    """A target whose every answer is a 302 to itself with a 60 KB Location."""
    location = []

    def answer(c):
        c.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                return
            data += chunk
        c.sendall(f"HTTP/1.1 302 Found\r\nLocation: {location[0]}\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())

    listener, port = _serving(answer)
    location.append(f"http://target.test:{port}/?" + "a" * 60000)
    return listener, port


def redirect_amplification(svc):
    listener, port = _redirecting_target()
    try:
        body = ('{"id":"r","host":"http://target.test:%d/","config":{"follow_redirects":true,'
                '"follow_redirects_limit":%d}}' % (port, REDIRECT_HOPS))
        r = request("POST", "/http/response-time/single", body=body, timeout=600)
        return f"{r.status} {len(r.body)}B" if r else "closed"
    finally:
        listener.close()


def batches_together(svc):
    """Ten big ping batches at once, two from each of five addresses."""
    results = []

    def one(source):
        items = ",".join(['{"host":"target.test:9"}'] * (BATCH_ITEMS // 10))
        body = gzip.compress(("[" + items + "]").encode())
        r = request("POST", "/ping/multi", body=body, timeout=1800, source=source,
                    headers=[("Content-Encoding", "gzip")])
        results.append(r.status if r else "closed")

    threads = []
    for i in range(5):
        source = next_source()
        for _ in range(2):
            threads.append(threading.Thread(target=one, args=(source,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seen = [str(x) for x in results]
    return "/".join(f"{seen.count(x)}x{x}" for x in sorted(set(seen)))


def metrics_flood(svc):
    """Silent connections on the metrics listener; the asker meanwhile also needs /readyz."""
    held = _open_many(600, next_source(), port=METRICS_PORT)
    try:
        time.sleep(HOLD_SECONDS)
        r = request("GET", "/readyz", auth=False, port=METRICS_PORT, timeout=5)
        return f"readyz {r.status if r else 'none'}"
    finally:
        for s in held:
            s.close()


def _redis_streamer():
    """A Redis address whose peer answers the first command with a 9 GB bulk string it streams."""
    def answer(c):
        c.recv(65536)
        c.sendall(b"$9000000000\r\n")
        block = b"x" * 65536
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            c.sendall(block)

    return _serving(answer)


def redis_requests(svc):
    """Authenticated requests while the Redis peer streams, so every count meets it."""
    statuses = []
    end = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < end:
        r = request("GET", "/robots.txt", timeout=10)
        statuses.append(r.status if r else 0)
    return f"{statuses.count(200)}/{len(statuses)} ok"


def worst_three(svc):
    threads = [threading.Thread(target=a, args=(svc,)) for a in (silent_flood, unauthenticated_bodies,
                                                                  redirect_amplification)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "together"


def other_client(stop, measured):
    """Asks until told to stop; reports (start time, answered, seconds) per try."""
    tries = []
    while not stop.is_set():
        t = time.monotonic()
        try:
            r = request("GET", "/robots.txt", timeout=10)
            ok = r is not None and r.status == 200
        except OSError:
            ok = False
        tries.append((t, ok, time.monotonic() - t))
        time.sleep(0.02)
    measured.put(tries)


def recovery(svc, deadline=30.0):
    """Seconds until five answers in a row come within 100 ms."""
    start = time.monotonic()
    streak = 0
    while time.monotonic() - start < deadline:
        t = time.monotonic()
        try:
            r = request("GET", "/robots.txt", timeout=5)
            ok = r is not None and r.status == 200 and time.monotonic() - t < 0.1
        except OSError:
            ok = False
        streak = streak + 1 if ok else 0
        if streak == 5:
            return time.monotonic() - start
        time.sleep(0.02)
    return float("inf")


def measure(name, attack, env=None):
    svc = Service(env=env).start()
    tries, rss_after, recovered = [], 0, float("nan")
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
            tries = measured.get()
            asker.join()
        recovered = recovery(svc)
        time.sleep(3)
        rss_after = kib(svc.proc.pid, "VmRSS")
        hwm = kib(svc.proc.pid, "VmHWM")
    finally:
        svc.stop()
    latencies = sorted(took_s for _, ok, took_s in tries if ok)
    answered = 100.0 * len(latencies) / len(tries) if tries else float("nan")

    def pct(q):
        return latencies[min(len(latencies) - 1, int(len(latencies) * q))] * 1000 if latencies else float("nan")
    p50, p99 = pct(0.5), pct(0.99)
    print(f"{name:<40} {outcome!s:<16} {max(hwm, peak[0]) / 1024:>9.0f} {rss_after / 1024:>10.0f} "
          f"{took:>9.1f} {answered:>7.1f} {p50:>8.1f} {p99:>8.1f} {recovered:>9.2f}", flush=True)


def main():
    print(f"{'attack':<40} {'outcome':<16} {'peak MiB':>9} {'after MiB':>10} {'answer s':>9} "
          f"{'ok %':>7} {'p50 ms':>8} {'p99 ms':>8} {'recover s':>9}")
    metrics_env = {"HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"}
    attacks = [
        ("chunks", f"chunk framing x{CHUNKS}, no auth", lambda svc: chunk_flood(svc, CHUNKS).status, None),
        ("half-heads", f"half heads x{HALF_HEADS}, one address", half_heads, None),
        ("batch", f"/ping/multi of {BATCH_ITEMS} items", big_batch, None),
        ("silent", f"silent {SILENT_ADDRESSES} x {SILENT_PER_ADDRESS} connections", silent_flood, None),
        ("bodies", f"{BODY_CONNECTIONS} unauthenticated 1 MiB bodies", unauthenticated_bodies, None),
        ("redirects", f"self-redirect, 60 KB Location, {REDIRECT_HOPS} hops", redirect_amplification, None),
        ("batches", f"10 batches of {BATCH_ITEMS // 10} at once", batches_together, None),
        ("metrics", "600 silent on the metrics listener", metrics_flood, metrics_env),
        ("worst3", "silent + bodies + redirects at once", worst_three, None),
    ]
    chosen = os.environ.get("ATTACKS", "").split(",") if os.environ.get("ATTACKS") else None
    for key, name, attack, env in attacks:
        if chosen is None or key in chosen:
            measure(name, attack, env)
    if chosen is None or "redis" in chosen:
        listener, port = _redis_streamer()
        try:
            measure("Redis peer streams $9000000000", redis_requests,
                    {"HOSTPROBE_RATE_LIMIT_REDIS": f"redis://127.0.0.1:{port}"})
        finally:
            listener.close()


if __name__ == "__main__":
    main()
