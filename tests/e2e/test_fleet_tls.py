"""TLS in front of a fleet, with the real HAProxy and nginx started by the example commands of
packaging/fleet/ as they stand: each balancer terminating TLS before plain instances, and each
passing TLS through to instances that terminate it (HAProxy's plain haproxy.cfg, a TCP balancer,
is the pass-through variant). Every case checks whose certificate the client sees and that the
client's own address reaches the shared rate-limit window (through PROXY protocol v1/v2 or
X-Forwarded-For)."""

import os
import shutil
import socket
import subprocess
import unittest

import test_tls as pki
from harness import Service
from test_fleet import REDIS_PORT, TRUSTED, Example, redis, redis_cli, served_requests, wait_for_shared

FRONT_PORT = 443
PRIVATE = "/etc/ssl/private"

pki.make_leaf("front", "ca")


def instance(n, tls, proxy_protocol):
    env = {
        "HOSTPROBE_LISTEN": f"127.0.0.1:{9000 + n}",
        "HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{9100 + n}",
        "HOSTPROBE_TRUSTED_PROXIES": TRUSTED,
        "HOSTPROBE_RATE_LIMIT_REDIS": f"redis://127.0.0.1:{REDIS_PORT}",
    }
    if proxy_protocol:
        env["HOSTPROBE_PROXY_PROTOCOL"] = "1"
    if tls:
        env.update(pki.tls_env())
    svc = Service(env=env, port=9000 + n)
    svc.metrics_port = 9100 + n
    return svc


def setUpModule():
    # nginx's examples keep their files in /run/hostprobe-nginx, and the terminating examples read
    # the front certificate from /etc/ssl/private: both private to this test's mount namespace.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    os.makedirs(PRIVATE, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", PRIVATE], check=True)
    with open(os.path.join(PRIVATE, "hostprobe-front.pem"), "wb") as out:
        for part in ("front.pem", "front.key"):
            with open(pki.pki(part), "rb") as f:
                out.write(f.read())


def tls_get(source, port):
    raw = socket.socket()
    raw.settimeout(20)
    raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    with pki.client_context().wrap_socket(raw, server_hostname="localhost") as s:
        cn = dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
        return cn, pki.get(s, close=True)


class TlsBalancerTest(unittest.TestCase):
    def run_fleet(self, config, instances_tls, proxy_protocol, seen_cert, source, port=FRONT_PORT):
        store = redis()
        fleet = [instance(n, instances_tls, proxy_protocol) for n in (1, 2, 3)]
        balancer = None
        try:
            store.start()
            for svc in fleet:
                svc.start()
                wait_for_shared(svc)
            if os.path.isdir("/run/hostprobe-nginx"):
                shutil.rmtree("/run/hostprobe-nginx")
            balancer = Example(config, port).start()
            answers = [tls_get(source, port) for _ in range(11)]
            self.assertEqual({cn for cn, _ in answers}, {seen_cert})
            self.assertEqual([r.status for _, r in answers], [200] * 10 + [429], answers)
            self.assertEqual(answers[0][1].body, pki.ROBOTS)
            # The client's own address was counted, whichever instance each request reached.
            self.assertEqual(redis_cli("GET", f"hostprobe:rl:{source}"), "11")
            self.assertTrue(all(served_requests(svc) >= 2 for svc in fleet),
                            [served_requests(svc) for svc in fleet])
        finally:
            if balancer:
                balancer.stop()
            for svc in fleet:
                if svc.proc:
                    svc.stop()
            store.stop()

    def test_haproxy_terminates(self):
        self.run_fleet("haproxy-tls.cfg", instances_tls=False, proxy_protocol=True, seen_cert="front",
                       source="127.0.7.1")

    def test_haproxy_passes_through(self):
        # haproxy.cfg as it stands (its example serves on 8080), before instances that speak TLS.
        self.run_fleet("haproxy.cfg", instances_tls=True, proxy_protocol=True, seen_cert="server",
                       source="127.0.7.2", port=8080)

    def test_nginx_terminates(self):
        self.run_fleet("nginx-tls.conf", instances_tls=False, proxy_protocol=False, seen_cert="front",
                       source="127.0.7.3")

    def test_nginx_passes_through(self):
        self.run_fleet("nginx-tls-passthrough.conf", instances_tls=True, proxy_protocol=True, seen_cert="server",
                       source="127.0.7.4")


if __name__ == "__main__":
    unittest.main()
