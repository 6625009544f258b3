"""The three change feeds polled as the service's poller does: fetch after
the index, take each item's detail, move the index item by item, fetch again
at once after a non-empty batch, stop at an empty one."""

from datetime import datetime, timedelta, timezone
from urllib.parse import quote

from doubletest import DoubleTestCase

FEEDS = {"practices": [{
    "id": "4711",
    "patients": [{"ref": "p%d" % i, "attributes": {"last_name": "P%d" % i}} for i in range(5)],
    "events": [{"ref": "e%d" % i, "starts_at": "now+%dh" % (i + 1), "blocks": [{"resource": "R1"}]} for i in range(3)],
    "audits": [{"event": "e0", "action": "create", "created_at": "now-25h"}] +
              [{"event": "e%d" % (i % 3), "action": "update", "created_at": "now-%dm" % (50 - i)} for i in range(5)],
    "medical_records": [{"patient": "p%d" % i, "content": "doc %d" % i} for i in range(3)],
}]}


class PollTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.client.control("POST", "seed", FEEDS)
        self.client.control("POST", "config", {"batch_sizes": {"audits": 2, "patients": 2, "medical_records": 2}})
        self.c = self.signed_in()

    def poll(self, feed, index):
        """Drains a feed from index; returns (handled item ids, new index, fetches)."""
        handled, fetches = [], 0
        while True:
            fetches += 1
            if feed == "audit":
                if index:
                    query = "?id=" + index
                else:
                    after = datetime.now(timezone(timedelta(hours=1))) - timedelta(hours=24)
                    after = after.isoformat(timespec="seconds")
                    query = "?id=0&after=" + quote(after)
                items = self.c.get("/practices/acme-4711/calendar/audits.json" + query)[1]["root"]
            elif feed == "patients":
                items = self.c.get("/api/hl7/v1/4711/patients/updated_after.json?lsn=" + index)[1]["root"]
            else:
                items = self.c.get("/api/medical_record/v1/4711/audits/updated_after?lsn=" + index)[1]["changes"]
            if not items:
                return handled, index, fetches
            for item in items:
                if feed == "audit":
                    [detail] = self.c.get("/practices/acme-4711/calendar/audits/%s.json" % item["id"])[1]["root"]
                    self.assertEqual(detail["id"], item["id"])
                    handled.append(item["id"])
                    index = str(item["id"])
                elif feed == "patients":
                    handled.append(item["id"])
                    index = str(item["lsn"])
                else:
                    detail = self.c.get("/api/medical_record/v1/4711/audits/%s" % item["id"])[1]
                    self.assertEqual(detail["entry"]["id"], item["data"]["id"])
                    handled.append(item["id"])
                    index = item["lsn"]

    def test_each_feed_is_drained_once_in_order_and_resumes(self):
        want = {
            "audit": [int(a["id"]) for a in self.records("audits")][1:],
            "patients": sorted(int(p["id"]) for p in self.records("patients")),
            "medical_records": [int(c["id"]) for c in self.records("medical_record_changes")],
        }
        indexes = {}
        for feed, ids in want.items():
            with self.subTest(feed=feed):
                handled, indexes[feed], fetches = self.poll(feed, "")
                self.assertEqual(handled, ids)
                self.assertEqual(fetches, (len(ids) + 1) // 2 + 1)
                self.assertEqual(self.poll(feed, indexes[feed])[0], [])

        # New changes, seeded and through the API, come after the indexes.
        self.client.control("POST", "seed", {"practices": [{"id": "4711",
                                                           "audits": [{"event": "e2", "action": "destroy"}]}]})
        pid = self.records("patients")[0]["id"]
        self.c.post("/practices/acme-4711/patients/bulk.json", {"patients": [{"id": pid}], "return_data": False})
        self.c.post("/practices/acme-4711/calendar/events/bulk.json", {"events": {"event": [
            {"xref": "NEW", "resources": [{"xref": "R1"}], "starts_at": "2030-01-01T08:00:00Z"}]}})
        audits, _, _ = self.poll("audit", indexes["audit"])
        self.assertEqual(len(audits), 2)
        self.assertEqual(self.poll("patients", indexes["patients"])[0], [int(pid)])
