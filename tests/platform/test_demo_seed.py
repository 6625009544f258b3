"""The seed of the README's demo job: two patients, appointments whose
blocks name a resource and a start and that carry no cross-reference of
their own, and audits of the last 24 hours whenever it is loaded."""

import json
import os
from datetime import datetime, timedelta, timezone
from urllib.parse import quote

from doubletest import DoubleTestCase

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_seed.json"), encoding="utf-8") as f:
    DEMO = json.load(f)

USER, PASSWORD = "demo@praxis-am-see.example", "demo-password"


class DemoSeedTest(DoubleTestCase):
    seed = DEMO

    def test_demo_practice(self):
        c = self.signed_in(USER, PASSWORD)
        ring = self.client_ring(c, USER, PASSWORD)
        after = (datetime.now(timezone.utc) - timedelta(hours=24)).strftime("%Y-%m-%dT%H:%M:%SZ")
        audits = c.get("/practices/praxis-am-see/calendar/audits.json?id=0&after=" + quote(after))[1]["root"]
        self.assertEqual([a["action"] for a in audits], ["create", "create", "reschedule", "update", "destroy"])
        patients = set()
        for a in audits:
            [detail] = c.get("/practices/praxis-am-see/calendar/audits/%s.json" % a["id"])[1]["root"]
            appt = detail["appointment"]
            self.assertNotIn("xref", appt)
            self.assertTrue(appt["blocks"])
            for b in appt["blocks"]:
                self.assertTrue(b["resource_xref"] and b["starts_at"])
            patients.add(json.loads(ring.decrypt(appt["attendant"]["data"]))["last_name"])
        self.assertEqual(patients, {"M\u00fcller", "Yilmaz"})
        self.assertEqual(len(self.records("patients")), 2)
        ids = []
        for kind in ("patients", "events", "audits", "keys", "resources"):
            ids += [r["id"] for r in self.records(kind)]
        ids += [b["id"] for e in self.records("events") for b in e["blocks"]]
        self.assertEqual(len(ids), len(set(map(str, ids))), "ids repeat")
        start = datetime.fromisoformat(self.records("events")[0]["starts_at"])
        self.assertEqual((start.hour, start.minute, start.utcoffset()), (9, 0, timedelta(hours=1)))
