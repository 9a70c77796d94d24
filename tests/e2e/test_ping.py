"""The ping endpoints from outside: POST /ping/single and /ping/multi against loopback listeners whose
names come from tests/e2e/hosts, with every answer the handlers give themselves."""

import json
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import Service, Target, post_json, refusing_port, use_hosts

PLAIN = "text/plain; charset=utf-8"


class Listener:
    """A listening socket that nobody accepts on, so a test can see afterwards whether the service
    connected (the kernel queues the connection whether or not we accept)."""

    def __init__(self, backlog=16, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.held = []

    def queued(self):
        """Takes every queued connection and returns how many there were."""
        self.sock.setblocking(False)
        n = 0
        try:
            while True:
                conn, _ = self.sock.accept()
                conn.close()
                n += 1
        except BlockingIOError:
            return n
        finally:
            self.sock.setblocking(True)

    def fill_queue(self):
        """With backlog 0 one unaccepted connection fills the accept queue; Linux then drops every
        further SYN, and a client retries only after its retransmission time-out (1 s at first)."""
        c = socket.create_connection(("127.0.0.1", self.port))
        self.held.append(c)

    def close(self):
        for c in self.held:
            c.close()
        self.sock.close()


class Ping(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()
        cls.target = Target()
        cls.port = cls.target.port
        cls.refusing, cls.refused_port = refusing_port()

    @classmethod
    def tearDownClass(cls):
        cls.refusing.close()
        cls.target.close()
        cls.svc.__exit__(None, None, None)

    def assertPlain(self, r, status, body):
        self.assertEqual((r.status, r.header("Content-Type"), r.text), (status, PLAIN, body), r)

    def assertJson(self, r):
        self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"), r)
        return r.json()

    def test_single_alive(self):
        for host, dialled in [(f"target.test:{self.port}", f"target.test:{self.port}"),
                              (f"http://a.target.test:{self.port}/x?y=1#z", f"a.target.test:{self.port}")]:
            r = post_json("/ping/single", {"host": host})
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.header("Content-Type"), "application/json")
            # Compact, keys in record order, ping in whole milliseconds.
            self.assertRegex(r.text, r'^\{"host":"%s","port":%d,"alive":true,"ping":\d+\}$'
                             % (re.escape(dialled), self.port))

    def test_single_refused_is_not_alive(self):
        r = post_json("/ping/single", {"host": f"target.test:{self.refused_port}"})
        self.assertEqual(self.assertJson(r), {"host": f"target.test:{self.refused_port}",
                                              "port": self.refused_port, "alive": False, "ping": -1})

    def test_hosts_file_edit_shows_within_a_second(self):
        # The service keeps its own copy of the file for the names it settles alone; a name moved
        # to another address must be dialled there once the copy's second is up.
        with open("/etc/hosts", encoding="utf-8") as f:
            original = f.read()
        host = f"moved.target.test:{self.port}"
        try:
            use_hosts(original + "127.0.0.2 moved.target.test\n")  # nothing listens there
            time.sleep(1.1)
            self.assertEqual(self.assertJson(post_json("/ping/single", {"host": host}))["alive"], False)
            use_hosts(original + "127.0.0.1 moved.target.test\n")
            time.sleep(1.1)
            self.assertEqual(self.assertJson(post_json("/ping/single", {"host": host}))["alive"], True)
        finally:
            for _ in range(2):
                subprocess.run(["umount", "/etc/hosts"], check=False)

    def test_single_probe_failures_answer_their_text(self):
        # The parser resolves only the registrable domain (target.test); the probe resolves the
        # whole name, which has no entry, and a port beyond 65535 passes the parser but not the dial.
        r = post_json("/ping/single", {"host": "nosuch.target.test"})
        self.assertEqual((r.status, r.header("Content-Type")), (500, PLAIN), r)
        self.assertTrue(r.text.startswith("dial tcp: lookup nosuch.target.test: "), r.text)
        self.assertPlain(post_json("/ping/single", {"host": "target.test:99999"}), 500,
                         "dial tcp: address 99999: invalid port")

    def test_port_zero_dials_80(self):
        try:
            web = Target(port=80)
        except OSError as e:
            self.skipTest(f"port 80 not available: {e}")
        with web:
            # ws has no well-known port, and an explicit :0 is 0 as well.
            for host in ["ws://target.test", "target.test:0"]:
                got = self.assertJson(post_json("/ping/single", {"host": host}))
                ping = got.pop("ping")
                self.assertEqual(got, {"host": "target.test:80", "port": 80, "alive": True})
                self.assertGreaterEqual(ping, 0)

    def test_request_failures(self):
        cases = [
            ("/ping/single", {"name": "target.test"}, 400, "Host is required"),
            ("/ping/single", {"host": ""}, 400, "Host is required"),
            ("/ping/single", [], 500, "Error parsing request"),
            ("/ping/single", "", 500, "Error parsing request"),
            ("/ping/multi", {"host": "target.test"}, 500, "Error parsing request"),
            ("/ping/multi", [], 400, "At least one host is required"),
            ("/ping/multi", "null", 400, "At least one host is required"),
        ]
        for path, body, status, text in cases:
            with self.subTest(path=path, body=body):
                self.assertPlain(post_json(path, body), status, text)

    def test_parser_failures_answer_its_text(self):
        r = post_json("/ping/single", {"host": "192.0.2.10"})
        self.assertPlain(r, 500, r.text)
        self.assertTrue(r.text.endswith('cannot derive eTLD+1 for domain "192.0.2.10"'), r.text)
        # An empty host inside a batch is the parser's to reject, not a 400.
        r = post_json("/ping/multi", [{"host": ""}])
        self.assertEqual((r.status, r.header("Content-Type")), (500, PLAIN), r)
        self.assertTrue(r.text.endswith('cannot derive eTLD+1 for domain ""'), r.text)

    def test_batch_stops_at_first_parse_failure(self):
        watched = Listener()
        try:
            before = self.svc.csv_text()
            r = post_json("/ping/multi", [{"host": f"target.test:{watched.port}"},
                                          {"host": f"a.target.test:{watched.port}"},
                                          {"host": "target.test:http"},
                                          {"host": "192.0.2.10"},
                                          {"host": f"b.target.test:{watched.port}"}])
            self.assertEqual((r.status, r.header("Content-Type")), (500, PLAIN), r)
            self.assertTrue(r.text.endswith('parsing "http": invalid syntax'), r.text)
            rows = self.svc.csv_text()[len(before):].splitlines()
            self.assertEqual(len(rows), 2, rows)
            self.assertIn(f"target.test:{watched.port}", rows[0])
            self.assertIn(f"a.target.test:{watched.port}", rows[1])
            self.assertEqual(watched.queued(), 0, "an item was probed although the batch failed")
        finally:
            watched.close()

    def test_batch_of_failing_probes_is_empty(self):
        r = post_json("/ping/multi", [{"host": "nosuch.target.test"}, {"host": "target.test:70000"}])
        self.assertEqual(self.assertJson(r), [])
        self.assertEqual(r.text, "[]")

    def test_batch_lists_each_verdict(self):
        watched = Listener()
        try:
            item = {"host": f"target.test:{watched.port}"}
            r = post_json("/ping/multi", [item, {"host": f"target.test:{self.refused_port}"}, item,
                                          {"host": "target.test:99999"}])
            got = self.assertJson(r)
            alive = [x for x in got if x["alive"]]
            self.assertEqual(len(got), 3, got)
            self.assertEqual([(x["host"], x["port"]) for x in alive],
                             [(f"target.test:{watched.port}", watched.port)] * 2)
            self.assertIn({"host": f"target.test:{self.refused_port}", "port": self.refused_port,
                           "alive": False, "ping": -1}, got)
            self.assertEqual(watched.queued(), 2)
        finally:
            watched.close()

    def test_batch_in_finishing_order(self):
        # The slow item's SYN is dropped (full accept queue) and retried only after its
        # retransmission time-out. The queue is freed only once the fast target has seen the service
        # close its connection, which the service does right before it records the fast verdict, so
        # the slow item cannot connect, let alone finish, first.
        slow = Listener(backlog=0)
        slow.fill_queue()
        fast = Listener()
        steps = []

        def free_slow_after_fast():
            fast.sock.settimeout(60)
            conn, _ = fast.sock.accept()
            steps.append("fast connected")
            conn.recv(1)  # EOF: the service closed the fast connection without sending
            conn.close()
            slow.sock.settimeout(60)
            filler, _ = slow.sock.accept()
            filler.close()
            steps.append("slow freed")

        helper = threading.Thread(target=free_slow_after_fast, daemon=True)
        helper.start()
        try:
            r = post_json("/ping/multi", [{"host": f"slow.test:{slow.port}"}, {"host": f"fast.test:{fast.port}"}])
            helper.join(60)
            got = self.assertJson(r)
            self.assertEqual(steps, ["fast connected", "slow freed"])
            self.assertEqual([(x["host"], x["alive"]) for x in got],
                             [(f"fast.test:{fast.port}", True), (f"slow.test:{slow.port}", True)])
        finally:
            slow.close()
            fast.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
