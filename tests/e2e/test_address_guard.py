"""Hosts that hide an IPv4 address from the parser never reach it: not a name that a NUL cuts short
for the system resolver, nor a short, hexadecimal or octal form that the resolver reads as a number.
Each probe, batch and redirect hop fails as it does for a name that does not exist, and nothing
connects to the loopback port behind the disguise.

The module's resolver reads only the hosts file ("hosts: files"), so a missing name fails with a
plain "no such host" instead of whatever an unreachable name server makes of it.
"""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Service, Target, answer, post_json

NSSWITCH = "/etc/nsswitch.conf"
PING = "/ping/single"
PING_MANY = "/ping/multi"
TIMED = "/http/response-time/single"
TIMED_MANY = "/http/response-time/multi"

# (host as the caller writes it, the name whose lookup fails, a missing host that fails alike, its name)
DISGUISES = [
    ("127.0.0.1\0.target.test", "127.0.0.1\0.target.test", "nosuch.target.test", "nosuch.target.test"),
    ("127.1", "127.1", "nosuch.test", "nosuch.test"),
    ("0x7f.0.0.1", "0.1", "x.nosuch.test", "nosuch.test"),
    ("0177.0.0.1", "0.1", "x.nosuch.test", "nosuch.test"),
]


def setUpModule():
    fd, path = tempfile.mkstemp(prefix="nsswitch-")
    with os.fdopen(fd, "w") as f:
        f.write("hosts: files\n")
    subprocess.run(["mount", "--bind", path, NSSWITCH], check=True)


def tearDownModule():
    subprocess.run(["umount", NSSWITCH], check=False)


class AddressGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()
        cls.watched = Target(handler=answer("200 OK"))

    @classmethod
    def tearDownClass(cls):
        cls.watched.close()
        cls.svc.stop()

    def connections_during(self, send):
        """send()'s answer, and the connections made to the watched port until it came."""
        before = len(self.watched.peers)
        got = send()
        # A connection of our own, made after the answer, is accepted after any the probe made.
        with socket.create_connection(("127.0.0.1", self.watched.port)) as own:
            mine = own.getsockname()
            deadline = time.monotonic() + 10
            while mine not in self.watched.peers and time.monotonic() < deadline:
                time.sleep(0.01)
        made = self.watched.peers[before:]
        self.assertIn(mine, made)
        return got, made[:made.index(mine)]

    def assertNothingConnects(self, send):
        got, made = self.connections_during(send)
        self.assertEqual(made, [], "the probe connected to the disguised address")
        return got

    def assertFailsLikeMissing(self, make, path, refused=None):
        """Sends make(host) for each disguise and for its missing counterpart: same status, and the same
        body with the names swapped. refused(host) gives the body instead where the request is refused
        before any lookup."""
        for host, name, missing, missing_name in DISGUISES:
            with self.subTest(path=path, host=host):
                got = self.assertNothingConnects(lambda: post_json(path, make(host)))
                want = post_json(path, make(missing))
                self.assertEqual(got.status, want.status, got)
                expected = refused(host) if refused else None
                if expected is None:
                    expected = want.body.replace(missing.encode(), host.encode()).replace(
                        missing_name.encode(), name.encode())
                    # The failure names the lookup, as for any missing name.
                    if want.status != 200:
                        self.assertIn(f"lookup {name}: no such host".encode(), got.body)
                self.assertEqual(got.body, expected, got)

    def test_a_real_name_reaches_the_watched_port(self):
        # Without this, "nothing connects" could hold because nothing ever could.
        port = self.watched.port
        r, made = self.connections_during(lambda: post_json(PING, {"host": f"target.test:{port}"}))
        self.assertEqual((r.status, r.json()["alive"], len(made)), (200, True, 1), r)
        r, made = self.connections_during(lambda: post_json(TIMED, {"host": f"http://target.test:{port}/"}))
        self.assertEqual((r.status, r.json()["status_code"], len(made)), (200, 200, 1), r)

    def test_ping_single_and_batch(self):
        port = self.watched.port
        self.assertFailsLikeMissing(lambda h: {"host": f"{h}:{port}"}, PING)
        self.assertFailsLikeMissing(lambda h: [{"host": f"{h}:{port}"}], PING_MANY)

    def test_response_time_single_and_batch(self):
        port = self.watched.port

        def control_byte_refused(host):
            # The request's URL parser refuses a NUL before the client looks anything up.
            if "\0" not in host:
                return None
            url = f"http://{host}:{port}/".replace("\0", "\\x00")
            return f'parse "{url}": net/url: invalid control character in URL'.encode()

        self.assertFailsLikeMissing(lambda h: {"host": f"http://{h}:{port}/", "id": "d"}, TIMED,
                                    control_byte_refused)
        self.assertFailsLikeMissing(lambda h: [{"host": f"http://{h}:{port}/", "id": "d"}], TIMED_MANY)

    def test_redirect_to_a_disguise(self):
        port = self.watched.port

        def follow(host):
            with Target(handler=answer("302 Found", [("Location", f"http://{host}:{port}/")])) as hop:
                return post_json(TIMED, {"host": f"http://target.test:{hop.port}/", "id": "r",
                                         "config": {"follow_redirects": True, "follow_redirects_limit": 3}})

        for host, name, missing, missing_name in DISGUISES:
            with self.subTest(host=host):
                got = self.assertNothingConnects(lambda: follow(host))
                want = follow(missing)
                self.assertEqual(got.status, want.status, got)
                if "\0" in host:
                    # A NUL in a header line is refused by the head parser before any hop is taken.
                    self.assertIn(b"malformed MIME header line: Location: ", got.body)
                else:
                    self.assertEqual(got.body, want.body.replace(missing_name.encode(), name.encode()), got)
                    self.assertEqual(got.body, f"lookup {name}: no such host".encode())

    def test_host_hidden_behind_a_fragment_or_query_mark(self):
        # The address parser reads the host after the "@"; the URL reader stops the authority at
        # "#" or "?" and would dial what stands before it.
        port = self.watched.port
        for mark in ("#", "?"):
            for dialled in ("127.0.0.1", "localhost"):
                with self.subTest(mark=mark, dialled=dialled):
                    url = f"http://{dialled}:{port}{mark}@target.test/"
                    want = f'publicsuffix: cannot derive eTLD+1 for domain "{dialled}"'.encode()
                    got = self.assertNothingConnects(lambda: post_json(TIMED, {"host": url, "id": "h"}))
                    self.assertEqual((got.status, got.body), (500, want), got)
                    got = self.assertNothingConnects(lambda: post_json(TIMED_MANY, [{"host": url, "id": "h"}]))
                    self.assertEqual((got.status, got.json()), (200, []), got)

    def test_no_row_for_a_numeric_registrable_domain(self):
        # The parser's own lookup fails for these, so no resolved address is logged for them.
        before = self.svc.csv_text()
        for host, _, _, _ in DISGUISES:
            if "\0" not in host:
                post_json(PING, {"host": f"{host}:{self.watched.port}"})
        self.assertEqual(self.svc.csv_text(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
