"""Running as a fleet: the listen address, shared rate-limit windows in a real Redis, client
addresses behind real HAProxy (PROXY protocol v2) and nginx (X-Forwarded-For) balancers, the
metrics listener, and draining on SIGTERM.

Redis, HAProxy and nginx are the Debian packages', started here on loopback ports inside the test's
private namespace with the configurations of packaging/fleet/, and stopped by PID on every exit
path (harness.track). The balancers are started by the example commands in their configuration's
header comment, run as they stand, so that the documented way to start them is the tested one."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import SOURCE_DIR, Service, Target, answer, connect, read_response, request, track, wait_for_port

FLEET = os.path.join(SOURCE_DIR, "packaging", "fleet")
REDIS_PORT = 6390
TRUSTED = "127.0.0.1/32"  # where the balancers connect from
WARNING = re.compile(r"\]\[WARNING\] Rate-limit windows in Redis at 127\.0\.0\.1:6390/0 are unavailable")
RECOVERED = "Rate-limit windows are shared in Redis at 127.0.0.1:6390/0 again"


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def wait_until(check, timeout=20.0, what="condition"):
    """Polls `check` until it is true; waiting for a state, not asserting on time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} never came")


class Process:
    """A helper server started in the foreground and stopped by its PID."""

    def __init__(self, argv, port, env=None):
        self.dir = tempfile.mkdtemp(prefix="fleet-")
        self.argv = argv
        self.port = port
        self.env = env
        self.proc = None

    def start(self):
        self.proc = track(subprocess.Popen(self.argv, cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for_port(self.port, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


def redis(port=REDIS_PORT):
    return Process(["redis-server", os.path.join(FLEET, "redis.conf"), "--port", str(port), "--dir",
                    tempfile.mkdtemp(prefix="redis-")], port)


def redis_cli(*args):
    return subprocess.run(["redis-cli", "-p", str(REDIS_PORT), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def example_commands(name):
    """The commands in the header comment of packaging/fleet/NAME: its lines indented by three
    blanks after the '#', joined into one script as they stand."""
    lines = []
    with open(os.path.join(FLEET, name)) as f:
        for line in f:
            if not line.startswith("#"):
                break
            if line.startswith("#   "):
                lines.append(line[4:])
    assert lines, f"{name} shows no example command"
    return "".join(lines)


class Example(Process):
    """A balancer started by the example commands of its configuration, from packaging/fleet/ as the
    comment says, in a process group of its own: the commands' shell, the balancer and its workers
    are stopped together, by the group's id."""

    def __init__(self, name, port):
        super().__init__(["bash", "-euo", "pipefail", "-c", example_commands(name)], port)

    def start(self):
        errors = os.path.join(self.dir, "stderr")
        with open(errors, "wb") as err:
            self.proc = track(subprocess.Popen(self.argv, cwd=FLEET, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=err, start_new_session=True))
        try:
            wait_for_port(self.port, proc=self.proc)
        except (RuntimeError, TimeoutError):
            self.stop()
            with open(errors, errors="replace") as f:
                raise AssertionError(f"{self.argv[-1]}\nfailed: {f.read()}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)


# The examples serve clients on port 8080 and expect the instances of instance(1..3).
EXAMPLE_FRONT = 8080


def haproxy(instances):
    assert [svc.port for svc in instances] == [9001, 9002, 9003]
    return Example("haproxy.cfg", EXAMPLE_FRONT)


def nginx(instances):
    assert [svc.port for svc in instances] == [9001, 9002, 9003]
    # The example keeps nginx's files in /run/hostprobe-nginx: a /run of this test's own, in its
    # private mount namespace, so nothing is left on the host.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    return Example("nginx.conf", EXAMPLE_FRONT)


def instance(n, proxy_protocol=False, drain=0, redis_url=f"redis://127.0.0.1:{REDIS_PORT}"):
    env = {
        "HOSTPROBE_LISTEN": f"127.0.0.1:{9000 + n}",
        "HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{9100 + n}",
        "HOSTPROBE_TRUSTED_PROXIES": TRUSTED,
    }
    if redis_url:
        env["HOSTPROBE_RATE_LIMIT_REDIS"] = redis_url
    if proxy_protocol:
        env["HOSTPROBE_PROXY_PROTOCOL"] = "1"
    if drain:
        env["HOSTPROBE_DRAIN_SECONDS"] = str(drain)
    svc = Service(env=env, port=9000 + n)
    svc.metrics_port = 9100 + n
    return svc


def wait_for_shared(svc):
    wait_until(lambda: metric(scrape(svc), "hostprobe_redis_up") == 1, what="the Redis connection")


def scrape(svc):
    with socket.create_connection(("127.0.0.1", svc.metrics_port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
        r = read_response(s)
    assert r.status == 200, r
    families = {}
    for family in text_string_to_metric_families(r.text):
        for sample in family.samples:
            families[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return families


def metric(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def get(path, port, source, headers=()):
    return request("GET", path, port=port, source=source, headers=list(headers))


def served_requests(svc):
    return svc.log_text().count("] <- (")


class Fleet:
    """Redis, three instances and one balancer in front of them."""

    def __init__(self, balancer, proxy_protocol):
        self.front = EXAMPLE_FRONT
        self.redis = redis()
        self.instances = [instance(n, proxy_protocol=proxy_protocol) for n in (1, 2, 3)]
        self.balancer = None
        try:
            self.redis.start()
            for svc in self.instances:
                svc.start()
                wait_for_shared(svc)
            self.balancer = balancer(self.instances).start()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.balancer:
            self.balancer.stop()
        for svc in self.instances:
            if svc.proc:
                svc.stop()
        self.redis.stop()


class SharedWindowsBehindBalancers(unittest.TestCase):
    """The same cases behind HAProxy (PROXY protocol v2) and behind nginx (X-Forwarded-For)."""

    def check_fleet(self, fleet):
        # One client's eleventh request is refused, whichever instance each request reached.
        answers = [get("/robots.txt", fleet.front, "127.0.5.1") for _ in range(11)]
        self.assertEqual([r.status for r in answers], [200] * 10 + [429], answers)
        self.assertEqual([r.header("X-RateLimit-Remaining") for r in answers[:10]], [str(9 - i) for i in range(10)])
        self.assertEqual({r.header("X-RateLimit-Limit") for r in answers[:10]}, {"10"})
        for r in answers[:10]:
            self.assertIn(int(r.header("X-RateLimit-Reset")), range(1, 11))
        refused = answers[10]
        self.assertEqual(refused.body, b"Too Many Requests")
        self.assertIn(int(refused.header("Retry-After")), range(1, 11))
        self.assertIsNone(refused.header("X-RateLimit-Remaining"))
        # Spread over all three, so the count above can only be right if the window is shared.
        self.assertTrue(all(served_requests(svc) >= 2 for svc in fleet.instances),
                        [served_requests(svc) for svc in fleet.instances])
        self.assertEqual(redis_cli("GET", "hostprobe:rl:127.0.5.1"), "11")

        # Another client has a window of its own.
        other = get("/robots.txt", fleet.front, "127.0.5.2")
        self.assertEqual((other.status, other.header("X-RateLimit-Remaining")), (200, "9"), other)

        # A client that forges X-Forwarded-For through the balancer is still counted as itself.
        forged = [get("/robots.txt", fleet.front, "127.0.5.3", [("X-Forwarded-For", f"203.0.113.{i}")])
                  for i in range(11)]
        self.assertEqual([r.status for r in forged], [200] * 10 + [429], forged)

        # So is one that reaches an instance directly: it is no trusted proxy, its header is ignored.
        direct = [get("/robots.txt", 9001, "127.0.5.4", [("X-Forwarded-For", f"198.51.100.{i}")])
                  for i in range(11)]
        self.assertEqual([r.status for r in direct], [200] * 10 + [429], direct)
        self.assertEqual(redis_cli("EXISTS", "hostprobe:rl:198.51.100.0"), "0")

    def test_behind_haproxy_with_proxy_protocol(self):
        fleet = Fleet(haproxy, proxy_protocol=True)
        try:
            self.check_fleet(fleet)
            # A trusted peer that does not open with a PROXY header is not served.
            with connect(source="127.0.0.1", port=9001) as s:
                s.sendall(b"GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIsNone(read_response(s))
        finally:
            fleet.stop()

    def test_behind_nginx_with_forwarded_for(self):
        fleet = Fleet(nginx, proxy_protocol=False)
        try:
            self.check_fleet(fleet)
        finally:
            fleet.stop()


class RedisOutage(unittest.TestCase):
    def test_requests_are_answered_while_redis_is_away_and_sharing_resumes(self):
        store = redis().start()
        fleet = [instance(n).start() for n in (1, 2)]
        try:
            for svc in fleet:
                wait_for_shared(svc)
            first = get("/robots.txt", 9001, "127.0.7.1")
            self.assertEqual(first.header("X-RateLimit-Remaining"), "9")
            store.stop()
            # Every request is answered while Redis is away: in memory, per instance.
            during = [get("/robots.txt", 9001 + i % 2, f"127.0.7.{2 + i}") for i in range(20)]
            self.assertEqual({(r.status, r.header("X-RateLimit-Remaining")) for r in during}, {(200, "9")}, during)
            for svc in fleet:
                wait_until(lambda: metric(scrape(svc), "hostprobe_redis_up") == 0, what="the outage")
                self.assertEqual(len(WARNING.findall(svc.log_text())), 1, svc.log_text())
                self.assertGreater(metric(scrape(svc), "hostprobe_rate_limit_fallbacks_total"), 0)
            store = redis().start()
            for svc in fleet:
                wait_until(lambda: RECOVERED in svc.log_text(), what="the recovery entry")
                wait_for_shared(svc)
            # Shared again: one window across both instances.
            again = [get("/robots.txt", 9001 + i % 2, "127.0.7.99") for i in range(11)]
            self.assertEqual([r.status for r in again], [200] * 10 + [429], again)
            for svc in fleet:
                self.assertEqual(len(WARNING.findall(svc.log_text())), 1)
                self.assertEqual(svc.log_text().count(RECOVERED), 1)
        finally:
            for svc in fleet:
                svc.stop()
            store.stop()

    def test_starts_and_serves_without_redis(self):
        with instance(1) as svc:
            answers = [get("/robots.txt", 9001, "127.0.8.1") for _ in range(11)]
            self.assertEqual([r.status for r in answers], [200] * 10 + [429])
            wait_until(lambda: WARNING.search(svc.log_text()), what="the warning")
            self.assertEqual(len(WARNING.findall(svc.log_text())), 1)


class Metrics(unittest.TestCase):
    def test_counters_move_by_exact_amounts(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        with closed, instance(1, redis_url=None) as svc:
            before = scrape(svc)
            for _ in range(3):
                self.assertEqual(get("/robots.txt", 9001, None).status, 200)
            limited = [get("/llms.txt", 9001, "127.0.9.1") for _ in range(12)]
            self.assertEqual([r.status for r in limited], [200] * 10 + [429] * 2)
            self.assertEqual(request("GET", "/robots.txt", port=9001, auth=False).status, 401)
            ping = request("POST", "/ping/single", port=9001,
                           body=json.dumps({"host": f"example.test:{closed_port}"}))
            self.assertEqual((ping.status, ping.json()["alive"]), (200, False), ping)
            batch = request("POST", "/ping/multi", port=9001,
                            body=json.dumps([{"host": f"example.test:{closed_port}"}] * 2))
            self.assertEqual(batch.status, 200, batch)
            after = scrape(svc)

        def moved(name, **labels):
            return metric(after, name, **labels) - metric(before, name, **labels)

        expected = [
            (("hostprobe_http_requests_total",), {"route": "/robots.txt", "status": "200"}, 3),
            (("hostprobe_http_requests_total",), {"route": "/robots.txt", "status": "401"}, 1),
            (("hostprobe_http_requests_total",), {"route": "/llms.txt", "status": "200"}, 10),
            (("hostprobe_http_requests_total",), {"route": "/llms.txt", "status": "429"}, 2),
            (("hostprobe_http_request_duration_seconds_count",), {"route": "/llms.txt"}, 12),
            (("hostprobe_rate_limit_refusals_total",), {}, 2),
            (("hostprobe_probes_total",), {"kind": "ping", "outcome": "refused"}, 3),
            (("hostprobe_probes_total",), {"kind": "ping", "outcome": "alive"}, 0),
            (("hostprobe_batch_items_count",), {"kind": "ping"}, 1),
            (("hostprobe_batch_items_sum",), {"kind": "ping"}, 2),
            (("hostprobe_rate_limit_fallbacks_total",), {}, 0),
        ]
        for (name,), labels, n in expected:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(moved(name, **labels), n)
        self.assertEqual(metric(after, "hostprobe_build_info", version="1.0.0"), 1)
        self.assertEqual(metric(after, "hostprobe_redis_up"), 0)

    def test_health_and_readiness_and_the_api_keeps_its_routes(self):
        with instance(1, redis_url=None) as svc:
            for path, status, body in [("/healthz", 200, b"ok"), ("/readyz", 200, b"ready")]:
                with socket.create_connection(("127.0.0.1", svc.metrics_port)) as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n".encode())
                    r = read_response(s)
                self.assertEqual((r.status, r.body), (status, body))
            for path in ("/metrics", "/healthz", "/readyz"):
                r = get(path, 9001, None)
                self.assertEqual((r.status, r.text), (404, f"Cannot GET {path}"), r)


class Drain(unittest.TestCase):
    def probe_in_background(self, port, target_port, results):
        def run():
            try:
                results.append(request("POST", "/http/response-time/single", port=port,
                                       body=json.dumps({"host": f"http://example.test:{target_port}/", "id": "d"})))
            except ConnectionResetError:
                # A process that ends with the request unanswered may reset instead of closing.
                results.append(None)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def terminate_during_probe(self, svc, target, results):
        """Starts a probe of `target` through svc, sends SIGTERM once the probe reached it and waits
        for the listener to close; returns the probe's thread."""
        t = self.probe_in_background(9001, target.port, results)
        wait_until(lambda: target.requests, what="the probe reaching its target")
        svc.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: not port_open(9001), what="the listener closing")
        return t

    def test_probe_in_flight_at_sigterm_gets_its_answer(self):
        with Target(handler=answer("200 OK", delay=2.0)) as target, instance(1, redis_url=None, drain=20) as svc:
            results = []
            t = self.terminate_during_probe(svc, target, results)
            with socket.create_connection(("127.0.0.1", svc.metrics_port)) as s:
                s.sendall(b"GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
                ready = read_response(s)
            self.assertEqual((ready.status, ready.body), (503, b"draining"))
            t.join(timeout=30)
            self.assertEqual(len(results), 1)
            self.assertEqual((results[0].status, results[0].json()["status_code"]), (200, 200), results[0])
            code, out, err = svc.stop(signal.SIGCONT, timeout=30)
        self.assertEqual((code, out, err), (1, b"", b""))

    def test_second_signal_ends_at_once(self):
        with Target(handler=answer("200 OK", delay=60.0)) as target, instance(1, redis_url=None, drain=120) as svc:
            results = []
            t = self.terminate_during_probe(svc, target, results)
            self.assertIsNone(svc.proc.poll())
            code, out, err = svc.stop(signal.SIGTERM, timeout=30)
            # The caller learns of the end only once its read fails: wait for that, not a guess.
            t.join(timeout=30)
        self.assertEqual((code, out, err), (1, b"", b""))
        self.assertEqual(results, [None])


class ListenTest(unittest.TestCase):
    def test_serves_on_the_configured_address_only(self):
        with Service(env={"HOSTPROBE_LISTEN": "127.0.0.2:9001"}, port=9001, host="127.0.0.2") as svc:
            r = request("GET", "/robots.txt")
            self.assertEqual(r.status, 200, r)
            self.assertFalse(port_open(8080))
            self.assertFalse(port_open(9001, "127.0.0.1"))
            code, out, err = svc.stop()
        self.assertEqual((code, out, err), (1, b"", b""))

    def test_taken_address_names_itself(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.3", 9002))
        blocker.listen(1)
        with blocker, Service(env={"HOSTPROBE_LISTEN": "127.0.0.3:9002"}, wait=False) as svc:
            svc.proc.wait(timeout=10)
            code, out, err = svc.stop()
        self.assertEqual((code, out, err), (1, b"", b"listen tcp 127.0.0.3:9002: bind: address already in use\n"))

    def test_invalid_settings_refuse_to_start(self):
        cases = [
            ({"HOSTPROBE_LISTEN": "localhost:80"},
             'hostprobe: HOSTPROBE_LISTEN must be an IPv4 address and port such as 0.0.0.0:8080, not "localhost:80"'),
            ({"HOSTPROBE_RATE_LIMIT_REDIS": "redis://:s3cret@127.0.0.1:99999"},
             'hostprobe: HOSTPROBE_RATE_LIMIT_REDIS must be a URL such as redis://127.0.0.1:6379/0, not '
             '"redis://:xxxxx@127.0.0.1:99999"'),
            ({"HOSTPROBE_PROXY_PROTOCOL": "1"}, "hostprobe: HOSTPROBE_PROXY_PROTOCOL=1 needs HOSTPROBE_TRUSTED_PROXIES"),
        ]
        for env, line in cases:
            with self.subTest(env=env), Service(env=env, wait=False) as svc:
                svc.proc.wait(timeout=10)
                code, out, err = svc.stop()
                self.assertEqual((code, out, err), (2, b"", line.encode() + b"\n"))
                self.assertFalse(port_open(8080))


if __name__ == "__main__":
    unittest.main(verbosity=2)
