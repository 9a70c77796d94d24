"""The in-process resolver beside getaddrinfo, over one fake name server (tests/e2e/fake_dns.py with a
zone) that owns 127.0.0.1:53 in this namespace: for every name of the table the service's lookup
gives exactly getaddrinfo's answer (addresses, their order, error texts), and the in-process
resolver answers the rows it should itself instead of leaving them all to getaddrinfo."""

import os
import subprocess
import tempfile
import unittest

from fake_dns import FakeDns

TOOL = os.environ.get("HOSTPROBE_RESOLVER_DIFF") or os.path.join(
    os.path.dirname(os.environ.get("HOSTPROBE_BIN", "build/hostprobe")), "resolver_diff")

RESOLV_CONF = "nameserver 127.0.0.1\nsearch corp.test\noptions ndots:2 timeout:1 attempts:1\n"

ZONE = {
    "a.diff.test": {"a": ["192.0.2.1"]},
    "aaaa.diff.test": {"aaaa": ["2001:db8::1"]},
    "both.diff.test": {"a": ["192.0.2.2"], "aaaa": ["2001:db8::2"]},
    "multi.diff.test": {"a": ["192.0.2.3", "192.0.2.4"]},
    "cname.diff.test": {"cname": "hop.diff.test"},
    "hop.diff.test": {"cname": "end.diff.test"},
    "end.diff.test": {"a": ["192.0.2.5"]},
    "servfail.diff.test": {"rcode": 2},
    "half.diff.test": {"a": ["192.0.2.9"], "aaaa_rcode": 2},
    "silent.diff.test": {"drop": True},
    "nodata.diff.test": {},
    "intranet.corp.test": {"a": ["192.0.2.6"]},
    "x.y.corp.test": {"a": ["192.0.2.7"]},
    "x.y": {"a": ["192.0.2.8"]},
}

AGAIN = "Temporary failure in name resolution"

# name, the answer expected of both, and what the in-process resolver does with it: "answers" (its
# own answer, equal to getaddrinfo's), "leaves" (hands it to getaddrinfo) or "not taken".
ROWS = [
    ("a.diff.test", "ok 192.0.2.1", "answers"),
    ("A.Diff.TEST", "ok 192.0.2.1", "answers"),
    ("aaaa.diff.test", "ok 2001:db8::1", "answers"),
    ("cname.diff.test", "ok 192.0.2.5", "answers"),
    ("missing.diff.test", "error lookup missing.diff.test: no such host", "answers"),
    ("silent.diff.test", f"error lookup silent.diff.test: {AGAIN}", "answers"),
    ("intranet", "ok 192.0.2.6", "answers"),  # a search-list hit
    ("x.y", "ok 192.0.2.7", "answers"),  # fewer dots than ndots: the search list first
    ("a.diff.test.", "ok 192.0.2.1", "answers"),
    ("missing.diff.test.", "error lookup missing.diff.test.: no such host", "answers"),
    ("both.diff.test", None, "leaves"),  # several addresses: glibc's order
    ("multi.diff.test", None, "leaves"),
    ("half.diff.test", "ok 192.0.2.9", "answers"),  # A answered, AAAA a server failure
    ("servfail.diff.test", f"error lookup servfail.diff.test: {AGAIN}", "leaves"),
    ("nodata.diff.test", "error lookup nodata.diff.test: no such host", "leaves"),
    ("example.test", "ok 127.0.0.1", "not taken"),  # the hosts file's
]


def bind_file(text, target):
    fd, path = tempfile.mkstemp(prefix="resolver-diff-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, target], check=True)
    return path


def compare(names):
    out = subprocess.run([TOOL, *names], check=True, capture_output=True, text=True, timeout=120).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    return {row[0]: row[1:] for row in rows}


class ResolverDiff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bind_file("hosts: files dns\n", "/etc/nsswitch.conf")

    def setUp(self):
        self.resolv = bind_file(RESOLV_CONF, "/etc/resolv.conf")

    def tearDown(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=True)

    def test_answers_match_getaddrinfo_row_by_row(self):
        with FakeDns(delay=0.01, zone=ZONE):
            got = compare([name for name, _, _ in ROWS])
        for name, expected, way in ROWS:
            with self.subTest(name=name):
                system, in_process, service = got[name]
                self.assertEqual(service, system)
                if expected is not None:
                    self.assertEqual(system, expected)
                if way == "answers":
                    self.assertEqual(in_process, system)
                elif way == "leaves":
                    self.assertEqual(in_process, "left to getaddrinfo")
                elif way == "not taken":
                    self.assertEqual(in_process, "not taken")
                elif in_process not in ("left to getaddrinfo", "not taken"):
                    self.assertEqual(in_process, system)
        # Rows whose order glibc decides: both addresses, in getaddrinfo's order.
        self.assertEqual(sorted(got["both.diff.test"][0].split()[1:]), ["192.0.2.2", "2001:db8::2"])
        self.assertEqual(sorted(got["multi.diff.test"][0].split()[1:]), ["192.0.2.3", "192.0.2.4"])

    def test_edns0_and_trust_ad_change_no_answer(self):
        with open(self.resolv, "a") as f:
            f.write("options edns0 trust-ad\n")
        with FakeDns(delay=0.01, zone=ZONE):
            got = compare(["a.diff.test", "missing.diff.test", "both.diff.test"])
        self.assertEqual(got["a.diff.test"], ["ok 192.0.2.1"] * 3)
        self.assertEqual(got["missing.diff.test"], ["error lookup missing.diff.test: no such host"] * 3)
        self.assertEqual(got["both.diff.test"][1:], ["left to getaddrinfo", got["both.diff.test"][0]])

    def test_configuration_it_cannot_mirror_goes_to_getaddrinfo(self):
        # An option c-ares does not have: every name stays with getaddrinfo.
        with open(self.resolv, "a") as f:
            f.write("options single-request\n")
        with FakeDns(delay=0.01, zone=ZONE):
            got = compare(["a.diff.test", "missing.diff.test"])
        self.assertEqual(got["a.diff.test"], ["ok 192.0.2.1", "not taken", "ok 192.0.2.1"])
        self.assertEqual(got["missing.diff.test"][1:], ["not taken", got["missing.diff.test"][0]])


if __name__ == "__main__":
    unittest.main()
