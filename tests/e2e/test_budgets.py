"""Connection budgets against the binary: attacks that hold connections without asking for anything
(silent connections, a trusted balancer's unfinished PROXY headers, the metrics listener) and a
drain on SIGTERM. Each row says what is sent, the bound that must hold, and checks that a fresh
client is still answered (for the drain: the request already begun).

Rows are a table of Row; a new attack is a new row. Loops are bounded, everything is on loopback,
and every service is stopped on every exit path (harness.track and the finally below)."""

import dataclasses
import json
import selectors
import signal
import socket
import time
import unittest
from typing import Callable, Optional

from harness import Service, Target, answer, connect, next_source, read_response, request
from test_hostile import start_service

ROBOTS = b"User-Agent: *\nDisallow: /"
# Under an open-file limit of 2000 the descriptor gate keeps 48 slots for connections: three
# quarters of them (36) are the crowded mark, a quarter (12) may wait for a PROXY header.
NOFILE = 2000
SLOTS = 48
METRICS_PORT = 9100
FRESH_WITHIN = 5  # seconds: behaviour (a fresh client must not hang), not speed


@dataclasses.dataclass
class Row:
    name: str
    env: dict
    nofile: Optional[int]
    # Runs the attack against the started service; returns its state ("held": sockets to close at
    # the end, anything else the checks need).
    attack: Callable[[Service], dict]
    # Asserts the bound on what the attack may hold or get.
    bound: Callable[[unittest.TestCase, Service, dict], None]
    # Asserts that a fresh client (or the request already begun) is answered.
    fresh: Callable[[unittest.TestCase, Service, dict], None]


def hold(count, source, port=8080, prefix=b""):
    """`count` connections from `source`, each sending `prefix` (nothing by default)."""
    held = []
    for _ in range(count):
        s = connect(source, port=port, timeout=10)
        if prefix:
            s.sendall(prefix)
        held.append(s)
    return held


def closed(socks, wait=1.0):
    """Those of `socks` the service has closed (only a closed connection is readable here: none of
    them was answered), after `wait` seconds for the service to act."""
    time.sleep(wait)
    with selectors.DefaultSelector() as sel:
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        ready = [key.fileobj for key, _ in sel.select(timeout=0)]
    out = []
    for s in ready:
        try:
            if s.recv(1) == b"":
                out.append(s)
        except ConnectionResetError:
            out.append(s)
    return out


def wait_all_closed(socks, limit=20.0):
    """Waits until every one of `socks` is closed by the service; returns those still open."""
    give_up = time.monotonic() + limit
    left = list(socks)
    while left and time.monotonic() < give_up:
        gone = closed(left, wait=0.2)
        left = [s for s in left if s not in gone]
    return left


def fresh_robots(test, svc, _state):
    r = request("GET", "/robots.txt", timeout=FRESH_WITHIN)
    test.assertIsNotNone(r, "a fresh client was closed unanswered")
    test.assertEqual((r.status, r.body), (200, ROBOTS))


# Silent flood: six addresses open their 24 connections each (half the connection slots, their cap)
# and never send a byte. Past the crowded mark, an address already holding 8 gets no more, and each
# connection admitted closes the oldest silent one.
def silent_flood(svc):
    flood = []
    for _ in range(6):
        flood += hold(24, next_source())
    gone = closed(flood)
    return {"held": flood, "closed": gone}


def silent_flood_bound(test, _svc, state):
    flood, gone = state["held"], state["closed"]
    test.assertLessEqual(len(flood) - len(gone), SLOTS)
    test.assertTrue(set(flood[:24]) & set(gone), "none of the oldest silent connections was closed")


# A trusted balancer's address opens 60 connections and never finishes (or starts) a PROXY header:
# at most a quarter of the slots may wait for one, and each is closed at its 5 s deadline. The
# balancer's own connection, opened before, is served throughout.
BALANCER = next_source()
PROXY_LINE = b"PROXY TCP4 203.0.113.9 127.0.0.1 5555 8080\r\n"


def proxy_silence(svc):
    balancer = connect(BALANCER, timeout=FRESH_WITHIN)
    balancer.sendall(PROXY_LINE + robots_request(svc, close=False))
    first = read_response(balancer)
    flood = hold(40, BALANCER) + hold(20, BALANCER, prefix=b"PROXY TCP4 203.0.113.10 127.0.")
    gone = closed(flood)
    return {"held": flood + [balancer], "flood": flood, "closed": gone, "balancer": balancer, "first": first}


def proxy_silence_bound(test, _svc, state):
    test.assertEqual((state["first"].status, state["first"].body), (200, ROBOTS))
    test.assertLessEqual(len(state["flood"]) - len(state["closed"]), SLOTS // 4)
    test.assertEqual(wait_all_closed(state["flood"]), [], "a silent balancer connection outlived its header deadline")


def proxy_silence_fresh(test, svc, state):
    state["balancer"].sendall(robots_request(svc, close=False))
    r = read_response(state["balancer"])
    test.assertEqual((r.status, r.body), (200, ROBOTS))
    fresh_robots(test, svc, state)


# The metrics listener: 600 silent connections from one address hold at most 16 of its connections,
# and a balancer's /readyz is answered.
def metrics_flood(_svc):
    flood = hold(600, next_source(), port=METRICS_PORT)
    return {"held": flood, "closed": closed(flood)}


def metrics_flood_bound(test, _svc, state):
    test.assertLessEqual(len(state["held"]) - len(state["closed"]), 16)


def metrics_fresh(test, _svc, _state):
    with connect(port=METRICS_PORT, timeout=FRESH_WITHIN) as s:
        s.sendall(b"GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
        r = read_response(s)
    test.assertIsNotNone(r, "/readyz closed unanswered")
    test.assertEqual((r.status, r.body), (200, b"ready"))


# Drain: at SIGTERM an idle keep-alive connection and a silent one are closed unanswered at once; a
# request in flight (asked on a keep-alive connection) is answered with "Connection: close", and the
# process then exits with status 1 well before its drain time.
def drain(svc):
    target = Target(handler=answer("200 OK", delay=2.0))
    keep_alive = connect(timeout=FRESH_WITHIN)
    keep_alive.sendall(robots_request(svc, close=False))
    first = read_response(keep_alive)
    silent = connect(timeout=FRESH_WITHIN)
    begun = connect(timeout=30)
    body = json.dumps({"host": f"http://example.test:{target.port}/", "id": "d"}).encode()
    begun.sendall(b"POST /http/response-time/single HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                  svc.auth_header().encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                  str(len(body)).encode() + b"\r\n\r\n" + body)
    give_up = time.monotonic() + 20
    while not target.requests and time.monotonic() < give_up:
        time.sleep(0.05)
    svc.proc.send_signal(signal.SIGTERM)
    return {"held": [keep_alive, silent, begun], "target": target, "first": first, "idle": [keep_alive, silent],
            "begun": begun}


def drain_bound(test, _svc, state):
    test.assertEqual((state["first"].status, state["first"].body), (200, ROBOTS))
    test.assertEqual(wait_all_closed(state["idle"], limit=FRESH_WITHIN), [], "an idle connection outlived the drain's start")


def drain_fresh(test, svc, state):
    r = read_response(state["begun"])
    state["target"].close()
    test.assertIsNotNone(r, "the request in flight was dropped")
    test.assertEqual(r.status, 200, r)
    test.assertEqual(r.header("Connection"), "close")
    test.assertEqual(r.header_names[-1], "Connection")
    test.assertEqual(state["begun"].recv(1), b"", "the connection stays open after its answer")
    code, out, err = svc.stop(signal.SIGCONT, timeout=30)
    test.assertEqual((code, out, err), (1, b"", b""))


def robots_request(svc, close=True):
    return (b"GET /robots.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + svc.auth_header().encode() + b"\r\n" +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


ROWS = [
    Row("silent flood before authentication", {}, NOFILE, silent_flood, silent_flood_bound, fresh_robots),
    Row("trusted balancer's PROXY headers never finished",
        {"HOSTPROBE_TRUSTED_PROXIES": BALANCER + "/32", "HOSTPROBE_PROXY_PROTOCOL": "1"}, NOFILE,
        proxy_silence, proxy_silence_bound, proxy_silence_fresh),
    Row("metrics listener flood", {"HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"}, None,
        metrics_flood, metrics_flood_bound, metrics_fresh),
    Row("drain on SIGTERM", {"HOSTPROBE_DRAIN_SECONDS": "20"}, None, drain, drain_bound, drain_fresh),
]


class Budgets(unittest.TestCase):
    def test_rows(self):
        for row in ROWS:
            with self.subTest(row.name):
                svc = start_service(row.env, row.nofile)
                state = {}
                try:
                    state = row.attack(svc)
                    row.bound(self, svc, state)
                    row.fresh(self, svc, state)
                finally:
                    for s in state.get("held", []):
                        s.close()
                    if "target" in state:
                        state["target"].close()
                    svc.stop()


if __name__ == "__main__":
    unittest.main()
