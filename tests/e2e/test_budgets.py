"""Budgets a client meets before its request reaches a handler."""

import unittest

from harness import Service, connect, read_response, request

MIB = 1024 * 1024


# --- Bodies refused at their head, and IPv6 clients counted by their /64 ---------------------------
# Self-contained: its own service per row, no fixture shared with other sections of this file.

def _status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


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
                peak_kib = _status_kib(svc.proc.pid, "VmHWM")
                rss_kib = _status_kib(svc.proc.pid, "VmRSS")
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
    unittest.main()
