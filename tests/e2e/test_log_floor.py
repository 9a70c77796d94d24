"""The free-space floor of the log directory: on a small tmpfs mounted over it, entries are written
while there is room, dropped and counted on /metrics once the file system falls below
HOSTPROBE_LOG_MIN_FREE (the service answering all along), and written again when space returns;
each change is said once on standard error."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Service, Target, post_json, read_response, request

MIB = 1 << 20
METRICS_PORT = 9100


def dropped():
    with socket.create_connection(("127.0.0.1", METRICS_PORT), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
        r = read_response(s)
    assert r.status == 200, r
    m = re.search(r"^hostprobe_log_entries_dropped_total (\d+)$", r.text, re.M)
    assert m, r.text
    return int(m.group(1))


def poll(condition, what, timeout=20):
    """Serves requests until `condition` holds: the floor is read again every 100 ms."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {what}")
        assert request("GET", "/robots.txt").status == 200
        time.sleep(0.02)


class LogFloorTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="log-floor-")
        self.addCleanup(shutil.rmtree, root, True)
        self.logs = os.path.join(root, "logs")
        os.mkdir(self.logs)
        # Private to this test's mount namespace: gone with it, whatever happens.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.logs], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.logs])
        self.target = Target()  # accepts and closes: every ping parses its address and succeeds
        self.addCleanup(self.target.close)
        self.svc = Service(env={"HOSTPROBE_LOG_DIR": self.logs, "HOSTPROBE_LOG_MIN_FREE": "2M",
                                "HOSTPROBE_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"})
        self.svc.start()
        self.addCleanup(self.svc.__exit__)

    def written(self):
        """Bytes in the log directory, less the ballast."""
        return sum(os.path.getsize(os.path.join(self.logs, n)) for n in os.listdir(self.logs) if n != "ballast")

    def text(self):
        names = sorted(n for n in os.listdir(self.logs) if n != "ballast")
        self.assertEqual(len(names), 2, names)
        text = ""
        for n in names:
            with open(os.path.join(self.logs, n), errors="replace") as f:
                text += f.read()
        return text

    def serve(self):
        self.assertEqual(request("GET", "/robots.txt").status, 200)
        r = post_json("/ping/single", {"host": f"target.test:{self.target.port}"})
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.json()["alive"], r)

    def test_drops_below_the_floor_and_resumes(self):
        self.serve()
        text = self.text()
        self.assertIn("/ping/single", text)  # the day log
        self.assertIn(",target.test,", text)  # urls.csv
        self.assertEqual(dropped(), 0)

        ballast = os.path.join(self.logs, "ballast")
        with open(ballast, "wb") as f:
            f.write(b"\0" * (5 * MIB // 2))  # about 1.5 MiB left, under the 2 MiB floor
        poll(lambda: dropped() > 0, "an entry dropped below the floor")

        before, count = self.written(), dropped()
        for _ in range(25):
            self.serve()
        # Two entries per request and one urls.csv row per ping, none of them written.
        self.assertEqual(dropped() - count, 2 * 50 + 25)
        self.assertEqual(self.written(), before)

        os.remove(ballast)
        poll(lambda: self.written() > before, "an entry written once space returned")
        count = dropped()
        self.serve()
        self.assertEqual(dropped(), count)

        status, out, err = self.svc.stop()
        self.assertEqual((status, out), (1, b""))
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^hostprobe: log directory's file system below its free-space floor \(\d+ "
                                   r"bytes free\); dropping log entries until space returns$")
        self.assertRegex(lines[1], r"^hostprobe: log directory's file system back above its free-space floor "
                                   r"\(\d+ bytes free\); writing log entries again$")


if __name__ == "__main__":
    unittest.main()
