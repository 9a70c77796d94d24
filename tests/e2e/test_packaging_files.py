"""The operator's files under packaging/: log rotation and clean-up of every instance, the container
recipe, the Kubernetes manifests and the monitoring examples, each checked as far as this machine
can without a container engine, a cluster or a Prometheus server: real logrotate and
systemd-tmpfiles runs on a throwaway root, the recipe's and manifests' settings served by the
built binary, and every metric the rules and the dashboard name found in a real /metrics."""

import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

import yaml

from harness import SOURCE_DIR, Service, read_response, request, wait_for_port

PACKAGING = os.path.join(SOURCE_DIR, "packaging")


def read(*parts):
    with open(os.path.join(PACKAGING, *parts)) as f:
        return f.read()


def scrape(port, path="/metrics"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n".encode())
        return read_response(s)


def exposed_metric_names():
    """Every sample name a freshly started instance exposes, histogram series included."""
    with Service(env={"HOSTPROBE_METRICS_LISTEN": "127.0.0.1:9100"}) as svc:
        wait_for_port(9100)
        r = scrape(9100)
        svc.stop()
    assert r.status == 200, r
    names = set()
    for line in r.text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            names.add(name)
            if kind == "histogram":
                names.update({name + "_bucket", name + "_sum", name + "_count"})
        elif line and not line.startswith("#"):
            names.add(re.split(r"[{ ]", line, maxsplit=1)[0])
    return names


def metric_names_in(expr):
    return set(re.findall(r"\bhostprobe_[a-z_]+\b", expr))


def check_promql_shape(test, expr):
    """What can be told of a PromQL expression without a parser: brackets pair up, label matchers
    and range selectors are well formed, and only known functions are called."""
    stack = []
    pairs = {")": "(", "]": "[", "}": "{"}
    in_string = False
    for c in expr:
        if c == '"':
            in_string = not in_string
        elif in_string:
            continue
        elif c in "([{":
            stack.append(c)
        elif c in ")]}":
            test.assertTrue(stack and stack.pop() == pairs[c], expr)
    test.assertEqual((stack, in_string), ([], False), expr)
    for matchers in re.findall(r"\{([^}]*)\}", expr):
        for m in filter(None, (x.strip() for x in matchers.split(","))):
            test.assertRegex(m, r'^[a-zA-Z_][a-zA-Z0-9_]*\s*(=~|!~|!=|=)\s*"[^"]*"$', expr)
    for window in re.findall(r"\[([^\]]*)\]", expr):
        test.assertRegex(window, r"^\d+[smhd]$", expr)
    known = {"rate", "sum", "histogram_quantile", "count", "by", "increase", "max", "min", "avg", "irate"}
    for fn in re.findall(r"\b([a-z_]+)\s*\(", expr):
        test.assertIn(fn, known, expr)


class LogRotationTest(unittest.TestCase):
    """packaging/hostprobe.logrotate, run by the real logrotate on a throwaway root that holds the
    service's logs and two instances' (the paths moved under the root, nothing else changed)."""

    @unittest.skipUnless(shutil.which("logrotate"), "logrotate is not installed (scripts/setup --test installs it)")
    def test_every_instance_is_rotated_weekly_or_by_size(self):
        with tempfile.TemporaryDirectory(prefix="logrotate-") as root:
            conf = os.path.join(root, "hostprobe")
            with open(conf, "w") as f:
                f.write(read("hostprobe.logrotate").replace("/var/lib/", root + "/var/lib/"))
            logs = {}
            for unit in ("hostprobe", "hostprobe-api1", "hostprobe-api2"):
                d = os.path.join(root, "var", "lib", unit, "logs")
                os.makedirs(d)
                logs[unit] = os.path.join(d, "urls.csv")
                with open(logs[unit], "w") as f:
                    f.write("2026,1,1,0,0,0,0,http://example.test/,http,,example.test,example,test,80,/,,,,127.0.0.1\n")
            # Past 100 MB (sparse: no disk used), so the size alone calls for a rotation.
            os.truncate(logs["hostprobe-api2"], 101 * 1024 * 1024)
            state = os.path.join(root, "state")

            run = subprocess.run(["logrotate", "-v", "-s", state, conf], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("error", run.stderr.lower())
            for unit, path in logs.items():
                self.assertIn(f"considering log {path}", run.stderr)
            # A week has not passed: only the file past its size was rotated.
            self.assertTrue(os.path.exists(logs["hostprobe-api2"] + ".1"))
            self.assertFalse(os.path.exists(logs["hostprobe-api2"]), "nocreate: the service makes the next file")
            for unit in ("hostprobe", "hostprobe-api1"):
                self.assertTrue(os.path.exists(logs[unit]) and not os.path.exists(logs[unit] + ".1"), unit)

            forced = subprocess.run(["logrotate", "-f", "-s", state, conf], capture_output=True, text=True)
            self.assertEqual(forced.returncode, 0, forced.stderr)
            for unit in ("hostprobe", "hostprobe-api1"):
                self.assertTrue(os.path.exists(logs[unit] + ".1"), unit)


class TmpFilesTest(unittest.TestCase):
    """packaging/hostprobe.tmpfiles: its clean-up reaches the service's and every instance's logs
    (systemd-tmpfiles --clean on a throwaway root; files cannot be aged here, as their change time
    is always now, so the check is that each one is looked at against the 30-day threshold)."""

    @unittest.skipUnless(shutil.which("systemd-tmpfiles"), "systemd-tmpfiles is not installed")
    def test_clean_up_covers_every_instance(self):
        with tempfile.TemporaryDirectory(prefix="tmpfiles-") as root:
            conf = os.path.join(root, "hostprobe.conf")
            with open(conf, "w") as f:
                f.write(read("hostprobe.tmpfiles"))
            files = []
            for unit in ("hostprobe", "hostprobe-api1", "hostprobe-web"):
                d = os.path.join(root, "var", "lib", "private", unit, "logs")
                os.makedirs(d)
                files.append(os.path.join(d, "2026-01-01.log"))
                open(files[-1], "w").close()
            run = subprocess.run(["systemd-tmpfiles", f"--root={root}", "--clean", conf], capture_output=True,
                                 text=True, env={**os.environ, "SYSTEMD_LOG_LEVEL": "debug"})
            self.assertEqual(run.returncode, 0, run.stderr)
            for path in files:
                self.assertIn(f'Cleanup threshold for directory "{os.path.dirname(path)}"', run.stderr)
                self.assertIn(f'File "{path}": ', run.stderr)
                self.assertTrue(os.path.exists(path))


def containerfile_stages():
    """{stage name: [(instruction, argument text)]}, continuation lines joined, comments dropped."""
    stages, current = {}, None
    logical = ""
    for line in read("container", "Containerfile").splitlines():
        if line.lstrip().startswith("#") and not logical:
            continue
        logical += line.rstrip("\\").rstrip() + " " if line.endswith("\\") else line
        if line.endswith("\\"):
            continue
        text, logical = logical.strip(), ""
        if not text:
            continue
        instruction, _, arg = text.partition(" ")
        if instruction.upper() == "FROM":
            current = arg.split()[-1]
            stages[current] = [("FROM", arg)]
        else:
            stages[current].append((instruction.upper(), arg.strip()))
    return stages


def apt_packages(run_arg):
    words = shlex.split(run_arg)
    start = words.index("install") + 1
    out = []
    for w in words[start:]:
        if w in ("&&", ";"):
            break
        if not w.startswith("-"):
            out.append(w)
    return out


def in_fresh_var_log():
    """/var/log as an empty tmpfs, in this test's private mount namespace only."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/log"], check=True)


class ContainerRecipeTest(unittest.TestCase):
    def setUp(self):
        self.stages = containerfile_stages()

    def test_stages_and_their_shell(self):
        self.assertEqual(list(self.stages), ["build", "runtime"])
        for name, steps in self.stages.items():
            self.assertEqual(steps[0], ("FROM", f"debian:12 AS {name}"))
            for instruction, arg in steps:
                if instruction == "RUN":
                    check = subprocess.run(["bash", "-n", "-c", arg], capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, f"{arg}\n{check.stderr}")
        # The build stage installs only what scripts/setup installs for a build, and builds the binary.
        setup = set(re.findall(r"[\w.+-]+", read("..", "scripts", "setup")))
        build_runs = [a for i, a in self.stages["build"] if i == "RUN"]
        for package in apt_packages(build_runs[0]):
            self.assertIn(package, setup | {"ca-certificates"})
        self.assertIn("--target hostprobe", build_runs[-1])
        # The runtime stage: the libraries the Debian package depends on, and no compiler.
        package_cmake = read("..", "cmake", "package.cmake")
        depends = re.search(r'CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)"', package_cmake).group(1)
        libraries = {d.split()[0] for d in depends.split(", ")} - {"libc6", "libstdc++6", "libgcc-s1"}
        runtime_packages = set(apt_packages([a for i, a in self.stages["runtime"] if i == "RUN"][0]))
        self.assertLessEqual(libraries, runtime_packages)
        self.assertFalse(runtime_packages & {"g++", "cmake", "libboost1.81-dev", "libssl-dev"}, runtime_packages)

    def runtime(self, instruction):
        return [a for i, a in self.stages["runtime"] if i == instruction]

    def test_runtime_settings_serve_as_non_root_on_a_read_only_root(self):
        env = dict(kv.split("=", 1) for arg in self.runtime("ENV") for kv in shlex.split(arg))
        user = self.runtime("USER")
        self.assertEqual(len(user), 1)
        self.assertNotIn(user[0], ("root", "0"))
        self.assertIn(env["HOSTPROBE_LOG_DIR"], json.loads(self.runtime("VOLUME")[0]))
        self.assertEqual(self.runtime("WORKDIR"), [env["HOSTPROBE_LOG_DIR"]])
        health = self.runtime("HEALTHCHECK")[0]
        command = health.split(" CMD ", 1)[1]
        self.assertIn(f"http://127.0.0.1:{env['HOSTPROBE_METRICS_LISTEN'].rsplit(':', 1)[1]}/readyz", command)

        # The image's settings as it runs them (its working directory, a password of its own), with
        # the log volume's directory the only writable place; then its health check, as written.
        in_fresh_var_log()
        logs = env["HOSTPROBE_LOG_DIR"]
        os.makedirs(logs)
        svc = Service(env=env, cwd=logs)
        with svc:
            self.assertEqual(request("GET", "/robots.txt", service=svc).status, 200)
            check = subprocess.run(["sh", "-c", command], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            status, out, err = svc.stop()
        self.assertEqual((status, out, err), (1, b"", b""))
        self.assertTrue(any(n.endswith(".log") for n in os.listdir(logs)), os.listdir(logs))
        # After a stop the same check fails, so it can tell.
        self.assertNotEqual(subprocess.run(["sh", "-c", command], capture_output=True).returncode, 0)


def manifests():
    docs = []
    for name in sorted(os.listdir(os.path.join(PACKAGING, "k8s"))):
        with open(os.path.join(PACKAGING, "k8s", name)) as f:
            docs += [d for d in yaml.safe_load_all(f) if d]
    return {(d["kind"], d["metadata"]["name"]): d for d in docs}


class KubernetesManifestsTest(unittest.TestCase):
    def setUp(self):
        self.docs = manifests()

    def test_objects_and_their_references(self):
        self.assertEqual(set(self.docs), {("Deployment", "hostprobe"), ("Service", "hostprobe"),
                                          ("PodDisruptionBudget", "hostprobe"), ("Deployment", "redis"),
                                          ("Service", "redis")})
        api_versions = {"Deployment": "apps/v1", "Service": "v1", "PodDisruptionBudget": "policy/v1"}
        for (kind, name), d in self.docs.items():
            with self.subTest(kind=kind, name=name):
                self.assertEqual(d["apiVersion"], api_versions[kind])
                if kind == "Deployment":
                    spec = d["spec"]
                    labels = spec["template"]["metadata"]["labels"]
                    self.assertLessEqual(spec["selector"]["matchLabels"].items(), labels.items())
                    pod = spec["template"]["spec"]
                    for c in pod["containers"]:
                        self.assertTrue(c["image"] and c["readinessProbe"] and c["livenessProbe"], c)
                        self.assertFalse(c["securityContext"]["allowPrivilegeEscalation"])
                        self.assertTrue(c["securityContext"]["readOnlyRootFilesystem"])
                        ports = {p["name"] for p in c["ports"]}
                        for probe in (c["readinessProbe"], c["livenessProbe"]):
                            target = (probe.get("httpGet") or probe.get("tcpSocket"))["port"]
                            self.assertIn(target, ports)
                        volumes = {v["name"] for v in pod.get("volumes", [])}
                        self.assertLessEqual({m["name"] for m in c.get("volumeMounts", [])}, volumes)
                if kind in ("Service", "PodDisruptionBudget"):
                    selector = d["spec"]["selector"]
                    selector = selector.get("matchLabels", selector)
                    pod_labels = self.docs[("Deployment", name)]["spec"]["template"]["metadata"]["labels"]
                    self.assertLessEqual(selector.items(), pod_labels.items())
                if kind == "Service":
                    container = self.docs[("Deployment", name)]["spec"]["template"]["spec"]["containers"][0]
                    self.assertLessEqual({p["targetPort"] for p in d["spec"]["ports"]},
                                         {p["name"] for p in container["ports"]})

    def test_hostprobe_pod(self):
        pod = self.docs[("Deployment", "hostprobe")]["spec"]["template"]["spec"]
        c = pod["containers"][0]
        env = {e["name"]: e["value"] for e in c["env"]}
        ports = {p["name"]: p["containerPort"] for p in c["ports"]}
        self.assertEqual(env["HOSTPROBE_LISTEN"], f"0.0.0.0:{ports['api']}")
        self.assertEqual(env["HOSTPROBE_METRICS_LISTEN"], f"0.0.0.0:{ports['metrics']}")
        self.assertEqual((c["readinessProbe"]["httpGet"]["path"], c["livenessProbe"]["httpGet"]["path"]),
                         ("/readyz", "/healthz"))
        # The metrics port (no authentication) stays off the Service.
        self.assertEqual([p["targetPort"] for p in self.docs[("Service", "hostprobe")]["spec"]["ports"]], ["api"])
        # The password from the Secret, as a file; logs on a volume of their own.
        mounts = {m["mountPath"]: m["name"] for m in c["volumeMounts"]}
        volumes = {v["name"]: v for v in pod["volumes"]}
        self.assertNotIn("BASIC_AUTH_PASSWORD", env)
        secret_dir, secret_file = os.path.split(env["BASIC_AUTH_PASSWORD_FILE"])
        secret = volumes[mounts[secret_dir]]["secret"]
        self.assertEqual(secret["secretName"], "hostprobe")
        self.assertIn({"key": "password", "path": secret_file}, secret["items"])
        self.assertIn(env["HOSTPROBE_LOG_DIR"], mounts)
        # Redis by its Service's name and port.
        redis_port = self.docs[("Service", "redis")]["spec"]["ports"][0]["port"]
        self.assertEqual(env["HOSTPROBE_RATE_LIMIT_REDIS"], f"redis://redis:{redis_port}/0")
        # SIGKILL comes after the pause before SIGTERM and the whole drain.
        pause = int(c["lifecycle"]["preStop"]["exec"]["command"][1])
        self.assertGreater(pod["terminationGracePeriodSeconds"], pause + int(env["HOSTPROBE_DRAIN_SECONDS"]))
        self.assertEqual(c["securityContext"]["capabilities"]["drop"], ["ALL"])
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])

        # The binary serves with exactly these settings (the Secret's file and the log volume made
        # here; Redis is absent, which the service rides out in memory) and its probes answer.
        in_fresh_var_log()
        os.makedirs(env["HOSTPROBE_LOG_DIR"])
        with tempfile.TemporaryDirectory(prefix="secret-") as d:
            subprocess.run(["mount", "--bind", d, "/run"], check=True)
            os.makedirs(secret_dir)
            with open(env["BASIC_AUTH_PASSWORD_FILE"], "w") as f:
                f.write("k8s-Secret\n")
            svc = Service(password=None, env=env)
            svc.password = "k8s-Secret"
            with svc:
                wait_for_port(ports["metrics"])
                self.assertEqual(request("GET", "/robots.txt", service=svc).status, 200)
                for probe in (c["readinessProbe"], c["livenessProbe"]):
                    r = scrape(ports[probe["httpGet"]["port"]], probe["httpGet"]["path"])
                    self.assertEqual(r.status, 200, r)
                status, out, err = svc.stop()
            self.assertEqual((status, out, err), (1, b"", b""))
            self.assertTrue(os.listdir(env["HOSTPROBE_LOG_DIR"]))


class MonitoringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics = exposed_metric_names()

    def test_alert_rules(self):
        with open(os.path.join(PACKAGING, "monitoring", "alerts.yml")) as f:
            doc = yaml.safe_load(f)
        rules = [r for g in doc["groups"] for r in g["rules"]]
        self.assertEqual({r["alert"] for r in rules}, {"HostprobeInstanceDown", "HostprobeRedisFallback",
                                                       "HostprobeHighErrorRate", "HostprobeDescriptorGateWaits",
                                                       "HostprobeLogEntriesDropped"})
        for r in rules:
            with self.subTest(alert=r["alert"]):
                self.assertLessEqual(set(r) - {"alert", "expr", "for", "labels", "annotations"}, set())
                self.assertIn(r["labels"]["severity"], ("critical", "warning", "info"))
                self.assertTrue(r["annotations"]["summary"] and r["annotations"]["description"])
                self.assertRegex(r["for"], r"^\d+[smh]$")
                check_promql_shape(self, r["expr"])
                self.assertLessEqual(metric_names_in(r["expr"]), self.metrics)
        self.assertEqual(metric_names_in(" ".join(r["expr"] for r in rules)),
                         {"hostprobe_rate_limit_fallbacks_total", "hostprobe_http_requests_total",
                          "hostprobe_descriptor_gate_waits_total", "hostprobe_log_entries_dropped_total"})
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "rules", os.path.join(PACKAGING, "monitoring", "alerts.yml")],
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_dashboard(self):
        with open(os.path.join(PACKAGING, "monitoring", "dashboard.json")) as f:
            dash = json.load(f)
        self.assertTrue(dash["title"] and dash["uid"] and dash["schemaVersion"])
        self.assertEqual(len({p["id"] for p in dash["panels"]}), len(dash["panels"]))
        named = set()
        for p in dash["panels"]:
            with self.subTest(panel=p["title"]):
                self.assertTrue(p["targets"])
                for t in p["targets"]:
                    check_promql_shape(self, t["expr"])
                    names = metric_names_in(t["expr"])
                    self.assertTrue(names, t["expr"])
                    self.assertLessEqual(names, self.metrics)
                    named |= names
        # Every metric family the service exposes has a panel.
        families = {re.sub(r"_(bucket|sum|count)$", "", n) for n in self.metrics}
        shown = {re.sub(r"_(bucket|sum|count)$", "", n) for n in named}
        self.assertEqual(families - shown, set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
