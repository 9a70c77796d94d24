"""The log directory broken under a running service: removed (the next entry creates it again),
replaced by a regular file (requests are still answered, nothing is written), and urls.csv turned
into a directory (parses still succeed, no row). The service never crashes and never reports the
log's trouble to a caller.
"""

import os
import shutil
import unittest

from harness import Service, Target, post_json, request


class BrokenDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target()  # accepts and closes: a live address for ping probes
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
        cls.svc.stop()

    def logs(self):
        return self.svc.path("logs")

    def clear(self):
        p = self.logs()
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.remove(p)

    def serve_both(self):
        """One request that writes two severity entries and one that parses an address."""
        r = request("GET", "/robots.txt")
        self.assertEqual(r.status, 200, r)
        r = post_json("/ping/single", {"host": f"target.test:{self.target.port}"})
        self.assertEqual(r.status, 200, r)
        self.assertIsNone(self.svc.proc.poll(), "the service is still running")

    def test_directory_removed_is_created_again(self):
        self.serve_both()
        self.assertTrue(os.path.isdir(self.logs()))
        self.clear()
        self.serve_both()
        self.assertTrue(os.path.isdir(self.logs()))
        log = self.svc.log_text()
        self.assertIn("/robots.txt", log)
        self.assertIn("/ping/single", log)
        # Only what came after the removal: the first request's entries went with the directory.
        self.assertEqual(log.count("/robots.txt"), 2, log)
        rows = self.svc.csv_text().splitlines()
        self.assertEqual(len(rows), 1, rows)
        self.assertIn("target.test", rows[0])

    def test_regular_file_in_place_of_directory(self):
        self.clear()
        with open(self.logs(), "w") as f:
            f.write("not a directory\n")
        for _ in range(3):
            self.serve_both()
        with open(self.logs()) as f:
            self.assertEqual(f.read(), "not a directory\n")
        self.clear()
        self.serve_both()
        self.assertTrue(os.path.isdir(self.logs()), "entries are written again once the file is gone")
        self.assertEqual(len(self.svc.csv_text().splitlines()), 1)

    def test_csv_turned_into_a_directory(self):
        self.clear()
        os.makedirs(os.path.join(self.logs(), "urls.csv"))
        self.serve_both()
        self.assertTrue(os.path.isdir(os.path.join(self.logs(), "urls.csv")))
        self.assertEqual(os.listdir(os.path.join(self.logs(), "urls.csv")), [])
        self.assertIn("/ping/single", self.svc.log_text(), "the severity log is unaffected")


if __name__ == "__main__":
    unittest.main(verbosity=2)
