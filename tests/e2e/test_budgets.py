"""Budgets that keep one small request from taking the service's memory or its batch capacity.

Redirect budgets and batch admission: a target that redirects to itself with long Locations, and
batches that arrive together past the process's batch budget. Each class starts its own service and
its own loopback targets and stops them on every way out.
"""

import json
import os
import threading
import unittest

from harness import Service, Target, answer, post_json, recv_head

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
        # Before the bounds one such request peaked above 1 GiB and added 600 MB to urls.csv.
        peak_mib = status_kib(self.svc.proc.pid, "VmHWM") / 1024
        self.assertLess(peak_mib, 300)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
