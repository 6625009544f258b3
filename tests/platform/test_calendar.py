"""Calendar: resources, audits as the calendar feed polls them, bulk event
uploads, event updates, attendant state, reschedule requests, attendants,
external availabilities and encounter associations."""

import json
from datetime import datetime, timedelta, timezone
from urllib.parse import quote

from doubletest import DoubleTestCase
from trelvo_double import crypto

PU = "/practices/acme-4711/calendar/"
HL7 = "/api/hl7/v1/4711/"

CALENDAR = {"practices": [{
    "id": "4711",
    "event_types": [{"id": "401", "xref": "ET1", "name": "Consultation"}],
    "patients": [{"ref": "jane", "xref": "PX1", "attributes": {"last_name": "Doe"}}],
    "events": [
        {"ref": "e1", "id": "501", "name": "Check-up", "starts_at": "2030-01-02T10:00:00+01:00", "duration_minutes": 30,
         "attendant": "jane", "attendant_state": "planned", "blocks": [{"resource": "R1"}],
         "structured_comment": [["Orbis-Case-ID", "C1"]]},
        {"ref": "e2", "id": "502", "name": "Memo", "kind": "memo", "xref": "", "starts_at": "now+1h"},
        {"ref": "e3", "id": "503", "xref": "EXT-3", "starts_at": "now+2h", "blocks": [
            {"resource": "R2", "starts_at": "now+3h"}, {"resource_name": "no xref"}]},
    ],
    "audits": [
        {"id": "601", "event": "e1", "action": "create", "created_at": "now-30h"},
        {"id": "602", "event": "e1", "action": "create", "created_at": "now-2h"},
        {"id": "603", "event": "e2", "action": "update", "created_at": "now-1h"},
        {"id": "604", "event": "e1", "action": "reschedule", "created_at": "now-1h",
         "before": {"starts_at": "2030-01-01T10:00:00+01:00", "blocks": [{"resource": "R2"}]},
         "after": {"starts_at": "2030-01-02T10:00:00+01:00", "attendant_state": "waiting",
                   "blocks": [{"resource": "R1"}]}},
        {"id": "605", "event": "e3", "action": "destroy", "created_at": "now-10m"},
        {"id": "606", "event": "e1", "action": "archive", "created_at": "now"},
    ],
}]}


def ago(hours):
    return (datetime.now(timezone.utc) - timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%SZ")


class AuditFeedTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.client.control("POST", "seed", CALENDAR)
        self.c = self.signed_in()

    def ids(self, query):
        status, body, _ = self.c.get(PU + "audits.json" + query)
        self.assertEqual(status, 200)
        return [a["id"] for a in body["root"]]

    def detail(self, audit_id):
        status, body, _ = self.c.get(PU + "audits/%s.json" % audit_id)
        self.assertEqual(status, 200)
        return body["root"]

    def test_index_after_and_batches(self):
        self.assertEqual(self.ids("?id=0&after=" + quote(ago(24))), [602, 603, 604, 605, 606])
        self.assertEqual(self.ids("?id=0&after=" + quote(ago(24)).replace("Z", "%2B00%3A00")),
                         [602, 603, 604, 605, 606])
        self.assertEqual(self.ids("?id=603"), [604, 605, 606])
        self.assertEqual(self.ids("?id=606"), [])
        self.client.control("POST", "config", {"batch_sizes": {"audits": 2}})
        self.assertEqual(self.ids("?id=0"), [601, 602])
        self.assertEqual(self.c.get(PU + "audits.json?id=0&after=yesterday")[0], 400)
        [entry] = self.c.get(PU + "audits.json?id=605")[1]["root"][:1]
        self.assertEqual(set(entry), {"id", "action", "event_id", "created_at"})

    def test_details(self):
        [create] = self.detail(602)
        appt = create["appointment"]
        self.assertEqual((create["action"], appt["id"], appt["name"], appt["duration_in_seconds"]),
                         ("create", 501, "Check-up", 1800))
        self.assertNotIn("xref", appt)
        self.assertEqual(appt["ends_at"], "2030-01-02T10:30:00+01:00")
        [block] = appt["blocks"]
        self.assertEqual((block["resource_id"], block["resource_xref"], block["resource_name"], block["starts_at"]),
                         (301, "R1", "Dr. One", "2030-01-02T10:00:00+01:00"))
        self.assertEqual(appt["structured_comment"], [["Orbis-Case-ID", "C1"]])
        ring = self.client_ring(self.c)
        self.assertEqual(json.loads(ring.decrypt(appt["attendant"]["data"])), {"last_name": "Doe"})
        self.assertEqual(create["attribute_changes"]["before"], {})
        self.assertEqual(create["attribute_changes"]["after"]["blocks"], appt["blocks"])

        [memo] = self.detail(603)
        self.assertEqual((memo["appointment"]["kind"], memo["appointment"]["xref"]), ("memo", ""))
        self.assertNotIn("attendant", memo["appointment"])
        self.assertEqual(memo["attribute_changes"], {"before": {}, "after": {}})

        [moved] = self.detail(604)
        changes = moved["attribute_changes"]
        self.assertEqual([b["resource_xref"] for b in changes["before"]["blocks"]], ["R2"])
        self.assertEqual(changes["after"]["attendant_state"], "waiting")
        self.assertNotIn("starts_at", changes["before"]["blocks"][0])

        [gone] = self.detail(605)
        self.assertEqual(gone["appointment"]["xref"], "EXT-3")
        self.assertEqual([(b.get("resource_xref"), b.get("starts_at") is not None)
                          for b in gone["attribute_changes"]["before"]["blocks"]],
                         [("R2", True), (None, True)])
        self.assertEqual(self.detail(606)[0]["action"], "archive")
        self.assertEqual(self.c.get(PU + "audits/999.json")[1], {"root": []})

    def test_resources(self):
        status, body, _ = self.c.get(PU + "resources.json")
        self.assertEqual(body["root"], [{"id": 301, "xref": "R1", "name": "Dr. One", "is_owner": True},
                                        {"id": 302, "xref": "R2", "name": "Room 2", "is_owner": False}])


class CalendarWriteTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.client.control("POST", "seed", CALENDAR)
        self.c = self.signed_in()
        self.ring = self.client_ring(self.c)
        self.last_audit = 606

    def new_audits(self):
        status, body, _ = self.c.get(PU + "audits.json?id=%d" % self.last_audit)
        out = []
        for a in body["root"]:
            self.last_audit = a["id"]
            [d] = self.c.get(PU + "audits/%s.json" % a["id"])[1]["root"]
            out.append(d)
        return out

    def bulk(self, *events):
        return self.c.post(PU + "events/bulk.json", {"events": {"event": list(events)}})

    def test_bulk_create_move_and_delete(self):
        attendant = {"xref": "H7", "data": crypto.tagged("AES2", "101", crypto.encrypt_aes2(
            self.ring.aes["101"], b'{"last_name":"Roe"}'))}
        status, body, _ = self.bulk({"xref": "SIU-1", "name": "X-ray", "starts_at": "2030-03-01T09:00:00+01:00",
                                     "ends_at": "2030-03-01T09:20:00+01:00", "attendant": attendant,
                                     "resources": [{"xref": "R1"}], "event_type_xref": "ET1",
                                     "structured_comment": {"note": "fasting"}, "do_notification": True})
        self.assertEqual((status, body), (200, {"success": True}))
        [create] = self.new_audits()
        appt = create["appointment"]
        self.assertEqual((create["action"], appt["xref"], appt["event_type_id"], appt["duration_in_seconds"]),
                         ("create", "SIU-1", 401, 1200))
        self.assertEqual([(b["resource_xref"], b["starts_at"]) for b in appt["blocks"]],
                         [("R1", "2030-03-01T09:00:00+01:00")])
        self.assertEqual(json.loads(self.ring.decrypt(appt["attendant"]["data"])), {"last_name": "Roe"})
        [upload] = self.uploads("bulk_appointments")
        [ev] = upload["events"]
        self.assertEqual((ev["action"], ev["attendant"]["attributes"], ev["sent"]["do_notification"]),
                         ("created", {"last_name": "Roe"}, True))

        self.bulk({"xref": "SIU-1", "starts_at": "2030-03-01T10:00:00+01:00", "ends_at": "2030-03-01T10:20:00+01:00",
                   "resources": [{"xref": "R1"}]})
        self.bulk({"xref": "SIU-1", "structured_comment": {"note": "not fasting"}})
        self.bulk({"xref": "SIU-1", "delete": True, "remove_xref_on_delete": True})
        self.bulk({"xref": "SIU-1", "delete": True})
        audits = self.new_audits()
        self.assertEqual([a["action"] for a in audits], ["reschedule", "update", "destroy"])
        self.assertEqual(audits[1]["appointment"]["structured_comment"], [["note", "not fasting"]])
        self.assertNotIn("xref", audits[2]["appointment"])
        self.assertEqual([e["events"][0]["action"] for e in self.uploads("bulk_appointments")],
                         ["created", "updated", "updated", "deleted", "not_found"])

    def test_bulk_refusals(self):
        for event in ({"id": "999", "name": "x"}, {"xref": "N", "resources": [{"xref": "R9"}]}):
            with self.subTest(event=event):
                status, body, _ = self.bulk(event)
                self.assertEqual(status, 422)
                self.assertEqual(body["errors"][0]["code"], "not_found")
        self.assertEqual(self.c.post(PU + "events/bulk.json", {"events": []})[0], 422)

    def test_event_update_and_attendant_state(self):
        status, body, _ = self.c.put("/practices/acme-4711/calendar/events/501.json", {"event": {
            "structured_comment": {"Orbis-Case-ID": "C2", "Orbis-Patient-ID": "P9"}}})
        self.assertEqual(status, 200)
        self.assertEqual(body["root"][0]["structured_comment"], [["Orbis-Case-ID", "C2"], ["Orbis-Patient-ID", "P9"]])
        self.assertEqual(self.c.put("/practices/acme-4711/calendar/events/999.json", {"event": {}})[0], 404)
        path = "/api/calendar/v1/4711/events/501/attendant_state"
        self.assertEqual(self.c.put(path, {"status": "in_treatment"})[0], 200)
        self.assertEqual(self.c.put(path, {"status": "Started"})[0], 422)
        self.assertEqual(self.c.put("/api/calendar/v1/4711/events/999/attendant_state", {"status": ""})[0], 404)
        audits = self.new_audits()
        self.assertEqual([a["action"] for a in audits], ["update", "update"])
        self.assertEqual((audits[1]["attribute_changes"]["before"]["attendant_state"],
                          audits[1]["attribute_changes"]["after"]["attendant_state"]), ("planned", "in_treatment"))
        self.assertEqual([u["status"] for u in self.uploads("attendant_state")], ["in_treatment"])

    def test_lookups(self):
        self.assertEqual(self.c.get("/api/calendar/v1/4711/events/by_xref.json?xref=EXT-3")[1],
                         {"attendant_xref": ""})
        self.assertEqual(self.c.get("/api/calendar/v1/4711/events/by_xref.json?xref=nope")[0], 404)
        status, body, _ = self.c.get(HL7 + "attendant_for_appointment?id=501&xref=")
        self.assertEqual(body["attendant"]["xref"], "PX1")
        self.assertEqual(self.c.get(HL7 + "attendant_for_appointment?id=&xref=EXT-3")[1], {"attendant": None})
        self.assertEqual(self.c.get(HL7 + "attendant_for_appointment?id=999&xref=")[0], 404)
        self.bulk({"xref": "WITH-P", "attendant": {"id": self.records("patients")[0]["id"]}})
        self.assertEqual(self.c.get("/api/calendar/v1/4711/events/by_xref.json?xref=WITH-P")[1],
                         {"attendant_xref": "PX1"})

    def test_reschedule_availabilities_and_encounters(self):
        self.assertEqual(self.c.post(HL7 + "request_rescheduling", {"appointment": {
            "id": "501", "starts_at": "2030-01-03T10:00:00+01:00", "duration": 900}})[0], 200)
        self.assertEqual(self.c.post(HL7 + "request_rescheduling", {"appointment": {"xref": "nope"}})[0], 404)
        [resched] = self.uploads("reschedule")
        self.assertEqual((resched["event"], resched["body"]["appointment"]["duration"]), ("501", 900))

        schedule = {"starts_at": "2030-01-01T00:00:00Z", "ends_at": "2030-01-08T00:00:00Z",
                    "times": ["2030-01-02T08:00:00Z"]}
        self.assertEqual(self.c.post(PU + "event_types/ET1/external_availabilities/replace.json", schedule)[0], 200)
        self.assertEqual(self.c.post(PU + "event_types/ET9/external_availabilities/replace.json", schedule)[0], 404)
        self.assertEqual(self.c.post(PU + "event_types/ET1/external_availabilities/replace.json",
                                     {"starts_at": "x", "ends_at": "y"})[0], 422)
        self.assertEqual(self.records("availabilities"), {"ET1": [schedule]})

        enc = {"encounter_xref": "V1", "encounter_data": {"standard": {"status": "planned"}}}
        self.assertEqual(self.c.post(HL7 + "encounter_associations", {"encounter_association": {
            "appointment_id": "501", **enc}})[0], 200)
        self.assertEqual(self.c.post(HL7 + "encounter_associations", {"encounter_association": {
            "patient_xref": "PX1", **enc}})[0], 200)
        for target in ({"appointment_xref": "nope"}, {"patient_id": "999"}):
            with self.subTest(target=target):
                self.assertEqual(self.c.post(HL7 + "encounter_associations",
                                             {"encounter_association": {**target, **enc}})[0], 404)
        uploads = self.uploads("encounter_association")
        self.assertEqual([u.get("event") or u.get("patient") for u in uploads],
                         ["501", self.records("patients")[0]["id"]])
        [ev] = [e for e in self.records("events") if e["id"] == "501"]
        self.assertEqual(ev["encounter_xref"], "V1")
        self.assertEqual(ev["attendant"]["attributes"], {"last_name": "Doe"})
