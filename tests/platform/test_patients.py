"""Patients: seeded in plain form and served encrypted, looked up, uploaded
and read back decrypted; invitations, merges and the patient feed."""

import json

from doubletest import DoubleTestCase, q
from trelvo_double import crypto

P = "/practices/acme-4711/patients/"
ATTRS = {"last_name": "Doe", "first_name": "Jane", "born_on": "1980-05-01", "zip": 12345, "phone": "+49 30 1"}


def with_patients(*patients):
    return {"practices": [{"id": "4711", "patients": list(patients)}]}


class LookupTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.ids = self.client.control("POST", "seed", with_patients(
            {"ref": "jane", "xref": "X/1", "identifiers": [{"system": "urn:oid:1.2.3", "value": "777"}],
             "attributes": ATTRS},
            {"ref": "gone", "xref": "X2", "attributes": {"last_name": "Old"}, "deleted_at": "now-1h"},
        ))["practices"]["4711"]["refs"]["patients"]
        self.c = self.signed_in()
        self.ring = self.client_ring(self.c)

    def test_seeded_patient_is_served_encrypted_and_decrypts(self):
        jane = self.ids["jane"]
        for path in (jane + ".json", "by_xref/" + q("X/1") + ".json",
                     "by_identifier.json?system=urn%3Aoid%3A1.2.3&value=777"):
            with self.subTest(path=path):
                status, body, _ = self.c.get(P + path)
                self.assertEqual(status, 200)
                [rec] = body["root"]
                self.assertEqual((rec["id"], rec["xref"], rec["practice_id"]), (int(jane), "X/1", "4711"))
                self.assertTrue(rec["data"].startswith("AES2:101:"))
                self.assertEqual(json.loads(self.ring.decrypt(rec["data"])), ATTRS)
                self.assertGreater(rec["lsn"], 0)

    def test_misses_are_empty_lists(self):
        for path in ("999.json", "by_xref/nope.json", "by_identifier.json?system=s&value=v", "by_xref/X2.json"):
            with self.subTest(path=path):
                self.assertEqual(self.c.get(P + path)[:2], (200, {"root": []}))
        # A deleted patient is still there by id.
        [gone] = self.c.get(P + self.ids["gone"] + ".json")[1]["root"]
        self.assertIn("deleted_at", gone)

    def test_other_encryptions(self):
        self.client.control("POST", "seed", with_patients(
            {"ref": "legacy", "attributes": {"last_name": "L"}, "encryption": "AES:101"},
            {"ref": "rsa", "attributes": {"last_name": "R"}, "encryption": "RSA2:201"},
            {"ref": "json", "attributes": {"last_name": "J"}, "encryption": "JSON"},
            {"ref": "master", "attributes": {"last_name": "M"}, "encryption": "master"},
            {"ref": "text", "attributes_text": "{\"Email\":\"a@b\",\"zip\":1.5}"}))
        view = {p["id"]: p for p in self.records("patients")}
        tags = {}
        for ref, name in (("legacy", "L"), ("rsa", "R"), ("json", "J"), ("master", "M")):
            pid = self.seeded_ref(ref)
            [rec] = self.c.get(P + pid + ".json")[1]["root"]
            plain, tag, _ = self.ring.decrypt_info(rec["data"])
            tags[ref] = tag
            self.assertEqual(json.loads(plain), {"last_name": name})
            self.assertEqual(view[pid]["attributes"], {"last_name": name})
        self.assertEqual(tags, {"legacy": "AES", "rsa": "RSA2", "json": "JSON", "master": "master-AES2"})
        self.assertEqual(view[self.seeded_ref("text")]["attributes_text"], "{\"Email\":\"a@b\",\"zip\":1.5}")

    def seeded_ref(self, ref):
        return self.store.practices["4711"].refs["patients"][ref]


class UploadTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.c = self.signed_in()
        self.ring = self.client_ring(self.c)

    def encrypt(self, attrs, key="101"):
        return crypto.tagged("AES2", key, crypto.encrypt_aes2(self.ring.aes[key], json.dumps(attrs).encode()))

    def bulk(self, patients, return_data=True):
        return self.c.post(P + "bulk.json", {"patients": patients, "return_data": return_data})

    def test_create_then_update_by_id_and_xref(self):
        status, body, _ = self.bulk([{"xref": "H1", "data": self.encrypt({"last_name": "Roe"}),
                                      "identifiers": [{"system": "s", "value": "1"}]}])
        self.assertEqual(status, 200)
        [created] = body["data"]
        self.assertTrue(body["success"])
        pid = str(created["id"])
        self.bulk([{"id": pid, "data": self.encrypt({"last_name": "Roe", "email": "r@x"}),
                    "identifiers": [{"system": "s", "value": "2"}, {"system": "t", "value": "3"}]}])
        self.bulk([{"xref": "H1", "identifiers": [{"system": "u", "value": "4"}]}], return_data=False)
        [stored] = [p for p in self.records("patients") if p["id"] == pid]
        self.assertEqual(stored["attributes"], {"last_name": "Roe", "email": "r@x"})
        self.assertEqual(stored["identifiers"], [{"system": "s", "value": "2"}, {"system": "t", "value": "3"},
                                                 {"system": "u", "value": "4"}])
        uploads = self.uploads("patients")
        self.assertEqual([(u["patients"][0]["action"], u["patients"][0]["id"]) for u in uploads],
                         [("created", pid), ("updated", pid), ("updated", pid)])
        self.assertEqual(uploads[0]["patients"][0]["attributes"], {"last_name": "Roe"})
        self.assertEqual(uploads[0]["patients"][0]["encryption"], {"tag": "AES2", "key_id": "101",
                                                                   "write_allowed": True})
        self.assertNotIn("attributes", uploads[2]["patients"][0])

    def test_unknown_id_is_refused_and_nothing_changes(self):
        status, body, _ = self.bulk([{"data": self.encrypt({"last_name": "A"})}, {"id": "999", "data": "x"}])
        self.assertEqual(status, 422)
        self.assertEqual(body["errors"][0]["code"], "not_found")
        self.assertEqual(self.records("patients"), [])

    def test_read_only_key_and_garbage_are_problems(self):
        self.expect_problems = True
        status, _, _ = self.bulk([{"data": self.encrypt({}, key="102")}, {"data": "AES2:101:AAAA"}])
        self.assertEqual(status, 200)
        problems = self.client.control("GET", "problems")["problems"]
        self.assertEqual(len(problems), 2)
        self.assertIn("read-only key 102", problems[0])
        self.assertIn("does not decrypt", problems[1])

    def test_invitation_and_merge(self):
        ids = self.client.control("POST", "seed", with_patients(
            {"ref": "t", "xref": "T", "attributes": {"last_name": "Target"}},
            {"ref": "d", "attributes": {"last_name": "Dup"}}))["practices"]["4711"]["refs"]["patients"]
        base = "/api/hl7/v1/4711/"
        self.assertEqual(self.c.post(base + "patient_invitations", {"patient_invitation": {
            "patient_xref": "T", "email": "t@x", "mobile": "1"}})[0], 200)
        self.assertEqual(self.c.post(base + "patient_invitations", {"patient_invitation": {
            "patient_xref": "nope", "email": "t@x"}})[0], 404)
        merged = self.encrypt({"last_name": "Merged"})
        self.assertEqual(self.c.post(base + "patient_merge", {"merge": {
            "target_id": ids["t"], "duplicate_ids": [ids["d"]],
            "merged_patient_attributes": {"data": merged, "xref": "T2"}}})[0], 200)
        self.assertEqual(self.c.post(base + "patient_merge", {"merge": {
            "target_id": "999", "duplicate_ids": [], "merged_patient_attributes": {"data": "", "xref": ""}}})[0], 404)
        [merge] = self.uploads("patient_merge")
        self.assertEqual((merge["target"], merge["duplicates"], merge["merged"]["attributes"]),
                         (ids["t"], [ids["d"]], {"last_name": "Merged"}))
        view = {p["id"]: p for p in self.records("patients")}
        self.assertEqual((view[ids["t"]]["xref"], view[ids["t"]]["attributes"]), ("T2", {"last_name": "Merged"}))
        self.assertIn("deleted_at", view[ids["d"]])
        self.assertEqual(self.uploads("patient_invitation")[0]["patient"], ids["t"])


class FeedTest(DoubleTestCase):
    FEED = "/api/hl7/v1/4711/patients/updated_after.json"

    def lsns(self, c, query):
        status, body, _ = c.get(self.FEED + query)
        self.assertEqual(status, 200)
        return [p["lsn"] for p in body["root"]]

    def test_feed_order_batches_and_uploads(self):
        self.client.control("POST", "seed", with_patients(*[{"attributes": {"last_name": "P%d" % i}}
                                                            for i in range(5)]))
        self.client.control("POST", "config", {"batch_sizes": {"patients": 2}})
        c = self.signed_in()
        every = sorted(p["lsn"] for p in self.records("patients"))
        self.assertEqual(self.lsns(c, "?lsn="), every[:2])
        self.assertEqual(self.lsns(c, ""), every[:2])
        self.assertEqual(self.lsns(c, "?lsn=%d" % every[1]), every[2:4])
        self.assertEqual(self.lsns(c, "?lsn=%d" % every[4]), [])
        self.assertEqual(c.get(self.FEED + "?lsn=abc")[0], 400)
        # An upload is a change like any other.
        pid = self.records("patients")[0]["id"]
        c.post(P + "bulk.json", {"patients": [{"id": pid}], "return_data": False})
        [changed] = c.get(self.FEED + "?lsn=%d" % every[4])[1]["root"]
        self.assertEqual(str(changed["id"]), pid)
        # Unless the practice keeps uploads out of the feeds.
        self.client.control("POST", "seed", {"practices": [{"id": "4711", "echo_uploads": False}]})
        c.post(P + "bulk.json", {"patients": [{"id": pid}], "return_data": False})
        self.assertEqual(self.lsns(c, "?lsn=%d" % changed["lsn"]), [])

    def test_identifiers_as_strings(self):
        self.client.control("POST", "config", {"numeric_ids": False})
        self.client.control("POST", "seed", with_patients({"attributes": {"last_name": "S"}}))
        c = self.signed_in()
        [p] = c.get(self.FEED)[1]["root"]
        self.assertIsInstance(p["id"], str)
