"""Hostile clients against the binary: each attack runs while another client asks for
/robots.txt, and must leave the service within its bound (memory, an answer, closed connections),
that other client answered, and every log entry whole."""

import csv
import io
import os
import re
import selectors
import socket
import threading
import time
import unittest

import harness
from harness import Service, connect, next_source, read_response, request

ENTRY = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[[A-Z]+\] ")
ROBOTS = b"User-Agent: *\nDisallow: /"
MIB = 1024 * 1024


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def chunk_flood(svc, chunks):
    """A POST without credentials whose body is `chunks` chunks of one byte, each behind a 4,000-byte
    chunk extension: megabytes of framing around a tiny body."""
    s = connect()
    try:
        s.sendall(b"POST /ping/multi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = (b"1;" + b"e" * 4000 + b"\r\nx\r\n") * 250
        for _ in range(chunks // 250):
            s.sendall(piece)
        s.sendall(b"0\r\n\r\n")
        return read_response(s)
    finally:
        s.close()


def half_heads(count, source, prefix=b""):
    """Opens `count` connections from one address, each with `prefix` and half a request head;
    returns them with how many the service closed at once."""
    held = []
    for _ in range(count):
        s = connect(source, timeout=5)
        s.sendall(prefix + b"GET /robots.txt HTTP/1.1\r\nHo")
        held.append(s)
    time.sleep(1)
    # Only a closed connection is readable: a held one has had no answer yet.
    with selectors.DefaultSelector() as sel:
        for s in held:
            sel.register(s, selectors.EVENT_READ)
        ready = [key.fileobj for key, _ in sel.select(timeout=0)]
    closed = 0
    for s in ready:
        try:
            closed += s.recv(1) == b""
        except ConnectionResetError:
            closed += 1
    return held, closed


def proxied_half_heads(balancer, clients):
    """Half heads through one trusted balancer speaking the PROXY protocol: (client address, count)
    pairs; returns every connection with how many the service closed at once."""
    held, closed = [], 0
    for client, count in clients:
        line = f"PROXY TCP4 {client} 127.0.0.1 5555 8080\r\n".encode()
        more, shut = half_heads(count, balancer, line)
        held += more
        closed += shut
    return held, closed


def start_service(env, nofile=None):
    """The service, under an open-file limit of `nofile` (soft and hard) when given."""
    if not nofile:
        return Service(env=env).start()
    binary = harness.BIN
    harness.BIN = "/usr/bin/prlimit"
    try:
        return Service(env=env, args=[f"--nofile={nofile}:{nofile}", "--", os.path.abspath(binary)]).start()
    finally:
        harness.BIN = binary


class Attacks(unittest.TestCase):
    def run_attack(self, svc, attack):
        """Runs attack(svc) in a thread while another address asks for /robots.txt; returns the
        attack's result and the peak RSS growth in MiB."""
        base = status_kib(svc.proc.pid, "VmRSS")
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("r", attack(svc)))
        t.start()
        time.sleep(0.2)
        other = request("GET", "/robots.txt", timeout=20)
        t.join(120)
        self.assertFalse(t.is_alive(), "attack did not finish")
        self.assertIsNotNone(other)
        self.assertEqual((other.status, other.body), (200, ROBOTS))
        grown = (status_kib(svc.proc.pid, "VmHWM") - base) / 1024
        self.assertEntriesWhole(svc)
        return result.get("r"), grown

    def assertEntriesWhole(self, svc):
        text = svc.log_text()
        self.assertTrue(text.endswith("\n"), text[-200:])
        firsts = [l for l in text.split("\n") if l.startswith("[")]
        self.assertTrue(firsts and all(ENTRY.match(l) for l in firsts), firsts[-3:])
        rows = list(csv.reader(io.StringIO(svc.csv_text())))
        self.assertTrue(all(len(r) == 19 for r in rows), rows[:3])

    def test_attacks(self):
        # (name, environment, open-file limit of the service, attack, check of its result and
        # growth). The floods are smaller than an attacker's: each still shows its fault, since
        # without the bound the growth or the closed count would differ by an order of magnitude.
        cases = [
            ("chunk framing before authentication", {}, None,
             lambda svc: chunk_flood(svc, 25_000),
             lambda r, grown: (self.assertEqual(r.status, 401), self.assertLess(grown, 40))),
            ("one address, half heads, beyond its cap", {"HOSTPROBE_MAX_CONNS_PER_CLIENT": "40"}, None,
             lambda svc: half_heads(300, next_source()),
             lambda r, grown: self.assertEqual(r[1], 260)),
            ("one address, cap raised above the descriptors", {"HOSTPROBE_MAX_CONNS_PER_CLIENT": "1000000"}, 2000,
             lambda svc: half_heads(1500, next_source()),
             # 2000 descriptors are fewer than those kept back (1024, and one resolver socket for
             # each of 2048 lookup threads), so the gate has its least, 64 slots, a quarter of them
             # kept for probes; one address gets half of the 48 that connections may hold.
             lambda r, grown: self.assertEqual(r[1], 1500 - 24)),
        ]
        balancer = next_source()
        cases.append(
            ("a balancer's clients, each under its own cap",
             {"HOSTPROBE_MAX_CONNS_PER_CLIENT": "40", "HOSTPROBE_TRUSTED_PROXIES": balancer + "/32",
              "HOSTPROBE_PROXY_PROTOCOL": "1"}, None,
             lambda svc: proxied_half_heads(balancer, [("203.0.113.7", 60), ("203.0.113.8", 30)]),
             # The balancer itself is not capped; the first client loses 20 connections, the second none.
             lambda r, grown: self.assertEqual(r[1], 20)))
        for name, env, nofile, attack, check in cases:
            with self.subTest(name):
                svc = start_service(env, nofile)
                held = []
                try:
                    r, grown = self.run_attack(svc, attack)
                    if isinstance(r, tuple):
                        held = r[0]
                    check(r, grown)
                    self.assertIsNone(svc.proc.poll())
                finally:
                    for s in held:
                        s.close()
                    svc.stop()


if __name__ == "__main__":
    unittest.main()
