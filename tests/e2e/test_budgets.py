"""Budgets against the binary, one class per family of attacks. Connection budgets: attacks that
hold connections without asking for anything (silent connections, a trusted balancer's unfinished
PROXY headers, the metrics listener) and a drain on SIGTERM, as a table of Row (a new attack is a
new row: what is sent, the bound that must hold, and that a fresh client is still answered).
Redirect budgets and batch admission: a target that redirects to itself with long Locations, and
batches that arrive together past the process's batch budget. Bodies of requests refused at their
head (no credentials) are not held, and IPv6 clients share a window per /64.

Loops are bounded, everything is on loopback, and every service and target is stopped on every
exit path (harness.track and the finally blocks)."""

import dataclasses
import json
import os
import selectors
import signal
import socket
import threading
import time
import unittest
from typing import Callable, Optional

from harness import Service, Target, answer, connect, next_source, post_json, read_response, recv_head, request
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


SINGLE = "/http/response-time/single"
MULTI = "/http/response-time/multi"
PING_MULTI = "/ping/multi"
MIB = 1024 * 1024
# The bounds the service keeps (src/probe/response_time.h): a Location followed, one item's
# redirect list.
LOCATION_BYTES = 8 * 1024
REDIRECT_BYTES = MIB
BUSY_TEXT = "Too many batches in progress, retry later"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def self_redirect(location):
    """A Target handler that answers every request on its connection with a bodiless 302 to
    `location`, keeping the connection open so that a long chain reuses it."""
    data = f"HTTP/1.1 302 Found\r\nLocation: {location}\r\nContent-Length: 0\r\n\r\n".encode()

    def h(conn, head):
        while head is not None:
            conn.sendall(data)
            head = recv_head(conn)
    return h


def follow(host, limit, ident="r"):
    return {"host": host, "id": ident, "config": {"follow_redirects": True, "follow_redirects_limit": limit}}


class RedirectBudgets(unittest.TestCase):
    """Self-redirecting targets: a Location too long to follow, a chain whose locations pass an
    item's budget, and ordinary long chains of short Locations, each as a single request and as a
    batch of three."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        if cls.svc.proc.poll() is None:
            cls.svc.stop()

    def test_rows(self):
        # (name, path bytes of the Location after "/", caller's limit, what fails: "location",
        # "chain" or None for success)
        rows = [
            ("60 KB Location", 60_000, 10_000, "location"),
            ("4 KB Locations past the item's budget", 4_000, 10_000, "chain"),
            ("3,000 hops of short Locations", 8, 3_000, None),
        ]
        for name, pad, limit, fails in rows:
            with self.subTest(name), Target(handler=self_redirect("/" + "p" * pad)) as t:
                start = f"http://example.test:{t.port}/"
                looped = start + "p" * pad
                if fails == "location":
                    text = f'Get "{start}": Location header too long: exceeded {LOCATION_BYTES} bytes'
                elif fails == "chain":
                    hops = REDIRECT_BYTES // len(looped)
                    text = (f'Get "{looped}": redirect chain too long: locations exceeded {REDIRECT_BYTES} '
                            f"bytes after {hops} redirects")

                r = post_json(SINGLE, follow(start, limit))
                if fails:
                    self.assertEqual((r.status, r.text), (500, text))
                    self.assertIn(f"(code: 9XKJ3D4C): {text}\n", self.svc.log_text())
                else:
                    self.assertEqual(r.status, 200, r)
                    body = r.json()
                    self.assertEqual(len(body["redirects"]), limit)
                    self.assertEqual(body["host"], looped)
                    self.assertEqual(body["original_host"], start)

                r = post_json(MULTI, [follow(start, limit, str(i)) for i in range(3)])
                self.assertEqual(r.status, 200, r)
                body = r.json()
                if fails:
                    self.assertEqual(body, [])
                else:
                    self.assertEqual(sorted(x["id"] for x in body), ["0", "1", "2"])
                    for item in body:
                        self.assertEqual(len(item["redirects"]), limit)
                        self.assertEqual(item["redirects"][-1], looped)
        # Before the bounds one such request peaked above 1 GiB and added 600 MB to urls.csv. Under
        # AddressSanitizer freed memory waits in its quarantine and every byte has a shadow, so the
        # same run holds about twice as much; the fault it guards against still passes that bound.
        peak_mib = status_kib(self.svc.proc.pid, "VmHWM") / 1024
        self.assertLess(peak_mib, 1024 if "ASAN_OPTIONS" in os.environ else 300)
        self.assertLess(os.path.getsize(self.svc.path("logs", "urls.csv")), 16 * MIB)
        _, _, err = self.svc.stop()
        failed_lines = [l for l in err.decode().splitlines() if "redirect chain too long" in l
                        or "Location header too long" in l]
        self.assertEqual(len(failed_lines), 6, err[:2000])


class BatchAdmission(unittest.TestCase):
    """A service whose batch budget is its least, 1,000 items. While a batch waits on a held target,
    batches that would pass the budget are refused with 503 and Retry-After before any item starts;
    batches that fit and single requests are served; once it has answered, the room is back."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(env={"HOSTPROBE_BATCH_ITEMS_IN_FLIGHT": "1000"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_batches_past_the_budget_wait_outside(self):
        release = threading.Event()

        def held(conn, head):
            release.wait(60)
            answer("200 OK")(conn, head)

        fast = Target(handler=answer("204 No Content"))
        gate = Target(handler=held)
        first = {}
        # Items that would fail in the parser if they started (each with an ERROR entry and a line
        # on standard error); a refused batch starts none.
        unstarted = [{"host": "", "id": str(i)} for i in range(1000)]
        sender = threading.Thread(target=lambda: first.setdefault(
            "r", post_json(MULTI, [{"host": f"http://example.test:{gate.port}/", "id": "held"}], timeout=90)))
        try:
            sender.start()
            for _ in range(600):
                if gate.requests:
                    break
                release.wait(0.05)
            self.assertTrue(gate.requests, "the first batch never reached its held item")

            # 1 + 1,000 items would pass the budget of 1,000.
            for path in (MULTI, PING_MULTI):
                r = post_json(path, unstarted)
                self.assertEqual((r.status, r.text, r.header("Retry-After")), (503, BUSY_TEXT, "1"), path)
            self.assertNotIn("5NPU80BT", self.svc.log_text(), "a refused batch started an item")

            beside = post_json(MULTI, [{"host": f"http://example.test:{fast.port}/", "id": "beside"}])
            self.assertEqual(beside.status, 200, beside)
            self.assertEqual([x["status_code"] for x in beside.json()], [204])
            single = post_json(SINGLE, {"host": f"http://example.test:{fast.port}/", "id": "single"})
            self.assertEqual(single.status, 200, single)
            self.assertEqual(single.json()["status_code"], 204)
        finally:
            release.set()
            sender.join(90)
            gate.close()
        try:
            self.assertEqual(first["r"].status, 200, first["r"])
            self.assertEqual([x["id"] for x in first["r"].json()], ["held"])
            # Once the first batch has answered, a batch of the whole budget runs.
            r = post_json(PING_MULTI, [{"host": f"example.test:{fast.port}"}] * 1000)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(len(r.json()), 1000)
        finally:
            fast.close()
        self.assertIn(":: 503 / ", self.svc.log_text())


# Bodies refused at their head, and IPv6 clients counted by their /64: each row its own service.
class RefusedBodiesAndSlash64(unittest.TestCase):
    def test_unauthenticated_bodies_are_not_held(self):
        """200 POSTs without credentials, each declaring 1 MiB and sending all but 1,000 bytes: the
        bodies are read past, not kept, so the service stays small and answers everyone else."""
        with Service() as svc:
            head = b"POST /ping/multi HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB
            body = b"b" * (MIB - 1000)
            socks = []
            try:
                source = "127.0.9.9"  # one address: refusals are never counted against it
                for _ in range(200):
                    s = connect(source=source, timeout=30)
                    socks.append(s)
                    s.sendall(head + body)
                peak_kib = status_kib(svc.proc.pid, "VmHWM")
                rss_kib = status_kib(svc.proc.pid, "VmRSS")
                self.assertLess(peak_kib, 150 * 1024, f"VmHWM {peak_kib} kB")
                self.assertLess(rss_kib, 150 * 1024, f"VmRSS {rss_kib} kB")

                fresh = request("GET", "/robots.txt")
                self.assertEqual(fresh.status, 200, fresh)
                self.assertEqual(fresh.body, b"User-Agent: *\nDisallow: /")

                # The last bytes complete a request, answered as ever on a connection that stays open.
                socks[0].sendall(b"b" * 1000)
                answer = read_response(socks[0])
                self.assertEqual(answer.status, 401, answer)
                self.assertEqual(answer.header("WWW-Authenticate"), "basic realm=Restricted")
                self.assertEqual(answer.body, b"Unauthorized")
                self.assertIsNone(answer.header("Connection"))
            finally:
                for s in socks:
                    s.close()

    def test_one_slash64_shares_one_window(self):
        """A trusted balancer names 15 addresses of one /64: they share one window of 10; another
        /64 has its own."""
        with Service(env={"HOSTPROBE_TRUSTED_PROXIES": "127.0.0.1"}):
            statuses = []
            remaining = []
            for n in range(1, 16):
                r = request("GET", "/robots.txt", source="127.0.0.1",
                            headers=[("X-Forwarded-For", f"2001:db8:1:2::{n:x}")])
                statuses.append(r.status)
                remaining.append(r.header("X-RateLimit-Remaining"))
            self.assertEqual(statuses, [200] * 10 + [429] * 5)
            self.assertEqual(remaining, [str(i) for i in range(9, -1, -1)] + [None] * 5)

            other = request("GET", "/robots.txt", source="127.0.0.1",
                            headers=[("X-Forwarded-For", "2001:db8:1:3::1")])
            self.assertEqual(other.status, 200, other)
            self.assertEqual(other.header("X-RateLimit-Remaining"), "9")


if __name__ == "__main__":
    unittest.main(verbosity=2)
