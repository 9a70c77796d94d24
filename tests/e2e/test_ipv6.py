"""IPv6 listening: "[::]:PORT" takes IPv6 and IPv4 clients (each IPv4 client counted as its IPv4
address), "[::1]:PORT" only loopback IPv6; the rate limit counts an IPv6 client by its /64; trusted
proxies may be IPv6 networks."""

import socket
import subprocess
import unittest

from harness import Service, basic_auth, next_source, read_response, wait_for_port

# Documentation prefixes (RFC 3849) on loopback: two addresses of one /64 and one of another.
SAME_A = "2001:db8:1:2::10"
SAME_B = "2001:db8:1:2::20"
OTHER = "2001:db8:1:3::10"
V6_SOURCES = (SAME_A, SAME_B, OTHER)


def setUpModule():
    for address in V6_SOURCES:
        subprocess.run(["ip", "-6", "addr", "add", f"{address}/128", "dev", "lo", "nodad"], check=True)


def get(host, source, port=8080, headers=(), path="/robots.txt"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.bind((source, 0))
        s.connect((host, port))
        head = f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: {basic_auth('admin', 'e2e-secret-Pa55')}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers)
        s.sendall((head + "Connection: close\r\n\r\n").encode())
        return read_response(s)


def spend_window(test, host, source, headers=()):
    """Ten admitted requests from `source`, counting down."""
    remaining = [get(host, source, headers=headers).header("X-RateLimit-Remaining") for _ in range(10)]
    test.assertEqual(remaining, [str(n) for n in range(9, -1, -1)])


class DualStackTest(unittest.TestCase):
    def test_any_address_serves_both_families_each_client_its_own_window(self):
        with Service(env={"HOSTPROBE_LISTEN": "[::]:8080"}, host="::1"):
            wait_for_port(8080, host="127.0.0.1")
            r = get("::1", "::1")
            self.assertEqual((r.status, r.body), (200, b"User-Agent: *\nDisallow: /"))
            v4 = next_source()
            spend_window(self, "127.0.0.1", v4)
            self.assertEqual(get("127.0.0.1", v4).status, 429)
            # Another IPv4 address has a window of its own, and so has ::1.
            self.assertEqual(get("127.0.0.1", next_source()).header("X-RateLimit-Remaining"), "9")
            self.assertEqual(get("::1", "::1").header("X-RateLimit-Remaining"), "8")

    def test_an_ipv4_client_is_the_same_client_through_either_family(self):
        # Trusting 127.0.0.1 by its IPv4 form holds for its connections to the dual-stack listener:
        # they are seen as 127.0.0.1, never as ::ffff:127.0.0.1.
        env = {"HOSTPROBE_LISTEN": "[::]:8080", "HOSTPROBE_TRUSTED_PROXIES": "127.0.0.1"}
        with Service(env=env, host="::1"):
            forwarded = [("X-Forwarded-For", "192.0.2.9")]
            spend_window(self, "127.0.0.1", "127.0.0.1", headers=forwarded)
            self.assertEqual(get("127.0.0.1", "127.0.0.1", headers=forwarded).status, 429)
            self.assertEqual(get("127.0.0.1", "127.0.0.1").header("X-RateLimit-Remaining"), "9")

    def test_loopback_only(self):
        with Service(env={"HOSTPROBE_LISTEN": "[::1]:8080"}, host="::1"):
            self.assertEqual(get("::1", "::1").status, 200)
            with self.assertRaises(ConnectionRefusedError):
                get("127.0.0.1", next_source())
            with self.assertRaises(ConnectionRefusedError):
                get(SAME_A, SAME_A)


class SlashSixtyFourTest(unittest.TestCase):
    def test_one_window_per_64(self):
        with Service(env={"HOSTPROBE_LISTEN": "[::]:8080"}, host="::1"):
            spend_window(self, "::1", SAME_A)
            r = get("::1", SAME_B)
            self.assertEqual(r.status, 429)
            self.assertIsNotNone(r.header("Retry-After"))
            self.assertEqual(get("::1", OTHER).header("X-RateLimit-Remaining"), "9")

    def test_connection_cap_counts_the_64(self):
        env = {"HOSTPROBE_LISTEN": "[::]:8080", "HOSTPROBE_MAX_CONNS_PER_CLIENT": "2"}
        with Service(env=env, host="::1"):
            held = []
            try:
                for source in (SAME_A, SAME_B):
                    s = socket.socket(socket.AF_INET6)
                    s.settimeout(10)
                    s.bind((source, 0))
                    s.connect(("::1", 8080))
                    held.append(s)
                # Closed unanswered (or reset, the request unread): the /64 holds two already.
                try:
                    self.assertIsNone(get("::1", SAME_B))
                except ConnectionResetError:
                    pass
                self.assertEqual(get("::1", OTHER).status, 200)
            finally:
                for s in held:
                    s.close()

    def test_trusted_ipv6_proxies(self):
        env = {"HOSTPROBE_LISTEN": "[::]:8080", "HOSTPROBE_TRUSTED_PROXIES": "2001:db8:1:2::/64"}
        with Service(env=env, host="::1"):
            forwarded = [("X-Forwarded-For", "2001:db8:9:9::1")]
            # Through two proxies of the trusted network, one client (its /64) is counted.
            for _ in range(5):
                get("::1", SAME_A, headers=forwarded)
            spent = [get("::1", SAME_B, headers=forwarded).header("X-RateLimit-Remaining") for _ in range(5)]
            self.assertEqual(spent, ["4", "3", "2", "1", "0"])
            self.assertEqual(get("::1", SAME_A, headers=[("X-Forwarded-For", "2001:db8:9:9::77")]).status, 429)
            # An untrusted peer's header is ignored: it is counted as itself.
            self.assertEqual(get("::1", OTHER, headers=forwarded).header("X-RateLimit-Remaining"), "9")


if __name__ == "__main__":
    unittest.main()
