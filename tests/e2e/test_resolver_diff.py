"""The in-process resolver beside getaddrinfo, over one fake name server (tests/e2e/fake_dns.py with a
zone) that owns 127.0.0.1:53 in this namespace: for every name of the table the service's lookup
gives exactly getaddrinfo's answer (addresses, their order, error texts), and the in-process
resolver answers the rows it should itself instead of leaving them all to getaddrinfo."""

import contextlib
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
    # several addresses, each ordered as glibc orders them
    "dup.diff.test": {"a": ["192.0.2.3", "192.0.2.3", "192.0.2.4"]},
    "scopes.diff.test": {"a": ["192.0.2.10", "10.0.0.1", "127.0.0.2"]},
    "loop.diff.test": {"a": ["127.0.0.130", "127.0.0.9", "127.0.0.1"]},
    "prefix4.diff.test": {"a": ["198.51.100.1", "192.0.2.128", "192.0.2.1", "192.0.2.99"]},
    "six.diff.test": {"aaaa": ["2002:c000:201::1", "2001::1", "fd00::1", "2001:db8::20", "::1"]},
    "prefix6.diff.test": {"aaaa": ["2001:db8:ffff::1", "2001:db8:1::7"]},
    "deprecated.diff.test": {"aaaa": ["2001:db8:2::100", "2001:db8:1::200"]},
    "mixed.diff.test": {"a": ["192.0.2.21", "10.0.0.21"], "aaaa": ["fd00:1::21", "2001:db8:1::21", "2002:c000:201::21"]},
    "chain.diff.test": {"cname": "ends.diff.test"},
    "ends.diff.test": {"a": ["192.0.2.11"], "aaaa": ["2001:db8::11"]},
    # orders only getaddrinfo knows
    "mapped.diff.test": {"a": ["192.0.2.12"], "aaaa": ["::ffff:192.0.2.13"]},
    "linklocal.diff.test": {"a": ["192.0.2.14"], "aaaa": ["fe80::14"]},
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
    # several addresses, none reachable but over loopback: rule 1, then precedence (IPv6 before
    # IPv4), then scope (loopback's is smaller; 10/8 is as global as the rest), then the answer's order
    ("both.diff.test", "ok 2001:db8::2 192.0.2.2", "answers"),
    ("multi.diff.test", "ok 192.0.2.3 192.0.2.4", "answers"),
    ("dup.diff.test", "ok 192.0.2.3 192.0.2.4", "answers"),
    ("scopes.diff.test", "ok 127.0.0.2 192.0.2.10 10.0.0.1", "answers"),
    # no IPv6 address but loopback: glibc has no prefix lengths, so only the source itself counts
    ("loop.diff.test", "ok 127.0.0.1 127.0.0.130 127.0.0.9", "answers"),
    ("six.diff.test", "ok ::1 2001::1 fd00::1 2001:db8::20 2002:c000:201::1", "answers"),
    ("mixed.diff.test", "ok fd00:1::21 2001:db8:1::21 2002:c000:201::21 192.0.2.21 10.0.0.21", "answers"),
    ("chain.diff.test", "ok 2001:db8::11 192.0.2.11", "answers"),
    ("mapped.diff.test", None, "leaves"),
    ("linklocal.diff.test", None, "leaves"),
    ("half.diff.test", "ok 192.0.2.9", "answers"),  # A answered, AAAA a server failure
    ("servfail.diff.test", f"error lookup servfail.diff.test: {AGAIN}", "leaves"),
    ("nodata.diff.test", "error lookup nodata.diff.test: no such host", "leaves"),
    ("example.test", "ok 127.0.0.1", "not taken"),  # the hosts file's
]

# Rows whose order depends on this namespace's interfaces, each table with the interface set-up it
# runs under: one veth pair (hp0, hp1) whose addresses and routes go with it.
IPV4_LINK = ["ip addr add 192.0.2.100/24 dev hp0", "ip route add default dev hp0"]
IPV4_ROWS = [
    ("both.diff.test", "ok 192.0.2.2 2001:db8::2", "answers"),  # only IPv4 has a source (rule 1)
    ("scopes.diff.test", "ok 127.0.0.2 192.0.2.10 10.0.0.1", "answers"),  # rule 8, then the answer
    # still no IPv6 address: no prefix lengths, so rule 9 sees only a destination that is its source
    ("prefix4.diff.test", "ok 198.51.100.1 192.0.2.128 192.0.2.1 192.0.2.99", "answers"),
    ("mixed.diff.test", "ok 192.0.2.21 10.0.0.21 fd00:1::21 2001:db8:1::21 2002:c000:201::21", "answers"),
    ("mapped.diff.test", None, "leaves"),
]
DUAL_LINK = IPV4_LINK + [
    "ip -6 addr add 2001:db8:1::100/64 dev hp0 nodad",
    "ip -6 addr add fd00:1::100/64 dev hp0 nodad",
    "ip -6 addr add 2001:db8:2::100/64 dev hp0 nodad preferred_lft 0",  # deprecated
    "ip -6 route add default dev hp0",
]
DUAL_ROWS = [
    ("both.diff.test", "ok 2001:db8::2 192.0.2.2", "answers"),
    ("chain.diff.test", "ok 2001:db8::11 192.0.2.11", "answers"),
    ("scopes.diff.test", "ok 127.0.0.2 192.0.2.10 10.0.0.1", "answers"),
    # prefix lengths known: rule 9 within the source's subnet only
    ("prefix4.diff.test", "ok 192.0.2.99 192.0.2.1 192.0.2.128 198.51.100.1", "answers"),
    ("loop.diff.test", "ok 127.0.0.1 127.0.0.9 127.0.0.130", "answers"),
    ("prefix6.diff.test", "ok 2001:db8:1::7 2001:db8:ffff::1", "answers"),
    ("deprecated.diff.test", "ok 2001:db8:1::200 2001:db8:2::100", "answers"),  # rule 3 over rule 9
    # loopback's precedence; labels: ULA and global match their sources, Teredo and 6to4 do not
    ("six.diff.test", "ok ::1 2001:db8::20 fd00::1 2001::1 2002:c000:201::1", "answers"),
    ("mixed.diff.test", "ok fd00:1::21 2001:db8:1::21 192.0.2.21 10.0.0.21 2002:c000:201::21", "answers"),
    ("linklocal.diff.test", None, "leaves"),
    ("a.diff.test", "ok 192.0.2.1", "answers"),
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


@contextlib.contextmanager
def veth(commands):
    """A veth pair hp0-hp1 with `commands` run on it; deleted (with its addresses and routes) on
    every way out. No IPv6 link-local address appears by itself: glibc's facts stay as set here."""
    subprocess.run(["ip", "link", "add", "hp0", "type", "veth", "peer", "name", "hp1"], check=True)
    try:
        for command in ["ip link set hp0 addrgenmode none", "ip link set hp1 addrgenmode none",
                        "ip link set hp1 up", "ip link set hp0 up", *commands]:
            subprocess.run(command.split(), check=True)
        yield
    finally:
        subprocess.run(["ip", "link", "del", "hp0"], check=True)


class ResolverDiff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bind_file("hosts: files dns\n", "/etc/nsswitch.conf")

    def setUp(self):
        self.resolv = bind_file(RESOLV_CONF, "/etc/resolv.conf")

    def tearDown(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=True)

    def check_rows(self, rows):
        with FakeDns(delay=0.01, zone=ZONE):
            got = compare([name for name, _, _ in rows])
        for name, expected, way in rows:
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
        return got

    def test_answers_match_getaddrinfo_row_by_row(self):
        got = self.check_rows(ROWS)
        # Rows left to getaddrinfo still get both addresses.
        self.assertEqual(len(got["mapped.diff.test"][0].split()), 3)
        self.assertEqual(sorted(got["linklocal.diff.test"][0].split()[1:]), ["192.0.2.14", "fe80::14"])

    def test_order_follows_an_ipv4_interface(self):
        with veth(IPV4_LINK):
            self.check_rows(IPV4_ROWS)

    def test_order_follows_ipv4_and_ipv6_sources(self):
        with veth(DUAL_LINK):
            self.check_rows(DUAL_ROWS)

    def test_gai_conf_with_a_line_leaves_several_addresses_to_getaddrinfo(self):
        gai = bind_file("# prefer IPv4\nprecedence ::ffff:0:0/96 100\n", "/etc/gai.conf")
        try:
            got = self.check_rows([
                ("both.diff.test", "ok 192.0.2.2 2001:db8::2", "leaves"),
                ("a.diff.test", "ok 192.0.2.1", "answers"),
            ])
        finally:
            subprocess.run(["umount", "/etc/gai.conf"], check=True)
            os.unlink(gai)
        self.assertEqual(len(got), 2)

    def test_gai_conf_of_comments_changes_nothing(self):
        gai = bind_file("# label ::1/128 0\n\n   # precedence ::1/128 50\n", "/etc/gai.conf")
        try:
            self.check_rows([("both.diff.test", "ok 2001:db8::2 192.0.2.2", "answers")])
        finally:
            subprocess.run(["umount", "/etc/gai.conf"], check=True)
            os.unlink(gai)

    def test_edns0_and_trust_ad_change_no_answer(self):
        with open(self.resolv, "a") as f:
            f.write("options edns0 trust-ad\n")
        with FakeDns(delay=0.01, zone=ZONE):
            got = compare(["a.diff.test", "missing.diff.test", "mapped.diff.test"])
        self.assertEqual(got["a.diff.test"], ["ok 192.0.2.1"] * 3)
        self.assertEqual(got["missing.diff.test"], ["error lookup missing.diff.test: no such host"] * 3)
        self.assertEqual(got["mapped.diff.test"][1:], ["left to getaddrinfo", got["mapped.diff.test"][0]])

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
