#!/usr/bin/env python3
"""Memory a server holds per idle keep-alive TLS connection.

    python3 bench/tls_idle_rss.py PORT PID CONNECTIONS CA_FILE [HEADER]

As bench/idle_rss.py, over TLS (the session verified against CA_FILE, TLS 1.3): opens CONNECTIONS
connections to 127.0.0.1:PORT, each from its own loopback source address, does one full handshake
and one GET /robots.txt (with HEADER) on each and reads the whole answer, keeps them all open, and
prints the growth of the resident memory of PID and its child processes divided by CONNECTIONS. A
first batch of 200 is not counted (one-off growth: thread stacks, allocator arenas, session cache).
"""
import resource
import socket
import ssl
import sys
import time

port, pid, count, ca = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
header = sys.argv[5] if len(sys.argv) > 5 else ""
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = ("GET /robots.txt HTTP/1.1\r\nHost: bench\r\n" + (header + "\r\n" if header else "") + "\r\n").encode()
context = ssl.create_default_context(cafile=ca)
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.check_hostname = False


def processes():
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def rss_kb():
    total = 0
    for p in processes():
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def exchange(sock):
    sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return status


def open_many(n, first):
    socks, statuses = [], {}
    for i in range(first, first + n):
        raw = socket.socket()
        raw.bind((f"127.{100 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}", 0))
        raw.connect(("127.0.0.1", port))
        s = context.wrap_socket(raw)
        st = exchange(s)
        statuses[st] = statuses.get(st, 0) + 1
        socks.append(s)
    return socks, statuses


warm, _ = open_many(200, 0)
time.sleep(0.5)
before = rss_kb()
held, statuses = open_many(count, 200)
time.sleep(1)
after = rss_kb()
print(f"idle keep-alive TLS connections: {count} held (answers {statuses}), RSS {before} kB -> {after} kB, "
      f"{(after - before) * 1024 / count:.0f} bytes per connection")
for s in warm + held:
    s.close()
