#!/usr/bin/env python3
"""Memory a server holds per idle keep-alive connection, plain or TLS.

    python3 bench/idle_rss.py [--tls CA_FILE] PORT PID CONNECTIONS [HEADER]

Opens CONNECTIONS connections to 127.0.0.1:PORT, each from its own loopback source address (so a
per-address rate limit or connection cap never refuses one), sends one GET /robots.txt with HEADER
(e.g. an Authorization line) on each and reads the whole answer, then keeps them all open and
prints the growth of the resident memory of PID and its child processes (nginx's workers) divided
by CONNECTIONS. A first batch of 200 is not counted: it pays for one-off growth (thread stacks,
allocator arenas) that the 10,000th connection does not. With --tls, each connection first does
one full TLS 1.3 handshake, the server's certificate verified against CA_FILE.
"""
import resource
import socket
import ssl
import sys
import time

args = sys.argv[1:]
context = None
if args[:1] == ["--tls"]:
    context = ssl.create_default_context(cafile=args[1])
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.check_hostname = False
    args = args[2:]
port, pid, count = int(args[0]), int(args[1]), int(args[2])
header = args[3] if len(args) > 3 else ""
kind = "TLS connections" if context else "connections"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = ("GET /robots.txt HTTP/1.1\r\nHost: bench\r\n" + (header + "\r\n" if header else "") + "\r\n").encode()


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
        s = socket.socket()
        s.bind((f"127.{100 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}", 0))
        s.connect(("127.0.0.1", port))
        if context:
            s = context.wrap_socket(s)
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
print(f"idle keep-alive {kind}: {count} held (answers {statuses}), RSS {before} kB -> {after} kB, "
      f"{(after - before) * 1024 / count:.0f} bytes per connection")
for s in warm + held:
    s.close()
