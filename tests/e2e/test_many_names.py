"""Batches of many distinct names through a slow name server (tests/e2e/fake_dns.py, answering
after 2 s): the system resolver asks it for every name the hosts file does not hold. Every item is
answered, however many names are looked up before it."""

import unittest

from fake_dns import FakeDns, TYPE_A, use_fake_dns
from harness import Service, Target, answer, post_json

DELAY = 2.0
COUNT = 300


class ManyNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        use_fake_dns()

    def test_ping_batch_of_distinct_names_answers_every_item(self):
        # One registrable domain for all, as a caller probing a site's hosts would send; each item
        # dials its own name.
        hosts = [f"h{i}.many.test" for i in range(COUNT)]
        with Target() as target, FakeDns(delay=DELAY) as dns, Service() as svc:
            r = post_json("/ping/multi", [{"host": f"{h}:{target.port}"} for h in hosts], timeout=120)
            self.assertEqual(r.status, 200, r)
            got = r.json()
            self.assertEqual(sorted(x["host"] for x in got), sorted(f"{h}:{target.port}" for h in hosts))
            self.assertTrue(all(x["alive"] for x in got))
            # Each item's time is its own lookup and connection.
            self.assertTrue(all(x["ping"] >= DELAY * 1000 for x in got), got[:3])
            rows = svc.csv_text().splitlines()
            self.assertEqual(len(rows), COUNT)
            for i, row in enumerate(rows):
                self.assertIn(f",{hosts[i]}:{target.port},", row)
                self.assertTrue(row.endswith(",127.0.0.1"), row)
            asked = {name for _, name, qtype in dns.queries if qtype == TYPE_A}
            self.assertEqual(asked, set(hosts) | {"many.test"})

    def test_response_time_batch_of_distinct_names_answers_every_item(self):
        hosts = [f"r{i}.many.test" for i in range(COUNT)]
        with Target(handler=answer("204 No Content")) as target, FakeDns(delay=DELAY), Service():
            items = [{"host": f"http://{h}:{target.port}/", "id": h} for h in hosts]
            r = post_json("/http/response-time/multi", items, timeout=120)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(sorted(x["id"] for x in r.json()), sorted(hosts))

    def test_items_naming_one_host_share_its_lookup(self):
        # The probes of a batch look a name up once for all the items that dial it, while every
        # parse still makes its own lookup of the registrable domain.
        with Target() as target, FakeDns(delay=0.2) as dns, Service():
            r = post_json("/ping/multi", [{"host": f"same.one.test:{target.port}"}] * 50)
            self.assertEqual(r.status, 200, r)
            self.assertEqual(len(r.json()), 50)
            asked = [name for _, name, qtype in dns.queries if qtype == TYPE_A]
            self.assertEqual(asked.count("same.one.test"), 1)
            self.assertEqual(asked.count("one.test"), 50)

    def test_missing_name_and_parse_order(self):
        # The first failure in list order fails the batch, with the resolver's own words, and the
        # rows name exactly the items before it, even when later names answer first.
        with Target() as target, FakeDns(delay=0.2), Service() as svc:
            items = [{"host": f"a.ok.test:{target.port}"}, {"host": f"x.missing.test:{target.port}"},
                     {"host": f"b.ok.test:{target.port}"}]
            r = post_json("/ping/multi", items)
            self.assertEqual((r.status, r.text), (500, "lookup missing.test: no such host"))
            rows = svc.csv_text().splitlines()
            self.assertEqual(len(rows), 1)
            self.assertIn(f",a.ok.test:{target.port},", rows[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
