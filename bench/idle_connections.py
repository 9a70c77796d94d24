#!/usr/bin/env python3
"""Memory per idle keep-alive connection and the latency of new requests while they are held.

    tests/e2e/in_netns python3 bench/idle_connections.py [BINARY] [CONNECTIONS]

Starts the service (default build/hostprobe) in a temporary directory, opens CONNECTIONS (default
10,000) keep-alive connections that each complete one authenticated GET /robots.txt and then stay
open, and prints the growth of the service's VmRSS per held connection; then times 500 requests on
new connections meanwhile and prints p50 and p99. Every connection comes from its own loopback source
address range so the per-address rate limit admits them all.
"""
import sys, os, time, socket, base64, subprocess, tempfile, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
d = tempfile.mkdtemp()
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "hostprobe")
p = subprocess.Popen([os.path.abspath(binary)], cwd=d, env={"BASIC_AUTH_PASSWORD": "pw", "PATH": "/usr/bin:/bin"})
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", 8080)).close(); break
        except OSError: time.sleep(0.05)
    def rss():
        for l in open(f"/proc/{p.pid}/status"):
            if l.startswith("VmRSS"): return int(l.split()[1])
    auth = "Basic " + base64.b64encode(b"admin:pw").decode()
    req = f"GET /robots.txt HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n\r\n".encode()
    def one(s):
        s.sendall(req); buf = b""
        while not buf.endswith(b"Disallow: /"): buf += s.recv(4096)
    # warm-up so that the baseline includes the allocator's steady state
    for i in range(50):
        s = socket.socket(); s.bind((f"127.0.200.{i+1}", 0)); s.connect(("127.0.0.1", 8080)); one(s); s.close()
    time.sleep(0.5)
    base = rss()
    N = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    conns = []
    for i in range(N):
        s = socket.socket(); s.bind((f"127.1.{i // 250}.{i % 250 + 1}", 0)); s.connect(("127.0.0.1", 8080)); one(s); conns.append(s)
    time.sleep(1)
    held = rss()
    lat = []
    for i in range(500):
        s = socket.socket(); s.bind((f"127.2.{i // 250}.{i % 250 + 1}", 0)); s.connect(("127.0.0.1", 8080))
        t = time.perf_counter(); one(s); lat.append((time.perf_counter() - t) * 1000); s.close()
    lat.sort()
    print(f"idle connections {N}: VmRSS {base} kB -> {held} kB, {(held-base)*1024/N:.0f} bytes per connection")
    print(f"new requests meanwhile: p50 {lat[len(lat)//2]:.2f} ms, p99 {lat[int(len(lat)*0.99)]:.2f} ms (n={len(lat)})")
finally:
    p.kill(); p.wait()
